if(TARGET zvpyforma AND TARGET Python3::Python)
  zv_bench(pyforma_frames LIBS zvpyforma Python3::Python Qt6::Widgets)
endif()
