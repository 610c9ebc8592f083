// The pieces every plug-in test host repeats when it starts a core in its own process: a
// temporary test folder that is also HOME, the "zarvo.ini" written there, the core started
// from it and ended, and the waits that keep the GUI thread's events running. Header-only,
// so that each host's test programs and screenshot programs take it without a library of
// its own; it needs the core (zvcore.h) and Qt Core, not the GUI services object.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zv/IDev.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"
#include "zvcore.h"

namespace corehost {

// What the core of a test finds in its "zarvo.ini".
struct CoreIni {
    // The file device, and the value of the "Hwlibs" key.
    bool fileDevice = true;
    std::string hwlibs;
    // The value of the "Plugins" key; null: the section without the key.
    const char* plugins = nullptr;
    // The pixel devices' section that keeps their configurations unread and unwritten.
    bool devMpx = true;
    // The core starts on a thread of its own while the GUI thread handles events, as in the
    // program: plug-ins whose windows take the new devices on the GUI thread wait for it.
    bool startOffGuiThread = false;
};

// A fresh folder made from a mkdtemp pattern ("/tmp/name_XXXXXX"); "" when it cannot be made.
inline std::string makeTempDir(const char* pattern)
{
    std::string name = pattern;
    if (!mkdtemp(name.data()))
        return "";
    return name;
}

// dir/home made and used as HOME (with xdg also as XDG_CONFIG_HOME), so that what the
// program remembers lands in the test folder.
inline void useHomeBelow(const std::string& dir, bool xdg = true)
{
    const std::string home = dir + "/home";
    std::filesystem::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    if (xdg)
        setenv("XDG_CONFIG_HOME", home.c_str(), 1);
}

// A fresh test folder from the pattern with HOME below it (see useHomeBelow); "" when it
// cannot be made.
inline std::string makeTestDir(const char* pattern, bool xdg = true)
{
    std::string dir = makeTempDir(pattern);
    if (!dir.empty())
        useHomeBelow(dir, xdg);
    return dir;
}

inline void writeIni(const std::string& dir, const CoreIni& c)
{
    std::ofstream ini(dir + "/zarvo.ini");
    ini << "[Settings]\nLogRotateCount = 0\nLogStackTrace = false\nFileDevice = "
        << (c.fileDevice ? "true" : "false") << "\n"
        << "FileDeviceWhenNoDevs = false\nAppDataDir = " << dir << "\nConfigsDir = " << dir
        << "/configs\nLogsDir = " << dir << "/logs\n[Hwlibs]\nHwlibs = " << c.hwlibs << "\n[Plugins]\n";
    if (c.plugins)
        ini << "Plugins = " << c.plugins << "\n";
    if (c.devMpx)
        ini << "[DevMpx]\nReadCfgOnInit = false\nWriteCfgOnClose = false\n";
}

// Starts the core in dir: its "configs" and "logs" made, dir the working directory (where
// the file device keeps its own files), "zarvo.ini" written, beforeStart run (a host hands
// its GUI services object over there) and the core initialized as program with that ini.
// *core is the started core; "" or a note of what failed.
inline std::string startCore(const std::string& dir, const std::string& program, const CoreIni& ini,
                             zv::IZarvo** core, const std::function<void()>& beforeStart = {})
{
    std::filesystem::create_directories(dir + "/configs");
    std::filesystem::create_directories(dir + "/logs");
    if (chdir(dir.c_str()) != 0)
        return "cannot enter " + dir;
    writeIni(dir, ini);
    if (beforeStart)
        beforeStart();
    std::string name = program, option = "-i", path = dir + "/zarvo.ini";
    char* argv[] = {name.data(), option.data(), path.data(), nullptr};
    if (ini.startOffGuiThread) {
        std::atomic<int> started{1};
        std::atomic<bool> done{false};
        std::thread loader([&] {
            started = zvInitialize(3, argv);
            done = true;
        });
        QElapsedTimer clock;
        clock.start();
        while (!done && clock.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (!done) {
            loader.detach();
            return "core start did not end";
        }
        loader.join();
        if (started.load())
            return "core start " + std::to_string(started.load());
    } else if (int started = zvInitialize(3, argv)) {
        return "core start " + std::to_string(started);
    }
    *core = zvGetZarvo();
    return *core ? "" : "no core object";
}

// Ends the core (plug-ins closed and, unless keep, unloaded with the managers) on the calling
// thread; *core is null after, also while the core ends.
inline void exitCore(zv::IZarvo** core, int keep = 0)
{
    zv::IZarvo* running = *core;
    *core = nullptr;
    if (running)
        zvExit(keep);
}

inline void removeDir(const std::string& dir)
{
    std::error_code ignored;
    if (!dir.empty())
        std::filesystem::remove_all(dir, ignored);
}

// Every device of the core, in its order (none without a core).
inline std::vector<zv::IDev*> devices(zv::IZarvo* core)
{
    if (!core)
        return {};
    zv::PtrList<zv::IDev*> list;
    core->deviceList(&list);
    return list.vect();
}

// The first device of the core with that device type, or null.
inline zv::IDev* deviceOfType(zv::IZarvo* core, int type)
{
    for (zv::IDev* device : devices(core))
        if (device->deviceType() == type)
            return device;
    return nullptr;
}

// Runs the GUI thread's events until pred holds or timeoutMs pass; pred's last answer.
inline bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Runs the GUI thread's events for ms milliseconds.
inline void spin(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Runs fn on a thread of its own while the GUI thread keeps handling events (bounded), with
// meanwhile (when given) on the GUI thread right after the start; false when it did not end
// in time (the thread is then left to end on its own). Once it ended, the events it posted to
// the GUI thread have run.
inline bool offGuiThread(const std::function<void()>& fn, int timeoutMs = 10000,
                         const std::function<void()>& meanwhile = {})
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread worker([fn, done] {
        fn();
        *done = true;
    });
    if (meanwhile)
        meanwhile();
    const bool ended = waitUntil([&] { return done->load(); }, timeoutMs);
    if (ended) {
        worker.join();
        // What fn handed to this thread by queued calls (a window's view of a device that
        // came, say) is in before the caller goes on: the wait above may have seen the end
        // before it ran the events posted last.
        QCoreApplication::sendPostedEvents();
    } else {
        worker.detach();
    }
    return ended;
}

} // namespace corehost
