if(TARGET zvassaykit)
  zv_fuzz_target(md_grid_load LIBS zvassaykit)
endif()
