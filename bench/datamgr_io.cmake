zv_bench(datamgr_io LIBS zvcore_obj)
