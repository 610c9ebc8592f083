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

# zv_tsan_support_first(<target>)
# In the ThreadSanitizer tree, puts its support library (zvtsansupport) first of all, ahead of
# Qt, in the libraries a program or plug-in needs: the dynamic linker binds the calls that hand
# work to another thread through Qt to the first library that defines them (a program that
# reaches Qt through a library of ours had Qt's own first, or no support library at all).
# Named among the link options, which come before every library on the command line; a library
# of the link list is placed after the libraries of ours that need it. For programs on Qt only
# (the support library brings Qt's GUI libraries into the process). Does nothing in the other
# trees.
function(zv_tsan_support_first name)
  if(TARGET zvtsansupport)
    target_link_libraries(${name} PRIVATE zvtsansupport)
    target_link_options(${name} PRIVATE $<TARGET_FILE:zvtsansupport>)
  endif()
endfunction()

# zv_add_gtest(<name> SOURCES ... LIBS ... [LABELS ...] [REALTIME <test> ...] [THREADED <test> ...])
# One GoogleTest binary registered with ctest, test by test. The REALTIME tests (names or
# GoogleTest patterns: "Suite.Test", "Suite.*") wait with bounds in real time for simulated
# hardware and may miss a bound on a loaded machine: they get the label "realtime", the only
# tests that scripts/test.sh runs again after a failure. The THREADED tests (the same kind of
# names) get the label "threaded", for a program where only some tests run threads (a whole
# program gets it through LABELS).
function(zv_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS;REALTIME;THREADED" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/confighome.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  # In the ThreadSanitizer tree the support library comes first among the program's libraries:
  # the dynamic linker binds the calls of the program and of the plug-ins it loads to the first
  # library that defines a function, and its postEvent, invokeMethod and lock functions must
  # come before Qt's. CMake places a library after those that link it (Qt comes in ahead of it
  # through the program's other libraries), so it is named to the linker before the objects,
  # in the programs that link it anyway.
  if(TARGET zvtsansupport)
    _zv_links_target(links_support zvtsansupport ${ARG_LIBS})
    if(links_support)
      zv_tsan_support_first(${name})
    endif()
  endif()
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
  if(ARG_THREADED)
    zv_label_threaded(${name} TESTS ${ARG_THREADED} LABELS ${ARG_LABELS} REALTIME ${ARG_REALTIME})
  endif()
endfunction()

# Sets <out> to TRUE when one of the libraries, or a library they link (publicly or not), is
# the target <wanted>.
function(_zv_links_target out wanted)
  set(pending ${ARGN})
  set(seen)
  set(found FALSE)
  while(pending AND NOT found)
    list(POP_FRONT pending lib)
    if(lib MATCHES "^\\$<LINK_ONLY:(.+)>$")
      set(lib ${CMAKE_MATCH_1})
    endif()
    if(NOT TARGET ${lib} OR lib IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${lib})
    if(lib STREQUAL wanted)
      set(found TRUE)
      break()
    endif()
    get_target_property(aliased ${lib} ALIASED_TARGET)
    if(aliased)
      list(APPEND pending ${aliased})
      continue()
    endif()
    get_target_property(type ${lib} TYPE)
    foreach(property INTERFACE_LINK_LIBRARIES LINK_LIBRARIES)
      if(type STREQUAL "INTERFACE_LIBRARY" AND property STREQUAL "LINK_LIBRARIES")
        continue()
      endif()
      get_target_property(deps ${lib} ${property})
      if(deps)
        list(APPEND pending ${deps})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# GoogleTest patterns ("Suite.*", "Suite.Test") as one anchored regular expression (without
# backslashes, so that it can be written into a script as it is).
function(_zv_gtest_patterns_regex out)
  set(alternatives)
  foreach(pattern ${ARGN})
    string(REPLACE "." "[.]" pattern "${pattern}")
    string(REPLACE "*" ".*" pattern "${pattern}")
    string(REPLACE "?" "." pattern "${pattern}")
    list(APPEND alternatives "${pattern}")
  endforeach()
  list(JOIN alternatives "|" joined)
  set(${out} "^(${joined})$" PARENT_SCOPE)
endfunction()

# zv_label_threaded(<target> TESTS <test> ... [LABELS ...] [REALTIME <test> ...])
# Adds the label "threaded" to the tests of a GoogleTest binary registered with
# gtest_discover_tests (or zv_add_gtest, which calls this for its THREADED tests) that match
# the TESTS patterns; LABELS and REALTIME repeat what the binary's registration gave, so that
# those labels stay. The tests are known only once ctest has listed the binary, so a script
# read after the discovered lists sets the labels. A pattern that matches no test (misspelt,
# or its test renamed) is named in a warning of ctest.
function(zv_label_threaded name)
  cmake_parse_arguments(ARG "" "" "TESTS;LABELS;REALTIME" ${ARGN})
  _zv_gtest_patterns_regex(threaded_regex ${ARG_TESTS})
  set(realtime_regex "^$")
  if(ARG_REALTIME)
    _zv_gtest_patterns_regex(realtime_regex ${ARG_REALTIME})
  endif()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_threaded_labels.cmake)
  file(WRITE ${script}
    "set(all_tests \${${name}_TESTS} \${${name}_REALTIME_TESTS})\n"
    "foreach(test IN LISTS all_tests)\n"
    "  if(test MATCHES \"${threaded_regex}\")\n"
    "    set(labels \"${ARG_LABELS}\")\n"
    "    if(test MATCHES \"${realtime_regex}\")\n"
    "      list(APPEND labels realtime)\n"
    "    endif()\n"
    "    list(APPEND labels threaded)\n"
    "    set_tests_properties(\"\${test}\" PROPERTIES LABELS \"\${labels}\")\n"
    "  endif()\n"
    "endforeach()\n")
  foreach(pattern ${ARG_TESTS})
    _zv_gtest_patterns_regex(pattern_regex ${pattern})
    file(APPEND ${script}
      "set(found FALSE)\n"
      "foreach(test IN LISTS all_tests)\n"
      "  if(test MATCHES \"${pattern_regex}\")\n"
      "    set(found TRUE)\n"
      "  endif()\n"
      "endforeach()\n"
      "if(all_tests AND NOT found)\n"
      "  message(WARNING \"${name}: no test matches the threaded pattern ${pattern}\")\n"
      "endif()\n")
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# zv_test_memory(<target> DIRECTORY <dir> TESTS <test> ... [MIB <n>] [ASAN_MIB <n>] [TSAN_MIB <n>])
# The tests of a GoogleTest binary (names or patterns, as for zv_label_threaded) that take much
# memory say how much, in MiB, in this tree: MIB in the plain tree, ASAN_MIB in the
# AddressSanitizer tree, TSAN_MIB in the ThreadSanitizer tree (a tree not named states
# nothing). A test that several calls match takes the figure of the last. ctest counts it
# against the resource "memory", in slots of 100 MiB, that scripts/test.sh sizes from the
# machine's memory, so that the large tests running at once stay within it; tests that state
# nothing are not held back. <dir> is the source folder that registered the binary. The calls
# are collected; zv_write_test_memory() writes them for ctest once all are made.
function(zv_test_memory name)
  cmake_parse_arguments(ARG "" "DIRECTORY;MIB;ASAN_MIB;TSAN_MIB" "TESTS" ${ARGN})
  if(ZV_TSAN)
    set(mib ${ARG_TSAN_MIB})
  elseif(ZV_SANITIZE)
    set(mib ${ARG_ASAN_MIB})
  else()
    set(mib ${ARG_MIB})
  endif()
  if(NOT mib)
    return()
  endif()
  math(EXPR slots "(${mib} + 99) / 100")
  _zv_gtest_patterns_regex(tests_regex ${ARG_TESTS})
  get_filename_component(dir ${ARG_DIRECTORY} ABSOLUTE)
  set(key "${dir}|${name}")
  string(MD5 id "${key}")
  get_property(keys GLOBAL PROPERTY ZV_TEST_MEMORY_KEYS)
  if(NOT key IN_LIST keys)
    set_property(GLOBAL APPEND PROPERTY ZV_TEST_MEMORY_KEYS "${key}")
  endif()
  # Newest first, so that the script below gives a test the figure of the last call.
  get_property(regexes GLOBAL PROPERTY ZV_TEST_MEMORY_${id}_REGEXES)
  get_property(all_slots GLOBAL PROPERTY ZV_TEST_MEMORY_${id}_SLOTS)
  list(PREPEND regexes "${tests_regex}")
  list(PREPEND all_slots ${slots})
  set_property(GLOBAL PROPERTY ZV_TEST_MEMORY_${id}_REGEXES "${regexes}")
  set_property(GLOBAL PROPERTY ZV_TEST_MEMORY_${id}_SLOTS "${all_slots}")
