zv_bench(params LIBS zvcore_obj)
