zv_fuzz_target(xray_replies LIBS zvhvsupply zvxtube)
