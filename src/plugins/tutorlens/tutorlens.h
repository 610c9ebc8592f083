// The education-view plug-in: decides at start whether its window is the program's main user
// interface, owns that window and adds the core menu item "Zarvo Basic" that opens it.
#pragma once

#include "zv/IZvPlugin.h"

namespace zv {
class IZarvo;
} // namespace zv

namespace PluginTutorlens {

class MainWindow;

class Tutorlens : public zv::IZvPlugin
{
public:
    int initialize(zv::IZarvo* core) override;
    int onStart() override;
    int onClose() override;
    const char* name() const override { return "tutorlens"; }
    const char* description() const override { return "Plugin that control devices and measurement for education"; }
    zv::IObject* privateInterface() override { return nullptr; }
    virtual ~Tutorlens();
    virtual void createView();

    bool isEduDeviceConnected() const;
    static void createViewWrapper(unsigned long long user);
    static void destroyViewWrapper(unsigned long long user);
    // GUI thread: the window's exit and its deletion.
    void destroyView();
    static void onMenuItemWindow(unsigned long long user);
    void onMenuWindow();

    zv::IZarvo* mCore = nullptr;
    MainWindow* mMainWindow = nullptr;
    bool mIsMainUi = false;
};

} // namespace PluginTutorlens
