if(TARGET ftdisim AND TARGET zvbrennor)
  zv_bench(brennor_ladder LIBS ftdisim zvbrennor zvcore_obj)
  target_include_directories(brennor_ladder PRIVATE ${PROJECT_SOURCE_DIR}/tests/core/testsupport
    ${PROJECT_SOURCE_DIR}/tests/hwlibs/ftdisim)
endif()
