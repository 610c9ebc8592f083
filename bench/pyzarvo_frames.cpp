// Pixels of a 1024 x 1024 frame crossing into and out of Python: IMpxFrame.data() against
// array(...).tolist() of the same values, and IMpxFrame.setData(list) against
// array(typecode, list), for u32 and double frames, in the same interpreter.
#include "pyzarvo_interp.h"

namespace {

// Built on the first call and kept until the program exits, so all four benchmarks share one core,
// and the names set here must stay unchanged between them.
zvbench::PyInterpreter& interpreter()
{
    // Each array is filled from the same list as its frame, so both sides handle 1,048,576 equal
    // values. The integers wrap at 65536 (i = 65537 gives 1); the doubles rise in halves up to
    // 524287.5, all exact.
    static zvbench::PyInterpreter one(ZV_BIN_DIR, "",
                                      "u32 = m.createFrame(1024, 1024, 5)\n"
                                      "dbl = m.createFrame(1024, 1024, 9)\n"
                                      "u32_list = [i % 65536 for i in range(1024 * 1024)]\n"
                                      "dbl_list = [i * 0.5 for i in range(1024 * 1024)]\n"
                                      "u32.setData(u32_list)\n"
                                      "dbl.setData(dbl_list)\n"
                                      "u32_array = array.array('I', u32_list)\n"
                                      "dbl_array = array.array('d', dbl_list)\n");
    return one;
}

// Both strings are compiled as single Python expressions, so statements fail, and an exception
// aborts the program.
void compare(benchmark::State& state, const char* name, const char* baseline, const char* ours)
{
    interpreter().compare(state, name, baseline, ours);
}

void BM_DataU32(benchmark::State& state) { compare(state, "tolist", "u32_array.tolist()", "u32.data()"); }
void BM_DataDouble(benchmark::State& state) { compare(state, "tolist", "dbl_array.tolist()", "dbl.data()"); }
// Writes back the list the frame was set up with, so the order of the benchmarks doesn't matter.
void BM_SetDataU32(benchmark::State& state)
{
    compare(state, "array_from_list", "array.array('I', u32_list)", "u32.setData(u32_list)");
}
void BM_SetDataDouble(benchmark::State& state)
{
    compare(state, "array_from_list", "array.array('d', dbl_list)", "dbl.setData(dbl_list)");
}

} // namespace

BENCHMARK(BM_DataU32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataDouble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetDataU32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetDataDouble)->Unit(benchmark::kMillisecond);
