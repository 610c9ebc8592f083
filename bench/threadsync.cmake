zv_bench(threadsync LIBS zvcommon)
