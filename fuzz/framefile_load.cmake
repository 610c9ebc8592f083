zv_fuzz_target(framefile_load LIBS zvcore_obj)
