zv_fuzz_target(proc_plog_load LIBS zvprocfiles)