endfunction()

# Writes what zv_test_memory collected: for each binary a script that ctest reads after the
# binary's discovered test lists, and that names a pattern that matches no test in a warning.
function(zv_write_test_memory)
  get_property(keys GLOBAL PROPERTY ZV_TEST_MEMORY_KEYS)
  foreach(key IN LISTS keys)
    string(MD5 id "${key}")
    string(REPLACE "|" ";" parts "${key}")
    list(GET parts 0 dir)
    list(GET parts 1 name)
    get_property(regexes GLOBAL PROPERTY ZV_TEST_MEMORY_${id}_REGEXES)
    get_property(all_slots GLOBAL PROPERTY ZV_TEST_MEMORY_${id}_SLOTS)
    get_directory_property(binary_dir DIRECTORY ${dir} BINARY_DIR)
    set(script ${binary_dir}/${name}_memory.cmake)
    set(text "set(all_tests \${${name}_TESTS} \${${name}_REALTIME_TESTS})\n")
    string(APPEND text "foreach(test IN LISTS all_tests)\n")
    set(keyword "if")
    foreach(regex slots IN ZIP_LISTS regexes all_slots)
      string(APPEND text "  ${keyword}(test MATCHES \"${regex}\")\n"
        "    set_tests_properties(\"\${test}\" PROPERTIES RESOURCE_GROUPS \"memory:${slots}\")\n")
      set(keyword "elseif")
    endforeach()
    string(APPEND text "  endif()\nendforeach()\n")
    foreach(regex IN LISTS regexes)
      string(APPEND text "set(found FALSE)\n"
        "foreach(test IN LISTS all_tests)\n"
        "  if(test MATCHES \"${regex}\")\n"
        "    set(found TRUE)\n"
        "  endif()\n"
        "endforeach()\n"
        "if(all_tests AND NOT found)\n"
        "  message(WARNING \"${name}: no test matches the memory pattern ${regex}\")\n"
        "endif()\n")
    endforeach()
    file(WRITE ${script} "${text}")
    set_property(DIRECTORY ${dir} APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endforeach()
endfunction()

# zv_screen_tests(<target> <pattern>)
# The tests of a GoogleTest binary registered with zv_add_gtest that match <pattern> (a
# GoogleTest filter) run again, offscreen, as one ctest test per screen: on a 1024x768 screen
# ("<target>/screen-1024x768") and on a 1600x1200 one at a scale factor of 2, an 800x600
# logical screen ("<target>/screen-scale2"). Each learns the logical size it should see from
# ZV_TEST_SCREEN. [LABELS ...] as for the binary; [NAME <name>] names the tests
# "<name>/screen-..." instead, for a binary that registers several patterns. [SCREENS ...]
# replaces the two screens by others, each "<w>x<h>@<scale>=<logical w>x<logical h>" (a
# laptop's 1366x768 at a scale factor of 1.5: "1366x768@1.5=911x512"), named
# "<target>/screen-<w>x<h>-scale<scale>".
function(zv_screen_tests name pattern)
  cmake_parse_arguments(ARG "" "NAME" "LABELS;SCREENS" ${ARGN})
  set(testname ${name})
  if(ARG_NAME)
    set(testname ${ARG_NAME})
  endif()
  set(dir ${CMAKE_BINARY_DIR}/tests/screens)
  set(sizes 1024x768 1600x1200)
  set(screens "1024x768|QT_QPA_PLATFORM=offscreen:configfile=${dir}/1024x768.json|ZV_TEST_SCREEN=1024x768"
    "scale2|QT_QPA_PLATFORM=offscreen:configfile=${dir}/1600x1200.json|QT_SCALE_FACTOR=2|ZV_TEST_SCREEN=800x600")
  if(ARG_SCREENS)
    set(sizes "")
    set(screens "")
    foreach(entry ${ARG_SCREENS})
      string(REGEX MATCH "^([0-9]+x[0-9]+)@([0-9.]+)=([0-9]+x[0-9]+)$" matched "${entry}")
      if(NOT matched)
        message(FATAL_ERROR "zv_screen_tests: screen ${entry} is not <w>x<h>@<scale>=<w>x<h>")
      endif()
      list(APPEND sizes ${CMAKE_MATCH_1})
      list(APPEND screens "${CMAKE_MATCH_1}-scale${CMAKE_MATCH_2}|QT_QPA_PLATFORM=offscreen:configfile=${dir}/${CMAKE_MATCH_1}.json|QT_SCALE_FACTOR=${CMAKE_MATCH_2}|ZV_TEST_SCREEN=${CMAKE_MATCH_3}")
    endforeach()
    list(REMOVE_DUPLICATES sizes)
  endif()
  foreach(size ${sizes})
    string(REPLACE "x" ";" wh ${size})
    list(GET wh 0 w)
    list(GET wh 1 h)
    file(WRITE ${dir}/${size}.json
      "{\"screens\":[{\"name\":\"screen\",\"x\":0,\"y\":0,\"width\":${w},\"height\":${h},"
      "\"logicalDpi\":96,\"logicalBaseDpi\":96,\"dpr\":1}]}\n")
  endforeach()
  foreach(screen ${screens})
    string(REPLACE "|" ";" parts "${screen}")
    list(POP_FRONT parts suffix)
    set(test "${testname}/screen-${suffix}")
    add_test(NAME "${test}" COMMAND ${name} "--gtest_filter=${pattern}" WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties("${test}" PROPERTIES ENVIRONMENT "${parts}")
    if(ARG_LABELS)
      set_tests_properties("${test}" PROPERTIES LABELS "${ARG_LABELS}")
    endif()
  endforeach()
endfunction()
