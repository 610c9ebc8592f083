#include "zarvoloader.h"

#include <dlfcn.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "gui.h"
#include "startup.h"
#include "windowend.h"
#include "zv/IGUI.h"
#include "zv/IZarvo.h"

namespace ZarvoPro {

ZarvoLoader zarvoLoader;
std::atomic<zv::IZarvo*> zarvo{nullptr};
GUI* gui = nullptr;
std::atomic<bool> exiting{false};

namespace {

constexpr int ZV_ERR_INI_NOT_FOUND = -1042;

std::mutex gLoaderLock;
std::condition_variable gLoaderEnded;
bool gLoaderRunning = false;

// On the GUI thread: a failed start ends the event loop with 1.
void quitWithFailure(unsigned long long)
{
    QCoreApplication::exit(1);
}

// The close of the devices ran (or is running) once already.
std::atomic<bool> gDevicesClosing{false};
// The shutdown runs inside a library's exit() call (the display went away): no event may be
// processed any more, and the loops below never return.
std::atomic<bool> gEndingInExit{false};
// The shutdown inside exit() may run (the core and its plug-ins are loaded).
std::atomic<bool> gHookInstalled{false};
// An interrupt asked the core's exit already.
bool gInterruptAsked = false;
// How long the local loop waits for a close that should end within its own bound of a few
// seconds; a close still running then is left to its thread and the exit goes on.
constexpr int DEVICES_CLOSE_CAP_MS = 30000;

// The core's "Exit" event, first step of its exit on the thread that runs it: on the GUI
// thread the devices are closed off it first, so that the windows keep drawing.
void onCoreExitEvent(long, long)
{
    closeDevicesOffGuiThread();
}

} // namespace

ZarvoLoader::~ZarvoLoader()
{
    delete gui;
    gui = nullptr;
}

int loadCoreLibrary(const char* path)
{
    void* handle = dlopen(path, RTLD_LAZY);
    if (!handle) {
        const char* reason = dlerror();
        fprintf(stderr, "Cannot load library \"%s\": %s\n", path, reason ? reason : "");
        zarvoLoader.errorText = "zvcore library not found !";
        return 1;
    }
    auto initialize = reinterpret_cast<int (*)(int, char**)>(dlsym(handle, "zvInitialize"));
    zarvoLoader.zvExit = reinterpret_cast<int (*)(int)>(dlsym(handle, "zvExit"));
    zarvoLoader.zvCloseDevices = reinterpret_cast<int (*)()>(dlsym(handle, "zvCloseDevices"));
    zarvoLoader.zvRunLeftInside = reinterpret_cast<bool (*)()>(dlsym(handle, "zvRunLeftInside"));
    zarvoLoader.zvCloseLog = reinterpret_cast<void (*)()>(dlsym(handle, "zvCloseLog"));
    zarvoLoader.zvIsRunning = reinterpret_cast<bool (*)()>(dlsym(handle, "zvIsRunning"));
    auto getZarvo = reinterpret_cast<zv::IZarvo* (*)()>(dlsym(handle, "zvGetZarvo"));
    auto registerExitCallback = reinterpret_cast<void (*)(void (*)())>(dlsym(handle, "zvRegisterExitCallback"));
    auto setGui = reinterpret_cast<void (*)(zv::IGUI*)>(dlsym(handle, "zvSetGui"));
    if (!initialize || !getZarvo || !registerExitCallback || !setGui) {
        zarvoLoader.errorText = "ZvCore library is corrupted";
        zarvoLoader.zvExit = nullptr;
        zarvoLoader.zvCloseDevices = nullptr;
        dlclose(handle);
        return 1;
    }

    zv::IZarvo* core = getZarvo();
    zarvo = core;
    if (core)
        prepareCrashLog(core->logsDir());
    setGui(gui ? static_cast<zv::IGUI*>(gui) : nullptr);
    registerExitCallback(&onCoreExit);
    const int result = initialize(zarvoLoader.argc, zarvoLoader.argv);
    // Registered once the core's events exist; an exit that already ran or fails to fire it
    // closes the devices itself.
    if (result == 0 && core && zarvoLoader.zvCloseDevices.load())
        core->registerEvent(ZV_EVENT_EXIT, &onCoreExitEvent, 0);
    if (result != 0) {
        // The core's own reason where it gives one (a configuration in use by another process),
        // kept for the message box after the loader returns.
        static std::string told;
        auto startError = reinterpret_cast<const char* (*)()>(dlsym(handle, "zvStartError"));
        const char* text = startError ? startError() : nullptr;
        told = text && *text ? std::string("Cannot initialize zvcore library: ") + text : std::string();
        zarvoLoader.errorText = !told.empty()                     ? told.c_str()
                                : result == ZV_ERR_INI_NOT_FOUND ? "Cannot initialize zvcore library, zarvo.ini not found"
                                                                  : "Cannot initialize zvcore library";
        zarvoLoader.zvExit = nullptr;
        return result;
    }
    // The settings may have moved the logs.
    if (core)
        prepareCrashLog(core->logsDir());
    return 0;
}

void loaderStarting()
{
    std::lock_guard<std::mutex> hold(gLoaderLock);
    gLoaderRunning = true;
}

void loaderEnded()
{
    {
        std::lock_guard<std::mutex> hold(gLoaderLock);
        gLoaderRunning = false;
    }
    gLoaderEnded.notify_all();
}

void waitForLoader()
{
    std::unique_lock<std::mutex> hold(gLoaderLock);
    gLoaderEnded.wait(hold, [] { return !gLoaderRunning; });
}

void coreLoaderThread(void*)
{
    const int loaded = loadCoreLibrary("./zvcore.so");
    // After the core and its plug-ins were loaded, so that the hook runs before their static
    // destructors.
    if (loaded == 0)
        installExitHook();
    if (loaded != 0 && gui) {
        gui->showMessageBox("Zarvo", zarvoLoader.errorText.load(), ZV_MSGBOX_ICON_CRITICAL);
        // Posted to the GUI services' own receiver, which outlives the event loop; skipped
        // when the program is already exiting.
        gui->runInGuiThread(&quitWithFailure, 0, false);
    }
    loaderEnded();
}

void closeDevicesOffGuiThread()
{
    int (*closeDevices)() = zarvoLoader.zvCloseDevices.load();
    QCoreApplication* app = QCoreApplication::instance();
    if (!closeDevices || !app || QThread::currentThread() != app->thread())
        return;
    // A core that has ended (an exit on another thread) has no devices left to close.
    bool (*running)() = zarvoLoader.zvIsRunning.load();
    if (running && !running())
        return;
    if (gDevicesClosing.exchange(true))
        return;
    // Inside exit() a local loop would hand the broken display's events to Qt again, which
    // calls exit() once more: the close runs on this thread, within its own bound.
    if (gEndingInExit.load()) {
        closeDevices();
        return;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread closing([closeDevices, done] {
        closeDevices();
        *done = true;
    });
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done->load())
            loop.quit();
    });
    poll.start(10);
    QTimer::singleShot(DEVICES_CLOSE_CAP_MS, &loop, &QEventLoop::quit);
    if (!done->load())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (done->load()) {
        closing.join();
    } else {
        fprintf(stderr, "The devices' close did not end within %d ms; the exit goes on without it.\n",
                DEVICES_CLOSE_CAP_MS);
        closing.detach();
    }
}

