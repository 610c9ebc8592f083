zv_bench(marlo_matrix LIBS zvmarlo)
