zv_bench(hw_chiplayout LIBS zvhwcommon)
zv_bench(hw_events LIBS zvhwcommon)
