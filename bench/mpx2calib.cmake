zv_bench(mpx2calib LIBS zvcore_obj zvcommon)
target_include_directories(mpx2calib PRIVATE ${PROJECT_SOURCE_DIR}/tests/core/devices)
