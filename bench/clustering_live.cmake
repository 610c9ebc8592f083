if(TARGET zvclustermgr)
  zv_bench(clustering_live LIBS zvclustermgr Threads::Threads)
  target_include_directories(clustering_live PRIVATE ${PROJECT_SOURCE_DIR}/tests/shared/t3cl)
endif()
