if(TARGET zvassaykit)
  zv_fuzz_target(md_h5_filetype_load LIBS zvassaykit)
endif()
