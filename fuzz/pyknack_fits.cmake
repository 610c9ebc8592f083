if(TARGET zvpyknack)
  zv_fuzz_target(pyknack_fits LIBS zvpyknack)
endif()
