zv_bench(pixcfg_image LIBS zvcore_obj)
