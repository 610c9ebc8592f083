if(TARGET zvclustermgr)
  zv_fuzz_target(clustering_t3pa LIBS zvclustermgr)
endif()
