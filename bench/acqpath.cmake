zv_bench(acqpath LIBS zvcore_obj zvcommon)
target_include_directories(acqpath PRIVATE ${PROJECT_SOURCE_DIR}/tests/core/devices)
