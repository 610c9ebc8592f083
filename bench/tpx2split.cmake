zv_bench(tpx2split LIBS zvcore_obj zvcommon)
target_include_directories(tpx2split PRIVATE ${PROJECT_SOURCE_DIR}/tests/core/devices)
