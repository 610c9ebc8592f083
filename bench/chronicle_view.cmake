if(TARGET zvchroniclewindow)
  zv_bench(chronicle_view LIBS zvchroniclewindow)
endif()
