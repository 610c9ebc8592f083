zv_bench(mpx3split LIBS zvcore_obj zvcommon)
