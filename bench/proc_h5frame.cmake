zv_bench(proc_h5frame LIBS zvprocfiles)
