// Arbitrary bytes as a flat-field heap file, loaded with and without the midpoint grid: a
// load either fails with -1 or gives the whole grid, whose images all have the size of the
// first stored one; every axis walk and base search over a loaded set answers without
// leaving the list.
#include <cstdint>
#include <fstream>
#include <string>

#include "calibrationimages.h"
#include "fuzzscratch.h"

using PluginSieveworks::c_CalibrationImages;
using CI = c_CalibrationImages;

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

void walkAll(c_CalibrationImages& set, int count)
{
    CI::ImagePos first, found;
    CI::ResultType r;
    set.GetFirstImage(first, &r);
    check(r == CI::ResultOk);
    for (int i = 0; i < count; ++i)
        for (CI::ParamType axis : {CI::ParamV, CI::ParamT, CI::ParamE}) {
            for (bool interpolated : {false, true}) {
                found = first;
                check(set.GetNextImage(first + i, found, axis, &r, interpolated) == 0);
                check(r == CI::ResultOk ? found - first > i && found - first < count : r == CI::ResultNoNext);
                check(set.GetPreviousImage(first + i, found, axis, &r, interpolated) == 0);
                check(r == CI::ResultOk ? found - first < i && found - first >= 0 : r == CI::ResultNoPrevious);
            }
            CI::ImagePos next = first, previous = first;
            CI::ParamType chosen = CI::ParamNone;
            check(set.GetBaseImages(first + i, next, previous, &chosen, true) == 0);
        }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzzscratch::dir("calib_heap") + "/heap.bin";
    fuzzscratch::writeFile(path, data, size);
    // Messages are written as in use, to a stream that keeps none of them.
    static std::ofstream log("/dev/null");
    for (auto interpolation : {CI::InterpolationNone, CI::InterpolationLinear1D}) {
        c_CalibrationImages set;
        const int rc = set.Init(path, interpolation, log);
        check(rc == 0 || rc == -1);
        if (rc != 0)
            continue;
        int count = 0, vStep = 0, tStep = 0, eStep = 0;
        set.GetImagesNumber(&count);
        set.GetImageStep(CI::ParamV, &vStep);
        set.GetImageStep(CI::ParamT, &tStep);
        set.GetImageStep(CI::ParamE, &eStep);
        check(eStep == 1 && tStep >= 1 && vStep >= tStep && vStep % tStep == 0 && count % vStep == 0);
        int width = 0, height = 0;
        check(set.GetImagesSize(&width, &height) == 0);
        // One size for every image there is, interpolated ones included.
        CI::ImagePos pos;
        CI::ResultType r;
        int seen = 0, cols = -1, rows = -1;
        for (set.GetFirstImage(pos, &r); r == CI::ResultOk; set.GetNextImage(pos, &r, true)) {
            ++seen;
            const auto& image = pos->image;
            if (image.empty())
                continue;
            check(image.cols() >= 2 && int64_t(image.cols()) * image.rows() == image.size());
            if (cols < 0) {
                cols = image.cols();
                rows = image.rows();
            }
            check(image.cols() == cols && image.rows() == rows);
            check(interpolation == CI::InterpolationLinear1D || !pos->interpolated);
        }
        check(seen == count);
        if (count <= 300)
            walkAll(set, count);
    }
    return 0;
}
