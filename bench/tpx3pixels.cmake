zv_bench(tpx3pixels LIBS zvcore_obj)
