if(TARGET zvt3feedengine)
  zv_bench(t3feed_convert LIBS zvt3feedengine zvcodecs)
endif()
