zv_bench(proc_zmfload LIBS zvprocfiles)
