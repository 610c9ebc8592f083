// The device-control plug-in object: it makes the device-control window on the GUI thread,
// fills and shows it when the core has started, saves and deletes it when the core closes,
// and offers IDevhelm, which drives a device's view from any thread.
#pragma once

#include <string>

#include "devhelmremote.h"
#include "zv/IZvPlugin.h"

namespace zv {
class IZarvo;
}

namespace PluginDevhelm {

class MainWindow;

class Devhelm final : public zv::IZvPlugin, public DevhelmRemote
{
public:
    static constexpr const char* PLUGIN_NAME = "devhelm";
    static constexpr const char* PLUGIN_DESC = "Plugin that control devices and measurement";

    int initialize(zv::IZarvo* core) override;
    int onStart() override;
    int onClose() override;
    const char* name() const override { return PLUGIN_NAME; }
    const char* description() const override { return PLUGIN_DESC; }
    zv::IObject* privateInterface() override { return static_cast<IDevhelm*>(this); }

    uint32_t getObjectID() override { return IDevhelm::OBJECT_ID; }
    const char* getObjectName() override { return "DevhelmInterface"; }
    int show(bool visible) override;

    bool isEduDeviceConnected() const;
    // Whether the "Settings"/"MainUi" value names this plug-in (ASCII letters in any case).
    static bool isMainUiSetting(std::string role);
    bool mainUiRole() const { return mainUi; }
    MainWindow* window() const { return mainWindow; }

    static void createViewWrapper(unsigned long long user);
    void createView();

    // The one instance that the library exports.
    static Devhelm& instance();

protected:
    bool hasWindow() override { return mainWindow != nullptr; }
    void withView(zv::IDev* dev, const std::function<void(DevViewMpx*)>& op) override;

private:
    zv::IZarvo* core = nullptr;
    MainWindow* mainWindow = nullptr;
    bool mainUi = true;
};

} // namespace PluginDevhelm
