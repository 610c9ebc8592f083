if(TARGET zvclustermgr)
  zv_fuzz_target(clustering_clog LIBS zvclustermgr)
endif()
