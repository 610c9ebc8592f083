if(TARGET zvslideview)
  zv_fuzz_target(slideview_metadata LIBS zvslideview)
endif()
