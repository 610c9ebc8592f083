// Arbitrary text as a text image: a read either fails with -1 or gives one row per line of
// at least two values; what it gives is written and read back with the same dimensions.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

#include "aicimage.h"
#include "calibrationimages.h"
#include "fuzzscratch.h"

using PluginSieveworks::AICImage;
using PluginSieveworks::c_CalibrationImages;

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string dir = fuzzscratch::dir("calib_text");
    const std::string path = dir + "/image.txt", back = dir + "/back.txt";
    fuzzscratch::writeFile(path, data, size);
    static std::ofstream log("/dev/null");
    c_CalibrationImages set;
    set.Init(log);

    AICImage image;
    const int rc = set.ReadImageTxt(path.c_str(), &image);
    check(rc == 0 || rc == -1);
    if (rc != 0)
        return 0;
    const int64_t lines = std::count(data, data + size, uint8_t('\n')) + (size && data[size - 1] != '\n' ? 1 : 0);
    check(image.rows() == lines && image.cols() >= 2 && int64_t(image.cols()) * image.rows() == image.size());

    check(set.WriteImageTxt(image, back) == 0);
    AICImage again;
    check(set.ReadImageTxt(back.c_str(), &again) == 0);
    check(again.cols() == image.cols() && again.rows() == image.rows());
    return 0;
}
