zv_bench(events LIBS zvcore_obj)
