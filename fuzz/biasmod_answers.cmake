zv_fuzz_target(biasmod_answers LIBS zvhwcommon)
