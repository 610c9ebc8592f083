if(TARGET zvtammettpx3)
  zv_fuzz_target(tammet_tpx3_answers LIBS zvtammettpx3)
endif()
