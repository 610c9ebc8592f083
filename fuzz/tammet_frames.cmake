zv_fuzz_target(tammet_frames LIBS zvtammet zvcore_obj)
