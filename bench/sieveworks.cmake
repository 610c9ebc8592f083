if(TARGET zvsieveworks)
  zv_bench(sieveworks LIBS zvsieveworks zvcore_obj)
endif()
