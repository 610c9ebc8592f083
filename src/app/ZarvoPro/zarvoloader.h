// Loading the core library on the loader thread and the callback through which the core
// ends the program.
#pragma once

#include <atomic>

namespace zv {
class IZarvo;
}

namespace ZarvoPro {

class GUI;

// The one loader of the process (zarvoLoader), constructed before main runs. Its destructor
// deletes the GUI services object.
class ZarvoLoader {
public:
    ZarvoLoader() = default;
    virtual ~ZarvoLoader();

    // Why the last load failed (a static text); "" until a failure.
    std::atomic<const char*> errorText{""};
    // The program's arguments as the Qt application left them.
    int argc = 0;
    char** argv = nullptr;
    // The core's zvExit, null until resolved and again after a failed load.
    std::atomic<int (*)(int)> zvExit{nullptr};
    // The core's zvCloseDevices (the devices' part of the exit, on any thread), null when the
    // core has none.
    std::atomic<int (*)()> zvCloseDevices{nullptr};
    // The core's zvRunLeftInside, null when the core has none.
    std::atomic<bool (*)()> zvRunLeftInside{nullptr};
    // The core's zvCloseLog, null when the core has none.
    std::atomic<void (*)()> zvCloseLog{nullptr};
    // The core's zvIsRunning, null when the core has none.
    std::atomic<bool (*)()> zvIsRunning{nullptr};
};

extern ZarvoLoader zarvoLoader;
// The core object once the core library is loaded.
extern std::atomic<zv::IZarvo*> zarvo;
// The GUI services object of the program.
extern GUI* gui;
// Set on the GUI thread when the event loop has returned.
extern std::atomic<bool> exiting;

// Loads the core library at path with lazy binding, hands it the GUI services and the exit
// callback and starts it on the calling thread. 0 when the core runs; 1 when the library
// cannot be opened or lacks an entry point; else zvInitialize's code. A started core stays
// loaded for the life of the process, and so does one whose start failed: its plug-ins and
// threads may still point into it.
int loadCoreLibrary(const char* path);

// The loader thread: loads "./zvcore.so"; on failure shows the reason in a critical box
// "Zarvo" and, once the user closed it, ends the event loop with 1. Signals loaderDone()
// when it ends.
void coreLoaderThread(void* unused);

// Blocks until the loader thread has ended (at once when it was never started).
void waitForLoader();
// Mark the loader thread as started (before the thread is created) and as ended (its last
// step, or when it could not be created).
void loaderStarting();
void loaderEnded();

// GUI thread: the devices' part of the core's exit (zvCloseDevices), once, on a thread of its
// own, while a local event loop keeps the windows drawing (user input waits); it returns when
// the close has ended, whose own bound is a few seconds. Without the core's entry point, or on
// another thread, nothing is done here and the exit closes the devices itself.
void closeDevicesOffGuiThread();

// The core's exit callback: hides the tray icon and, unless the event loop has already
// returned, ends it with 0. Any thread.
void onCoreExit();
// GUI thread: the road of SIGINT, SIGTERM and SIGHUP: the core's exit as at Quit, or, asked a
// second time or without a running core, the end of the event loop.
void requestExit();
// Any thread; once early and again when the core is loaded: an exit() called on the GUI
// thread while the event loop runs (the display plug-in's, when the display goes away) runs
// the core's shutdown first and then ends the process (with 0 when the display's connection
// broke) before the static destructors run.
void installExitHook();

} // namespace ZarvoPro
