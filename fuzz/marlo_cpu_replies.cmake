zv_fuzz_target(marlo_cpu_replies LIBS zvmarlo zvcore_obj)
