zv_fuzz_target(t3r_read LIBS zvcodecs)
