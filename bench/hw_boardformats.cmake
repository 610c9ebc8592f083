zv_bench(hw_boardformats LIBS zvhwcommon zvcore_obj)
target_include_directories(hw_boardformats PRIVATE ${PROJECT_SOURCE_DIR}/tests/hwlibs/common
  ${PROJECT_SOURCE_DIR}/tests/core/testsupport)
