find_package(Qt6 COMPONENTS Widgets)
if(TARGET zvslowbeamui)
  zv_bench(slowbeam LIBS zvslowbeamui)
endif()
