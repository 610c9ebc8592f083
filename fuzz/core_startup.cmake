zv_fuzz_target(core_startup LIBS zvcore_obj)
