#include "zarvoloader.h"

#include <dlfcn.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "gui.h"
#include "startup.h"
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
        zarvoLoader.errorText = result == ZV_ERR_INI_NOT_FOUND ? "Cannot initialize zvcore library, zarvo.ini not found"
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
    if (loadCoreLibrary("./zvcore.so") != 0 && gui) {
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

} // namespace ZarvoPro
