zv_bench(clusterfinder LIBS zvcodecs)
