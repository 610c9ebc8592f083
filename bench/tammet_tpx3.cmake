if(TARGET zvtammettpx3 AND TARGET ftdisim)
  zv_bench(tammet_tpx3 LIBS ftdisim zvtammettpx3)
endif()
