zv_bench(framefile LIBS zvcore_obj)
