zv_bench(proc_cluster_replay LIBS zvproc zvprocfiles t3cl zvcodecs)
target_include_directories(proc_cluster_replay PRIVATE ${PROJECT_SOURCE_DIR}/tests/shared/t3cl
  ${PROJECT_SOURCE_DIR}/src/processing/include)
