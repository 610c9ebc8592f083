/*
 * Ties the plug-in to the core: initialize loads one ChipOffsets and hands it to both the window
 * and the filter, so an offset set in the window reaches the filter. The window is reached through
 * the menu entry or the filter's callback, and both call createView first in case it does not
 * exist yet. onClose deletes the window but leaves the offsets and the filter in place.
 */
#include "quorlin.h"

#include <QApplication>
#include <QThread>

#include "mainwindow.h"
#include "qrlfilter.h"
#include "zv/IDataFilter.h"
#include "zv/IGUI.h"
#include "zv/IZarvo.h"

namespace PluginQuorlin {

const char* const Quorlin::PLUGIN_NAME = "quorlin";
const char* const Quorlin::PLUGIN_DESC = "Processing Data from Elvask 2x2";

Quorlin quorlin;

namespace {

// Also false when there is no application object, so createView makes no window in a process
// without one.
bool onGuiThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void deleteWindow(unsigned long long user) { delete reinterpret_cast<MainWindow*>(user); }

} // namespace

int Quorlin::initialize(zv::IZarvo* core)
{
    mCore = core;
    mOffsets = std::make_shared<ChipOffsets>();
    // Without a window (no GUI services) the filter works with the stored offsets.
    mOffsets->load(core);
    if (!core)
        return 0;
    core->addMenuItem(PLUGIN_NAME, "Elvask 2x2 Data", "", 0, 0, &Quorlin::onMenuItem,
                      reinterpret_cast<unsigned long long>(this), nullptr);
    zv::IGUI* gui = core->gui();
    if (gui)
        gui->runInGuiThread(&Quorlin::createViewWrapper, reinterpret_cast<unsigned long long>(this), true);
    // Stays empty without GUI services, which makes the filter's showConfigGUI return at once.
    QrlFilter::ShowWindow show;
    if (gui)
        show = [this](zv::IMpxFrame* frame) { showWindow(frame); };
    mFilter = new QrlFilter(core, mOffsets, show);
    if (zv::IDataFilterMgr* mgr = core->filterMgr()) {
        if (mgr->addFilter(mFilter) != 0) {
            mFilter->destroy();
            mFilter = nullptr;
        }
    } else {
        mFilter->destroy();
        mFilter = nullptr;
    }
    return 0;
}

void Quorlin::createViewWrapper(unsigned long long user) { reinterpret_cast<Quorlin*>(user)->createView(); }

// Does nothing when the window exists or the caller is on another thread, so callers check mWindow
// afterwards.
void Quorlin::createView()
{
    // Widgets need the application object, and belong to its thread.
    if (!mWindow && onGuiThread())
        mWindow = new MainWindow(mCore, mOffsets);
}

void Quorlin::onMenuItem(unsigned long long user)
{
    auto* self = reinterpret_cast<Quorlin*>(user);
    self->createView();
    if (self->mWindow) {
        self->mWindow->show();
        self->mWindow->raise();
    }
}

void Quorlin::showWindow(zv::IMpxFrame* frame)
{
    createView();
    if (!mWindow)
        return;
    mWindow->setFrame(frame);
    mWindow->show();
    mWindow->raise();
}

int Quorlin::onStart() { return 0; }

int Quorlin::onClose()
{
    MainWindow* window = mWindow;
    // Cleared before the deletion, so that mWindow does not point to a window being destroyed.
    mWindow = nullptr;
    if (!window)
        return 0;
    zv::IGUI* gui = mCore ? mCore->gui() : nullptr;
    // The window's destructor stops a running conversion and saves the offsets; it touches
    // widgets, so from another thread the deletion is handed to the GUI thread if there is a
    // service for that.
    if (onGuiThread() || !gui)
        delete window;
    else
        gui->runInGuiThread(&deleteWindow, reinterpret_cast<unsigned long long>(window), true);
    return 0;
}

const char* Quorlin::name() const { return PLUGIN_NAME; }
const char* Quorlin::description() const { return PLUGIN_DESC; }
zv::IObject* Quorlin::privateInterface() { return nullptr; }

} // namespace PluginQuorlin
