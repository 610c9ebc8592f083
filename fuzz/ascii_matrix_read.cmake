zv_fuzz_target(ascii_matrix_read LIBS zvcommon)
