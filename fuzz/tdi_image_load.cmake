if(TARGET zvassaykit)
  zv_fuzz_target(tdi_image_load LIBS zvassaykit)
endif()
