find_package(Qt6 COMPONENTS Widgets)
if(TARGET zvassaykit)
  zv_bench(huescan LIBS zvassaykit)
endif()
