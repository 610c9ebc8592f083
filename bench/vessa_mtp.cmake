zv_bench(vessa_mtp LIBS zvvessamtp okfpsim zvcore_obj)
target_include_directories(vessa_mtp PRIVATE ${PROJECT_SOURCE_DIR}/tests/core/testsupport)
