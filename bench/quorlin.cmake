if(TARGET zvquorlin)
  zv_bench(quorlin LIBS zvquorlin zvcore_obj)
  target_include_directories(quorlin PRIVATE ${PROJECT_SOURCE_DIR}/src/core)
endif()
