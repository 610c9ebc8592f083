zv_fuzz_target(base64_decode LIBS zvcommon)
