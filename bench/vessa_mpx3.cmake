zv_bench(vessa_mpx3 LIBS zvvessaboard)
