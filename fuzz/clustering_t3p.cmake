if(TARGET zvclustermgr)
  zv_fuzz_target(clustering_t3p LIBS zvclustermgr)
endif()
