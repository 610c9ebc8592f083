#include "slideview.h"

#include "mainwindow.h"

#include <cstdarg>
#include <string>

namespace Slideview {

namespace {
Slideview gPlugin;
}

int Slideview::initialize(zv::IZarvo* zarvo)
{
    core = zarvo;
    if (core)
        core->addMenuItem("slideview", "Frame Viewer", "", 0, 0, &Slideview::onMenuCalled,
                          (unsigned long long)reinterpret_cast<uintptr_t>(this), nullptr);
    return 0;
}

int Slideview::onStart()
{
    return 0;
}

int Slideview::onClose()
{
    if (mainWindow) {
        mainWindow->close();
        delete mainWindow;
        mainWindow = nullptr;
    }
    return 0;
}

const char* Slideview::name() const
{
    return "slideview";
}

const char* Slideview::description() const
{
    return "Frame Viewer";
}

zv::IObject* Slideview::privateInterface()
{
    return nullptr;
}

Slideview::~Slideview() = default;

void Slideview::execute()
{
    if (!mainWindow)
        mainWindow = new MainWindow(core, nullptr);
    if (!mainWindow->isVisible()) {
        mainWindow->show();
    } else {
        mainWindow->activateWindow();
        mainWindow->raise();
    }
}

void Slideview::onMenuCalled(unsigned long long argument)
{
    if (auto* plugin = reinterpret_cast<Slideview*>(uintptr_t(argument)))
        plugin->execute();
}

} // namespace Slideview

// The core's cluster-log reader is compiled into this module; its messages go to the core's
// log through the plug-in's core object.
namespace zv {
int zvLogMsgV(uint32_t flags, const char* format, va_list args)
{
    if (!format)
        return 0;
    va_list copy;
    va_copy(copy, args);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    std::string text;
    if (n >= 0 && size_t(n) < sizeof small) {
        text = small;
    } else if (n > 0) {
        text.resize(size_t(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(size_t(n));
    }
    if (Slideview::gPlugin.core)
        Slideview::gPlugin.core->logMsg("slideview", flags, "%s", text.c_str());
    return 0;
}
} // namespace zv

extern "C" __attribute__((visibility("default"))) zv::IZvPlugin* zvGetPlugin()
{
    return &Slideview::gPlugin;
}
