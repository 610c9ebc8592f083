zv_bench(composite_join LIBS zvcompositejoin)
