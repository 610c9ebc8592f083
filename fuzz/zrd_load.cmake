zv_fuzz_target(zrd_load LIBS zvcore_obj)
