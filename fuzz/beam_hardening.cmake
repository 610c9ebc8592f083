zv_fuzz_target(beam_hardening LIBS zvcodecs)
