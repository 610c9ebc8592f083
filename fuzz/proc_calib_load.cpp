// Calibration matrix files with any contents: the input is cut at '|' into the a, b, c and t
// files; loading must write nothing beyond the four arrays and either succeed or leave them
// all zero.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "calibfiles.h"
#include "fuzzscratch.h"

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t count = 1 + data[0] % 64;
    const std::string dir = fuzzscratch::dir("proc_calib");
    const char* names[] = {"caliba.txt", "calibb.txt", "calibc.txt", "calibt.txt"};
    std::vector<std::string> paths;
    const uint8_t* at = data + 1;
    const uint8_t* end = data + size;
    for (int i = 0; i < 4 && at <= end; ++i) {
        const uint8_t* bar = static_cast<const uint8_t*>(std::memchr(at, '|', size_t(end - at)));
        const uint8_t* stop = bar ? bar : end;
        paths.push_back(dir + "/" + names[i]);
        fuzzscratch::writeFile(paths.back(), at, size_t(stop - at));
        at = stop + 1;
        if (!bar)
            break;
    }
    constexpr size_t kGuard = 8;
    std::vector<double> arrays[4];
    for (auto& a : arrays)
        a.assign(count + kGuard, -7.0);
    const int rc = CalibFiles::loadCalib(paths, arrays[0].data(), arrays[1].data(), arrays[2].data(), arrays[3].data(),
                                         count);
    check(rc == 0 || rc == -1 || rc == -3);
    for (const auto& a : arrays) {
        for (size_t i = count; i < a.size(); ++i)
            check(a[i] == -7.0);
        if (rc == -3)
            for (size_t i = 0; i < count; ++i)
                check(a[i] == 0.0);
    }
    return 0;
}
