if(TARGET ftdisim)
  zv_bench(tammet_frames LIBS zvtammet zvcore_obj)
endif()
