zv_fuzz_target(t3cl_stream LIBS t3cl)
