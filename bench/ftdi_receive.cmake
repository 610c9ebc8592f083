if(TARGET ftdisim)
  zv_bench(ftdi_receive LIBS ftdisim zvftdi)
endif()
