// Timepix3 pixel events crossing into Python: ITpx3Pixels.pixels() of 10^6 events (three
// lists: index, ToA, ToT) against three array.tolist() calls of the same length, in the same
// interpreter. The events come from the test module's stand-in pixel object.
#include "pyzarvo_interp.h"

namespace {

zvbench::PyInterpreter& interpreter()
{
    static zvbench::PyInterpreter one(ZV_BIN_DIR, ZV_PY_TEST_DIR,
                                      "import pyzarvotest\n"
                                      "px = pyzarvotest.fake_pixels_generated(1000000)\n"
                                      "idx = array.array('I', range(1000000))\n"
                                      "toa = array.array('d', (25.0 * i for i in range(1000000)))\n"
                                      "tot = array.array('d', (float(i % 1024) for i in range(1000000)))\n");
    return one;
}

void BM_Pixels(benchmark::State& state)
{
    interpreter().compare(state, "three_tolist", "(idx.tolist(), toa.tolist(), tot.tolist())", "px.pixels()");
}

void BM_RawPixels(benchmark::State& state)
{
    interpreter().compare(state, "three_tolist", "(idx.tolist(), toa.tolist(), tot.tolist())", "px.rawPixels()");
}

} // namespace

BENCHMARK(BM_Pixels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawPixels)->Unit(benchmark::kMillisecond);
