/*
 * Keeps the device list in step with the boards that marlo.ini lists and that answer. open and
 * refreshDevices add devices through addBoards; refreshDevices and the watch thread drop them
 * through removeLostDevices. Each such pass holds changeLock from start to end and takes
 * devicesLock inside it just to read or alter the list, so the order is changeLock first, then
 * devicesLock.
 */
#include "marlolib.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "boardprobe.h"
#include "brndev.h"
#include "strutils.h"
#include "zv/IZarvo.h"

namespace HwMarlo {

namespace {

constexpr uint32_t kWatchMs = 200;

} // namespace

MarloLib::~MarloLib()
{
    // close runs first because the watch thread may write to the log until it has been joined.
    close();
    delete log;
}

void MarloLib::logLine(LogLevel level, const std::string& text)
{
    std::lock_guard<std::mutex> hold(logLock);
    if (log)
        log->log(0, level, text);
}

int MarloLib::open(zv::IZarvo* zarvo)
{
    close();
    AHwLib::open(zarvo);
    const std::string appData = core && core->appDataDir() ? core->appDataDir() : ".";
    const std::string logsDir = core && core->logsDir() ? core->logsDir() : ".";
    iniPath = appData + "/marlo.ini";
    {
        std::lock_guard<std::mutex> hold(logLock);
        delete log;
        log = new FileLog(logsDir + "/marlo.log", true, false, false, true);
        log->logLevel = LL_MSG;
    }
    addBoards(false);
    startWatch();
    return 0;
}

int MarloLib::close()
{
    // The watch thread is joined before changeLock is taken: removeLostDevices needs that lock, so
    // joining while holding it would deadlock.
    stopWatch();
    std::lock_guard<std::mutex> change(changeLock);
    std::lock_guard<std::mutex> hold(devicesLock);
    return AHwLib::close();
}

int MarloLib::deviceList(zv::IPtrList<zv::IHwDev*>* list)
{
    std::lock_guard<std::mutex> hold(devicesLock);
    return AHwLib::deviceList(list);
}

int MarloLib::refreshDevices()
{
    // Removal comes first because addBoards skips a serial number that is still in devices; a
    // board that dropped out and answers again can thus be replaced within one refresh.
    removeLostDevices();
    addBoards(true);
    return 0;
}

void MarloLib::addBoards(bool announce)
{
    std::lock_guard<std::mutex> change(changeLock);
    logLine(LL_MSG, "Listing boards of " + iniPath + " ...");
    const BoardList list = readBoardList(iniPath);
    for (const std::string& problem : list.problems)
        logLine(LL_ERR, "marlo.ini " + problem + " (entry skipped)");

    // Boards that already are devices are not touched again.
    std::vector<BoardEntry> wanted;
    std::vector<ProbeTarget> targets;
    {
        // devicesLock covers just this comparison, so deviceList need not wait while boards are
        // probed and initialised.
        std::lock_guard<std::mutex> hold(devicesLock);
        for (const BoardEntry& e : list.boards) {
            bool known = false;
            for (zv::IHwDev* d : devices) {
                zv::_DevInfo info{};
                d->devInfo(&info);
                known = known || info.serial == e.serial;
            }
            if (known)
                continue;
            wanted.push_back(e);
            targets.push_back({e.address, uint16_t(e.commandPort)});
        }
    }
    // results[i] must belong to wanted[i], which is why wanted and targets are filled in step
    // above.
    const std::vector<ProbeResult> results =
        targets.empty() ? std::vector<ProbeResult>{} : probeBoards(targets, resolveSeconds, answerSeconds);

    const std::string logsDir = core && core->logsDir() ? core->logsDir() : ".";
    std::vector<BrnDev*> added;
    for (size_t i = 0; i < wanted.size(); ++i) {
        const BoardEntry& e = wanted[i];
        const ProbeResult& r = results[i];
        if (!r.answered) {
            logLine(LL_ERR, str::format("%s: no answer (line %d, command port %u: %s)", e.address.c_str(), e.line,
                                        e.commandPort, r.failure.c_str()));
            continue;
        }
        MarloDevInfo board;
        board.address = r.address;
        auto* dev = new BrnDev(r.address, e.commandPort, e.dataPort, e.name, e.serial, logsDir, "", core, board,
                               e.hwType);
        dev->setControlPort(e.controlPort);
        const int rc = dev->initDevice();
        if (rc != 0) {
            const char* text = dev->lastError();
            logLine(LL_ERR, str::format("%s: the board answered, but its initialisation failed (rc=%d: %s; see "
                                        "marlompx3_%03u.log)",
                                        e.address.c_str(), rc, text ? text : "", e.serial));
            dev->destroy();
            continue;
        }
        added.push_back(dev);
    }
    logLine(LL_MSG, str::format("Found %d devices:", int(added.size())));
    for (BrnDev* dev : added) {
        zv::_DevInfo info{};
        dev->devInfo(&info);
        logLine(LL_MSG, str::format("   Device (name=%s, serial=%03u, address=%s, type=%u)", dev->deviceName(),
                                    info.serial, dev->boardAddress().c_str(), unsigned(info.type)));
        {
            // The lock is released before the event, so a handler that calls deviceList in this
            // thread can take it; std::mutex is not recursive.
            std::lock_guard<std::mutex> hold(devicesLock);
            devices.push_back(dev);
        }
        if (announce)
            raiseLibEvent(ZV_HWLIBEVT_DEVICE_CONNECTED, dev);
    }
}

void MarloLib::removeLostDevices()
{
    std::lock_guard<std::mutex> change(changeLock);
    std::vector<BrnDev*> lost;
    {
        std::lock_guard<std::mutex> hold(devicesLock);
        for (zv::IHwDev* d : devices) {
            auto* dev = static_cast<BrnDev*>(d);
            // Its acquisition reports the failure first; the device goes once that has ended.
            if (dev->boardLost() && !dev->acquisitionThreadActive())
                lost.push_back(dev);
        }
    }
    for (BrnDev* dev : lost) {
        zv::_DevInfo info{};
        dev->devInfo(&info);
        logLine(LL_ERR, str::format("%s: the board closed its connection; device %s %u removed",
                                    dev->boardAddress().c_str(), info.name ? info.name : "", info.serial));
        // The event goes out while the device still exists and is listed. The device then leaves
        // the list before it is destroyed, so deviceList cannot hand out a dead pointer.
        raiseLibEvent(ZV_HWLIBEVT_DEVICE_REMOVED, dev);
        {
            std::lock_guard<std::mutex> hold(devicesLock);
            devices.erase(std::remove(devices.begin(), devices.end(), static_cast<zv::IHwDev*>(dev)), devices.end());
        }
        dev->closeDevice();
        dev->destroy();
    }
}

void MarloLib::startWatch()
{
    // Assigning to a std::thread that is still joinable ends the program, so an earlier one is
    // joined here; watchStop, which stopWatch sets, then has to be cleared.
    stopWatch();
    watchStop = false;
    try {
        watcher = std::thread([this] { watchBody(); });
    } catch (const std::system_error& e) {
        logLine(LL_ERR, std::string("Cannot start the thread that watches the boards: ") + e.what());
    }
}

void MarloLib::stopWatch()
{
    {
        // Setting the flag under watchLock keeps it from falling between the watcher's test and
        // its sleep, where the wake-up would be lost.
        std::lock_guard<std::mutex> hold(watchLock);
        watchStop = true;
    }
    watchWake.notify_all();
    if (watcher.joinable())
        watcher.join();
}

void MarloLib::watchBody()
{
    std::unique_lock<std::mutex> hold(watchLock);
    while (!watchWake.wait_for(hold, std::chrono::milliseconds(kWatchMs), [this] { return watchStop; })) {
        // The lock is not held during removal, so stopWatch can set the flag meanwhile; wait_for
        // tests it before sleeping and then ends the loop at once.
        hold.unlock();
        removeLostDevices();
        hold.lock();
    }
}

} // namespace HwMarlo
