zv_fuzz_target(tpxpixels_load LIBS zvcore_obj)
