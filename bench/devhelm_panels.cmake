if(TARGET zvdevhelm)
  zv_bench(devhelm_panels LIBS zvdevhelm zvcore_obj)
endif()
