zv_bench(proc_spectral LIBS zvproc t3cl zvcodecs)
target_include_directories(proc_spectral PRIVATE ${PROJECT_SOURCE_DIR}/tests/shared/t3cl
  ${PROJECT_SOURCE_DIR}/src/processing/include)
