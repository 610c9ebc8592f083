zv_bench(devlock LIBS zvcore_obj)
target_include_directories(devlock PRIVATE ${PROJECT_SOURCE_DIR}/tests/core/devices)
