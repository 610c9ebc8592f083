// The log-manager plug-in: the core-menu items "Send Log Files" and "Logs and Configs" (with a
// separator), inserted five places before the end of the core menu, and the window they open.
#pragma once

#include <QString>

#include "zv/IZvPlugin.h"

namespace zv {
class IZarvo;
}

namespace PluginChronicle {

class MainWindow;

// "LogUploadUrl" of the plug-in's "Settings" (chronicle.ini): an http or https address with a
// host, or empty (a log line then says what is missing or wrong).
QString uploadUrl(zv::IZarvo* core);
// Packs the core's logs folder and sends it to the configured address; the outcome goes to a
// "Send Logs" box (showBox) and, on failure, to the log. Returns whether the logs were sent.
bool sendLogs(zv::IZarvo* core, bool showBox = true);

class Chronicle : public zv::IZvPlugin {
public:
    ~Chronicle();
    int initialize(zv::IZarvo* core) override;
    int onStart() override;
    int onClose() override { return 0; }
    const char* name() const override { return "chronicle"; }
    const char* description() const override { return "Plugin that manages log files"; }
    zv::IObject* privateInterface() override { return nullptr; }

    static void onMenuItem(unsigned long long self);
    static void onMenuItemWindow(unsigned long long self);
    void onMenu();
    // The window, made on the first "Logs and Configs"; null before.
    MainWindow* window() const { return mWindow; }

private:
    zv::IZarvo* mCore = nullptr;
    MainWindow* mWindow = nullptr;
};

} // namespace PluginChronicle
