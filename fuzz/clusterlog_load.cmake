zv_fuzz_target(clusterlog_load LIBS zvcore_obj)
