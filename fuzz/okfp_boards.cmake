zv_fuzz_target(okfp_boards LIBS okfpsim)
