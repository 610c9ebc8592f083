if(TARGET ftdisim)
  zv_fuzz_target(frame_stream LIBS ftdisim zvftdi)
endif()
