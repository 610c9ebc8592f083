zv_bench(comptpx LIBS zvcodecs)
