if(TARGET ftdisim)
  zv_bench(brennor_send LIBS ftdisim zvftdi)
endif()
