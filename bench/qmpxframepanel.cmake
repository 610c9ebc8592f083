find_package(Qt6 REQUIRED COMPONENTS Widgets)
if(TARGET zvqmpxframepanel)
  zv_bench(qmpxframepanel LIBS zvqmpxframepanel)
endif()
