zv_fuzz_target(cluster_search LIBS zvcodecs)
