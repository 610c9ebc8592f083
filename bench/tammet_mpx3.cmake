if(TARGET zvtammetmpx3)
  zv_bench(tammet_mpx3 LIBS zvtammetmpx3)
endif()
