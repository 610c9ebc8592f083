zv_fuzz_target(tammet_runlength LIBS zvtammet zvcore_obj)
