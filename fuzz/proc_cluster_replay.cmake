zv_fuzz_target(proc_cluster_replay LIBS zvproc)
