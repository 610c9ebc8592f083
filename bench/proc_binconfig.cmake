zv_bench(proc_binconfig LIBS zvprocfiles)
