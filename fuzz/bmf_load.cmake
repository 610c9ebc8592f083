zv_fuzz_target(bmf_load LIBS zvcore_obj)
