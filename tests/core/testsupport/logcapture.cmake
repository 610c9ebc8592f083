# zv_use_logcapture(<target>)
# Gives a test binary the log capture (logcapture.h): the core's log entry points are wrapped
# at link time so that the tests can read the exact messages.
function(zv_use_logcapture target)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/logcapture.cpp)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  target_link_options(${target} PRIVATE
    -Wl,--wrap=_ZN2zv9zvLogMsgVEjPKcP13__va_list_tag
    -Wl,--wrap=_ZN2zv8zvLogMsgEjPKcz)
endfunction()
