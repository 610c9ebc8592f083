if(TARGET zvsieveworks AND TARGET zvcore_obj)
  zv_fuzz_target(bh_settings_load LIBS zvsieveworks zvgui zvcore_obj)
endif()
