# Copies the standard library at STDLIB into HOME (without its test suites and the GUI
# toolkits nobody embeds here), gives it an empty site-packages and writes STAMP.
if(NOT IS_DIRECTORY "${STDLIB}")
  message(FATAL_ERROR "No standard library at '${STDLIB}'")
endif()
file(MAKE_DIRECTORY "${HOME}")
file(COPY "${STDLIB}/" DESTINATION "${HOME}"
  PATTERN "test" EXCLUDE
  PATTERN "idlelib" EXCLUDE
  PATTERN "tkinter" EXCLUDE
  PATTERN "turtledemo" EXCLUDE
  PATTERN "site-packages" EXCLUDE
  PATTERN "dist-packages" EXCLUDE)
if(NOT IS_DIRECTORY "${HOME}/lib-dynload")
  message(FATAL_ERROR "The standard library at '${STDLIB}' has no lib-dynload")
endif()
file(MAKE_DIRECTORY "${HOME}/site-packages")
file(WRITE "${STAMP}" "${STDLIB}\n")
