if(TARGET zvassaykit)
  zv_bench(h5_datamgr LIBS zvassaykit zvcore_obj)
endif()
