# The C functions are compiled in: built into libzvproc.so they would run outside what the
# fuzzer can see.
set(ZV_PROC_DIR ${PROJECT_SOURCE_DIR}/src/processing)
zv_fuzz_target(proc_cluster_replay LIBS zvprocengines ${CMAKE_DL_LIBS}
  SOURCES ${ZV_PROC_DIR}/zvproc.cpp ${ZV_PROC_DIR}/clapi.cpp ${ZV_PROC_DIR}/siapi.cpp)
foreach(t fuzz_proc_cluster_replay replay_proc_cluster_replay)
  if(TARGET ${t})
    target_include_directories(${t} PRIVATE ${ZV_PROC_DIR}/include ${ZV_PROC_DIR})
  endif()
endforeach()
