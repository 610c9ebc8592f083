zv_bench(core_log LIBS zvcore_obj)
