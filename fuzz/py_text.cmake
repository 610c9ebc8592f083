zv_fuzz_target(py_text LIBS zvpyframe)
