#include "devsettings.h"

#include <filesystem>
#include <fstream>
#include <string>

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
        const std::string shared = base + ".ini";
        if (!std::filesystem::exists(shared, ec) ||
            !std::filesystem::copy_file(shared, own, std::filesystem::copy_options::skip_existing, ec))
            std::ofstream(own, std::ios::app).close();
    }
    zv::ISettings* settings = zarvo->createPluginSettings("devhelm", device, ZV_STGTYPE_INI);
    if (settings)
        settings->load();
    return settings;
}

} // namespace PluginDevhelm
