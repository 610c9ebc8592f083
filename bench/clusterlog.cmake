zv_bench(clusterlog LIBS zvcore_obj)
