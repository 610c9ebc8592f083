if(TARGET ftdisim AND TARGET zvbrennor)
  zv_bench(brennor_row LIBS ftdisim zvbrennor zvcore_obj)
  target_include_directories(brennor_row PRIVATE ${PROJECT_SOURCE_DIR}/tests/core/testsupport
    ${PROJECT_SOURCE_DIR}/tests/hwlibs/ftdisim)
endif()
