// The frame viewer's plug-in object: adds the core menu item "Frame Viewer", which opens the
// one viewer window (made on first use, kept until the core closes).
#pragma once

#include "zv/IZarvo.h"
#include "zv/IZvPlugin.h"

#include <cstdint>

namespace Slideview {

class MainWindow;

class Slideview : public zv::IZvPlugin
{
public:
    int initialize(zv::IZarvo* core) override;
    int onStart() override;
    int onClose() override;
    const char* name() const override;
    const char* description() const override;
    zv::IObject* privateInterface() override;
    virtual ~Slideview();

    void execute();
    static void onMenuCalled(unsigned long long argument);

    zv::IZarvo* core = nullptr;
    MainWindow* mainWindow = nullptr;
};

} // namespace Slideview
