zv_bench(mpx2stream LIBS zvcodecs)
