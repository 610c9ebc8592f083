zv_fuzz_target(socket_getline LIBS zvcommon)
