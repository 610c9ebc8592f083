zv_fuzz_target(tpx2_config LIBS zvcore_obj)
# The device runs over the in-process simulated Timepix2 hardware of the tests.
foreach(t fuzz_tpx2_config replay_tpx2_config)
  if(TARGET ${t})
    target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/tests/core/devices)
  endif()
endforeach()
