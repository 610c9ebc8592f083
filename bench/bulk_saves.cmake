zv_bench(bulk_saves LIBS zvcore_obj zvcommon)
