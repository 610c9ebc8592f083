// "brennor.ini" as the Brennor library reads it when it opens (device texts, old devices,
// name prefix), and the discovery plan made from those texts and the lines of the file taken
// as USB descriptions, with what shows each of its ladders short.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzzscratch.h"
#include "hwlib.h"
#include "strutils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzzscratch::dir("brennor_settings") + "/brennor.ini";
    fuzzscratch::writeFile(path, data, size);
    const HwBrennor::LibSettings settings = HwBrennor::readLibSettings(path);
    const std::vector<std::string> lines =
        str::split(std::string(reinterpret_cast<const char*>(data), size), "\n", true);
    const HwBrennor::DiscoveryPlan plan = HwBrennor::planDevices(lines, settings.deviceTexts);
    for (const HwBrennor::PlannedDevice& planned : plan.devices)
        HwBrennor::missingLadderMembers(plan, planned, settings.deviceTexts);
    HwBrennor::planOldDevices(lines, settings.deviceTexts);
    return 0;
}
