if(TARGET zvclustermgr)
  zv_bench(clustering_replay LIBS zvclustermgr Threads::Threads)
endif()
