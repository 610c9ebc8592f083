// The composite device library: "composite.ini" names the members of each composite device
// by serial; the library is listed after its members' libraries, whose devices the core has
// made by the time it opens this one. The library is also a plug-in without windows.
#ifndef SI_NO_CONVERSION
#define SI_NO_CONVERSION
#endif
#include <SimpleIni.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ahwlib.h"
#include "compositedev.h"
#include "settingbounds.h"
#include "zv/IZvPlugin.h"

#define COMPOSITE_EXPORT extern "C" __attribute__((visibility("default")))

namespace HwComposite {

namespace {

// A whole decimal number, else -1.
long long parseSerial(const char* text)
{
    if (!text || !*text)
        return -1;
    char* end = nullptr;
    const long long value = strtoll(text, &end, 10);
    while (end && (*end == ' ' || *end == '\t'))
        ++end;
    return end && *end == '\0' && end != text ? value : -1;
}

} // namespace

class HwLib final : public AHwLib {
public:
    int open(zv::IZarvo* zarvo) override;
    zv::IDevMpx* deviceBySerial(long long serial);
};

int HwLib::open(zv::IZarvo* zarvo)
{
    AHwLib::open(zarvo);
    if (!zarvo)
        return 0;
    const std::string dataDir = zarvo->appDataDir() ? zarvo->appDataDir() : ".";
    const std::string logs = zarvo->logsDir() ? zarvo->logsDir() : ".";
    CSimpleIniA ini(false, true, false);
    if (ini.LoadFile((dataDir + "/composite.ini").c_str()) < 0)
        return 0;
    // Each composite device is a section of its own: a count beyond them names nothing more,
    // so only the sections there are are read.
    long count = ini.GetLongValue("Settings", "Count", 0);
    CSimpleIniA::TNamesDepend sections;
    ini.GetAllSections(sections);
    std::string why;
    if (!settingInRange(dataDir + "/composite.ini", "Count", double(count), 0, double(sections.size()), &why)) {
        zarvo->logMsg("composite", 0, "%s", why.c_str());
        count = count < 0 ? 0 : long(sections.size());
    }
    for (long i = 0; i < count; ++i) {
        CSimpleIniA::TNamesDepend values;
        ini.GetAllValues(std::to_string(i).c_str(), "Device", values);
        values.sort(CSimpleIniA::Entry::LoadOrder());
        std::vector<zv::IDevMpx*> members;
        for (const auto& value : values)
            if (zv::IDevMpx* member = deviceBySerial(parseSerial(value.pItem)))
                members.push_back(member);
        if (members.empty())
            continue;
        auto* device = new DevMpx2("Composite", zarvo, logs, static_cast<int>(devices.size()), members);
        if (device->initDevice() == 0)
            devices.push_back(static_cast<zv::IHwDevMpx2*>(device));
        else
            device->destroy();
    }
    return 0;
}

zv::IDevMpx* HwLib::deviceBySerial(long long serial)
{
    if (serial < 0 || !core)
        return nullptr;
    zv::PtrList<zv::IDev*> list;
    core->deviceList(&list);
    for (uint32_t i = 0; i < list.size(); ++i) {
        zv::IDev* dev = list.get(i);
        // Only Medipix2/Timepix members: the composite speaks their interface and joins
        // their frames.
        if (!dev || dev->deviceType() != 1)
            continue;
        zv::_DevInfo info{};
        if (dev->deviceInfo(&info) != 0 || info.serial != static_cast<uint32_t>(serial))
            continue;
        if (auto* mpx = dynamic_cast<zv::IDevMpx*>(dev))
            return mpx;
    }
    return nullptr;
}

class Composite final : public zv::IZvPlugin {
public:
    static constexpr const char* PLUGIN_NAME = "composite";
    static constexpr const char* PLUGIN_DESC = "Plugin that manages composite devices";

    int initialize(zv::IZarvo* zarvo) override
    {
        core = zarvo;
        return 0;
    }
    int onStart() override { return 0; }
    int onClose() override { return 0; }
    const char* name() const override { return PLUGIN_NAME; }
    const char* description() const override { return PLUGIN_DESC; }
    zv::IObject* privateInterface() override { return nullptr; }

private:
    zv::IZarvo* core = nullptr;
};

HwLib hwLib;
Composite composite;

} // namespace HwComposite

COMPOSITE_EXPORT zv::IHwLib* zvGetHwLib() { return &HwComposite::hwLib; }

COMPOSITE_EXPORT zv::IZvPlugin* zvGetPlugin() { return &HwComposite::composite; }
