zv_bench(devlock LIBS zvcore_obj)
