zv_fuzz_target(devmpx_config LIBS zvcore_obj)
# The hardware stand-in takes the simulated devices' common answers.
foreach(t fuzz_devmpx_config replay_devmpx_config)
  if(TARGET ${t})
    target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/tests/core/devices)
  endif()
endforeach()
