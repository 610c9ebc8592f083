if(TARGET zvslideview)
  zv_fuzz_target(slideview_t3readers LIBS zvslideview)
endif()
