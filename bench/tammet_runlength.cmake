zv_bench(tammet_runlength LIBS zvtammet zvcore_obj)
