if(TARGET zvassaykit)
  zv_bench(md_smooth LIBS zvassaykit)
endif()
