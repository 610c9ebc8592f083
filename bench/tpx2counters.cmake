zv_bench(tpx2counters LIBS zvvessaboard okfpsim)
