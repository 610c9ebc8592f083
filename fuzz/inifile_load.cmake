zv_fuzz_target(inifile_load LIBS zvcommon)
