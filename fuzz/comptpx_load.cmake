zv_fuzz_target(comptpx_load LIBS zvcore_obj)
