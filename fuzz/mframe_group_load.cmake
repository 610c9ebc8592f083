if(TARGET zvassaykit)
  zv_fuzz_target(mframe_group_load LIBS zvassaykit)
endif()
