zv_bench(vessa_pipes LIBS zvvessaboard okfpsim)
