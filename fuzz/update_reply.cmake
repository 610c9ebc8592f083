zv_fuzz_target(update_reply LIBS zvcore_obj)
