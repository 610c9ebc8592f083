zv_fuzz_target(pixcfg_load LIBS zvcore_obj)
