zv_fuzz_target(bitstream_parse LIBS zvcore_obj)
