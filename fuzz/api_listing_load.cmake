if(TARGET zvapilisting)
  zv_fuzz_target(api_listing_load LIBS zvapilisting)
endif()
