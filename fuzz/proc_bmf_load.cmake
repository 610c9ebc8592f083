zv_fuzz_target(proc_bmf_load LIBS zvprocfiles)
