// A tests-only hardware library that makes network readout devices the core can use: one
// device per item of ZVMARLO_BOARDS ("address:commandport:dataport:serial:hwtype", items
// separated by ","), each initialised before it is listed; an item that does not parse or a
// device whose initialisation fails is left out.
#include <cstdlib>
#include <string>

#include "ahwlib.h"
#include "brndev.h"
#include "strutils.h"

#define MARLOTEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

class MarloTestLib final : public AHwLib {
public:
    int open(zv::IZarvo* zarvo) override
    {
        AHwLib::open(zarvo);
        const char* boards = getenv("ZVMARLO_BOARDS");
        if (!boards)
            return 0;
        const std::string logs = zarvo && zarvo->logsDir() ? zarvo->logsDir() : ".";
        for (const std::string& item : str::split(boards, ",", true)) {
            const std::vector<std::string> f = str::split(item, ":", false);
            if (f.size() != 5)
                continue;
            int bad = 0;
            const auto number = [&](const std::string& text) { return str::toNum<uint32_t>(text, &bad); };
            const uint32_t commandPort = number(f[1]), dataPort = number(f[2]), serial = number(f[3]);
            const uint32_t hwType = number(f[4]);
            if (bad)
                continue;
            auto* device = new HwMarlo::BrnDev(f[0], commandPort, dataPort, str::format("Brennor MPX3 sn:%u", serial),
                                               serial, logs, "", zarvo, MarloDevInfo{}, uint8_t(hwType));
            if (device->initDevice() == 0)
                devices.push_back(device);
            else
                device->destroy();
        }
        return 0;
    }
};

MarloTestLib library;

} // namespace

MARLOTEST_EXPORT zv::IHwLib* zvGetHwLib()
{
    return &library;
}
