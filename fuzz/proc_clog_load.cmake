zv_fuzz_target(proc_clog_load LIBS zvprocfiles)
