#include "devsettings.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "filesave.h"

#include "zv/IDev.h"
#include "zv/ISettings.h"
#include "zv/IZarvo.h"

namespace PluginDevhelm {

zv::ISettings* openDeviceSettings(zv::IZarvo* zarvo, zv::IDev* device)
{
    if (!zarvo || !device)
        return nullptr;
    const char* dir = zarvo->configsDir();
    const std::string base = std::string(dir ? dir : ".") + "/devhelm";
    const std::string own = base + "_" + device->deviceID() + ".ini";
    std::error_code ec;
    if (!std::filesystem::exists(own, ec)) {
        // The device's own copy of the shared settings is made whole or not at all: a copy cut
        // by a full disk would be loaded as this device's settings from then on. Without the
        // shared file it starts as an empty file.
        const std::string shared = base + ".ini";
        std::ifstream in(shared, std::ios::binary);
        if (!in.is_open()) {
            std::ofstream(own, std::ios::app).close();
        } else {
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            zv::SaveFile out(own, true);
            if (in.bad() || !out.open() || !out.write(text) || !out.commit())
                zarvo->logMsg("devhelm", 0, "Cannot copy %s to %s: %s", shared.c_str(), own.c_str(),
                              in.bad() ? "the shared settings cannot be read" : out.error().c_str());
        }
    }
    zv::ISettings* settings = zarvo->createPluginSettings("devhelm", device, ZV_STGTYPE_INI);
    if (settings)
        settings->load();
    return settings;
}

} // namespace PluginDevhelm
