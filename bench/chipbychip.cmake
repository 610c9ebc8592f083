zv_bench(chipbychip LIBS zvcore_obj)
