zv_fuzz_target(mcf_load LIBS zvcore_obj)
