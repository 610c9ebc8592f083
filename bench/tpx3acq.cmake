zv_bench(tpx3acq LIBS zvcore_obj zvcommon)
target_include_directories(tpx3acq PRIVATE ${PROJECT_SOURCE_DIR}/tests/core/devices)
