zv_bench(framemath LIBS zvcore_obj)
