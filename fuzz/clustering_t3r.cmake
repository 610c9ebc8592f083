if(TARGET zvclustermgr)
  zv_fuzz_target(clustering_t3r LIBS zvclustermgr)
endif()
