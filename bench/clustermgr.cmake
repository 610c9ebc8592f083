if(TARGET zvclustermgr)
  zv_bench(clustermgr LIBS zvclustermgr Threads::Threads)
endif()
