// The particle-viewer plug-in: once loaded it opens the viewer window on the first
// Medipix2-class device. One static object of the library, returned by zvGetPlugin.
#pragma once

#include <QPointer>

#include "mainwindow.h"
#include "zv/IZvPlugin.h"

namespace PluginClickmeter {

class Clickmeter : public zv::IZvPlugin
{
public:
    int initialize(zv::IZarvo* core) override;
    int onStart() override { return 0; }
    // Ends the window through deleteLater, flushed at once on the GUI thread so that it is
    // gone before the library may be unloaded.
    int onClose() override;
    const char* name() const override { return "clickmeter"; }
    const char* description() const override
    {
        return "Plugin that shows image from the detectors and make sounds like geiger counter";
    }
    zv::IObject* privateInterface() override { return nullptr; }

    MainWindow* window() const { return mWindow.data(); }

private:
    static void createViewWrapper(unsigned long long user);
    static void destroyViewWrapper(unsigned long long user);

    zv::IZarvo* mCore = nullptr;
    QPointer<MainWindow> mWindow;
};

} // namespace PluginClickmeter
