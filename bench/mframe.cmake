if(TARGET zvassaykit)
  zv_bench(mframe LIBS zvassaykit)
endif()
