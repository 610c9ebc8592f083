zv_fuzz_target(devmpx_config LIBS zvcore_obj)
