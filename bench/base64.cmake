zv_bench(base64 LIBS zvcommon)
