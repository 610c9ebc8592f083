zv_bench(vessa_mpx2dev LIBS zvvessampx2 okfpsim zvcore_obj)
target_include_directories(vessa_mpx2dev PRIVATE ${PROJECT_SOURCE_DIR}/tests/core/testsupport)
