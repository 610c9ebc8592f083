if(TARGET ftdisim)
  zv_fuzz_target(ftdi_stream LIBS ftdisim zvftdi)
endif()
