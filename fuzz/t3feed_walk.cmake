zv_fuzz_target(t3feed_walk LIBS zvt3feedwalk)
