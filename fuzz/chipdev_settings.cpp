// The chip-device settings file ("DebugLog", "LogRotate", "RawLog" of section "Settings") as
// the device bases read it at each initDevice: any file content, read into the three flags.
#include <cstddef>
#include <cstdint>

#include "achipdev.h"
#include "fuzzscratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzzscratch::dir("chipdev_settings") + "/device.ini";
    fuzzscratch::writeFile(path, data, size);
    bool debugLog = false, logRotate = true, rawLog = false;
    readChipDevSettings(path.c_str(), &debugLog, &logRotate, &rawLog);
    return 0;
}
