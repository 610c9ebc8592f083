zv_fuzz_target(runbook_module_id LIBS zvprocfiles)
# The reader is compiled in alone, without the Qt of the plug-in it belongs to.
foreach(t fuzz_runbook_module_id replay_runbook_module_id)
  if(TARGET ${t})
    target_sources(${t} PRIVATE ${PROJECT_SOURCE_DIR}/src/plugins/runbook/manager/h5moduleid.cpp)
    target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/src/plugins/runbook/manager)
  endif()
endforeach()
