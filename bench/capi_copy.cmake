zv_bench(capi_copy LIBS zvcore_obj zvcommon)
