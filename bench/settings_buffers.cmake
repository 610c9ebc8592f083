zv_bench(settings_buffers LIBS zvcore_obj)
