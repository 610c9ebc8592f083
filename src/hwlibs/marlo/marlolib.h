// The hardware library of the network Medipix3 readouts: one device per board that the
// [Boards] section of "marlo.ini" (in the application-data folder) lists and that answers.
// No entry, no device and no network traffic. The library's log "marlo.log" (in the logs
// folder) names every entry it skipped, every board that did not answer and what it found.
//
// A watch thread removes a device whose board closed its connections (switched off,
// unplugged): the core is told (library event 2), then the device is closed and destroyed.
// "Refresh Devices" does the same and adds the listed boards that answer now.
//
// Threads: the core calls open, deviceList, refreshDevices and close one at a time; the watch
// thread runs beside them. The device list is guarded by devicesLock.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "ahwlib.h"
#include "boardlist.h"
#include "filelog.h"

namespace HwMarlo {

class BrnDev;

class MarloLib : public AHwLib {
public:
    ~MarloLib() override;

    // Reads the board list, tries the boards side by side and initialises those that
    // answered. 0.
    int open(zv::IZarvo* core) override;
    // Stops the watch thread, then closes and destroys every device. 0; harmless twice.
    int close() override;
    int deviceList(zv::IPtrList<zv::IHwDev*>* list) override;
    // Removes the devices whose boards went, then adds the listed boards that are not yet
    // devices and answer now, each reported to the core. 0.
    int refreshDevices() override;

    // Bounds of a board's first contact: all host lookups together, and the connection and
    // first reply of up to 128 boards together.
    double resolveSeconds = 2.0;
    double answerSeconds = 1.0;

private:
    void watchBody();
    // Joined, not detached: the core unloads the library right after close, and a thread
    // still on its way out of the library's code would run in unmapped memory.
    void startWatch();
    void stopWatch();
    // Boards of the list that are not devices yet, initialised; announce raises library
    // event 1 for each.
    void addBoards(bool announce);
    void removeLostDevices();
    void logLine(LogLevel level, const std::string& text);

    std::string iniPath;
    FileLog* log = nullptr;
    std::mutex logLock;
    std::mutex devicesLock;
    // Only the thread that changes the device list (open, refresh, the watch) at a time.
    std::mutex changeLock;
    std::thread watcher;
    std::mutex watchLock;
    std::condition_variable watchWake;
    bool watchStop = false;
};

} // namespace HwMarlo
