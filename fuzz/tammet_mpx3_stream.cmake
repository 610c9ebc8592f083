if(TARGET zvtammetmpx3)
  zv_fuzz_target(tammet_mpx3_stream LIBS zvtammetmpx3)
endif()
