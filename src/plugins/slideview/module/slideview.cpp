/*
 * Ties the viewer to the core through one static plug-in object. zvGetPlugin() hands that object
 * out, initialize() keeps the core pointer and registers the menu item with the object's address
 * as its argument, and onMenuCalled() turns the argument back into the object to run execute().
 * onClose() ends the window made there.
 */
#include "slideview.h"

#include "mainwindow.h"

#include "corelog.h"

namespace Slideview {

namespace {
Slideview gPlugin;
}

namespace {
void toCoreLog(uint32_t flags, const char* text)
{
    // Messages can arrive while no core is set. The text goes through "%s" so that percent signs
    // in it are not read as a format.
    if (gPlugin.core)
        gPlugin.core->logMsg("slideview", flags, "%s", text);
}
} // namespace

int Slideview::initialize(zv::IZarvo* zarvo)
{
    core = zarvo;
    slideviewlog::setSink(&toCoreLog);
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

extern "C" __attribute__((visibility("default"))) zv::IZvPlugin* zvGetPlugin()
{
    return &Slideview::gPlugin;
}
