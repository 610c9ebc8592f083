zv_bench(proc_pixelfile LIBS zvprocfiles zvcodecs)
target_include_directories(proc_pixelfile PRIVATE ${PROJECT_SOURCE_DIR}/tests/processing)
