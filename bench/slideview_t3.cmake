if(TARGET zvslideview)
  zv_bench(slideview_t3 LIBS zvslideview zvcodecs)
endif()
