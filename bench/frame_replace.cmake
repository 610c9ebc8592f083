zv_bench(frame_replace LIBS zvcore_obj)
