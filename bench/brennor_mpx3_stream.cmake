if(TARGET zvbrennor)
  zv_bench(brennor_mpx3_stream LIBS zvbrennor zvcore_obj)
endif()
