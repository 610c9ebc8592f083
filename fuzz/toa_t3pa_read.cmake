zv_fuzz_target(toa_t3pa_read LIBS zvtoapixels zvcommon)
