zv_bench(acqpath LIBS zvcore_obj zvcommon)
