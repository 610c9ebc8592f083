if(TARGET ftdisim)
  zv_fuzz_target(kilovolt_replies LIBS ftdisim zvkilovolt)
endif()
