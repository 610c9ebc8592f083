find_package(Qt6 QUIET COMPONENTS Widgets)
if(TARGET zvgui AND Qt6_FOUND)
  zv_bench(guicall LIBS zvgui Qt6::Widgets)
endif()
