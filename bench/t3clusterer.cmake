zv_bench(t3clusterer LIBS t3cl zvcodecs Threads::Threads)
target_include_directories(t3clusterer PRIVATE ${PROJECT_SOURCE_DIR}/tests/shared/t3cl)
