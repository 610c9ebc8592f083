zv_bench(bitstream_load LIBS zvcore_obj)
