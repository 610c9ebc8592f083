zv_fuzz_target(dacs_load LIBS zvcore_obj)
