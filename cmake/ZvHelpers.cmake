# Adds every subdirectory of the current source folder that has a CMakeLists.txt,
# so new folders join the build without editing their parent.
function(zv_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# zv_add_gtest(<name> SOURCES ... LIBS ... [LABELS ...] [REALTIME <test> ...])
# One GoogleTest binary registered with ctest, test by test. The REALTIME tests (names or
# GoogleTest patterns: "Suite.Test", "Suite.*") wait with bounds in real time for simulated
# hardware and may miss a bound on a loaded machine: they get the label "realtime", the only
# tests that scripts/test.sh runs again after a failure.
function(zv_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS;REALTIME" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(properties WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(ARG_LABELS)
    list(APPEND properties PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  if(ARG_REALTIME)
    list(JOIN ARG_REALTIME ":" realtime)
    set(realtime_labels ${ARG_LABELS} realtime)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${realtime}" ${properties})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${realtime}" TEST_LIST ${name}_REALTIME_TESTS
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} PROPERTIES LABELS "${realtime_labels}")
    # The discovery script hands a second label over as a property name of its own, so a test
    # with further labels would lose "realtime": a script read after the discovered list sets
    # all of them.
    if(ARG_LABELS)
      set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_realtime_labels.cmake)
      file(WRITE ${labels_script} "if(${name}_REALTIME_TESTS)\n  set_tests_properties(\${${name}_REALTIME_TESTS} "
        "PROPERTIES LABELS \"${realtime_labels}\")\nendif()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
    endif()
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${properties})
  endif()
endfunction()
