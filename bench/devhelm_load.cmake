if(TARGET zvdevhelm)
  zv_bench(devhelm_load LIBS zvdevhelm zvcore_obj)
endif()