void onCoreExit()
{
    if (gui)
        gui->finalize();
    if (exiting.load())
        return;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

void requestExit()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    zv::IZarvo* core = zarvo.load();
    bool (*running)() = zarvoLoader.zvIsRunning.load();
    // The core's exit, as the menu's Quit runs it: the loops that the windows turn are asked
    // to end and have returned before the plug-ins close and save, and the core then ends the
    // loop. A second request while that exit waits, or one without a running core (its start
    // still under way, or failed), ends the loop at once; the core's exit runs after it.
    if (core && running && running() && !gInterruptAsked) {
        gInterruptAsked = true;
        core->exitZarvo();
        return;
    }
    QCoreApplication::quit();
}

namespace {

// Whether the connection of the X display plug-in has broken (the server died, the session
// ended). The client library is asked by name: the program does not link it.
bool displayConnectionBroken()
{
#if QT_CONFIG(xcb)
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return false;
    void* library = dlopen("libxcb.so.1", RTLD_LAZY | RTLD_NOLOAD);
    auto hasError = library ? reinterpret_cast<int (*)(xcb_connection_t*)>(dlsym(library, "xcb_connection_has_error"))
                            : nullptr;
    const bool broken = hasError && hasError(connection) != 0;
    if (library)
        dlclose(library);
    return broken;
#else
    return false;
#endif
}

// The program's shutdown when a library ends the process with exit() on the GUI thread while
// the program's loop still runs: no end of the program's own. Qt's display plug-in calls it
// when the display goes away, from whichever loop was running. The shutdown runs as at Quit
// (the devices closed, every window's settings and the device configuration saved, the
// plug-ins closed, the log closed), without processing another event; then the process ends
// before the static destructors, which would free what windows still below on this stack use.
// Reached from exit() itself, before it has destroyed anything (see exit below), and else
// from the hook that exit() runs. Returns only when the call is not such an end.
void endInsideExit(int status)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || !gHookInstalled.load() || exiting.load() || QThread::currentThread() != app->thread())
        return;
    exiting = true;
    gEndingInExit = true;
    // Seen by the plug-ins' close: no window may be freed under the loops below, and no event
    // processed.
    zvwin::markEndingInExit();
    const bool displayLost = displayConnectionBroken();
    fprintf(stderr, "%s: the program runs its shutdown and ends.\n",
            displayLost ? "The connection to the display broke" : "A library ended the program");
    zv::IZarvo* core = zarvo.load();
    bool (*running)() = zarvoLoader.zvIsRunning.load();
    // The loops below never return; asked, a save notes where it stopped should it look, and
    // what one had staged is delivered as on the roads where it returns.
    zvwin::askTurnedLoopsToEnd();
    zvwin::runTurnedLoopsAtExit();
    if (core && running && running()) {
        core->logMsg("exit", 0, "%s: the program runs its shutdown from within its running loops.",
                     displayLost ? "The display went away" : "A library called exit()");
        for (QObject* loop : zvwin::turnedLoops()) {
            const QString progress = loop->property(zvwin::TurnedLoop::progressName()).toString();
            if (!progress.isEmpty())
                core->logMsg("exit", 0, "Stopped by the end of the program: %s", progress.toUtf8().constData());
        }
    }
    zvwin::releaseLoopWindows();
    // Calls of other threads that wait for this one now get their cancel answers.
    if (gui)
        gui->setExiting();
    if (int (*coreExit)(int) = zarvoLoader.zvExit.load(); coreExit && running && running()) {
        // The managers stay (the windows below still use them); the log is closed.
        coreExit(1);
        if (void (*closeLog)() = zarvoLoader.zvCloseLog.load())
            closeLog();
    }
    std::fflush(nullptr);
    std::_Exit(displayLost ? 0 : status);
}

// Runs in exit() before the static destructors that were registered before it: an exit()
// call that did not come through the definition below (a library bound to its own).
void onExitCalled(int status, void*)
{
    endInsideExit(status);
}

} // namespace

void installExitHook()
{
    // Each call registers once more: the hook runs at the last registration first, and only
    // its first run does anything.
    on_exit(&onExitCalled, nullptr);
    gHookInstalled = true;
}

} // namespace ZarvoPro

// exit() of every library of the program binds here first (the program's own definition comes
// before the C library's): a library's end of the process on the GUI thread runs the program's
// shutdown while every static object still stands. exit() first destroys the function-local
// statics built since the hook was registered (those of a plug-in's first Start among them),
// which the shutdown needs. Any other call goes on to the C library's exit().
extern "C" void exit(int status) noexcept
{
    ZarvoPro::endInsideExit(status);
    using Real = void (*)(int);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "exit"));
    real(status);
    __builtin_unreachable();
}
