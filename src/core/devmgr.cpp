#include "devmgr.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "datamgr.h"
#include "devices/dev.h"
#include "devices/devaux.h"
#include "devices/devkilovolt.h"
#include "devices/devmotor.h"
#include "devices/devmpx2.h"
#include "devices/devmpx3.h"
#include "devices/devtpx2.h"
#include "devices/devtpx3.h"
#include "devices/devxray.h"
#include "devices/filedev/devfile.h"
#include "devices/filedev/hwfiledev.h"
#include "fileutils.h"
#include "strutils.h"
#include "zv/IGUI.h"
#include "zv/IHwDev.h"
#include "zv/IHwLib.h"
#include "zv/ISettings.h"
#include "zvcore.h"
#include "zvlog.h"

namespace zv {

namespace {

using MgrLock = SyncHold;

// The manager whose devices closeAtProcessExit closes; null while there is none.
std::atomic<DevMgr*> liveManager{nullptr};

// A program that ends without zvExit leaves its devices to the core's static destructor, but
// the hardware libraries' own static objects (made when the libraries were loaded, after the
// core's) are destroyed before it: the devices would then be closed through freed hardware
// objects. This handler is registered after every library load (and after the built-in file
// library is first made), so it runs before that library's static objects go, and does what
// the manager's destructor would, while the libraries are whole. After zvExit there is no
// device left and it does nothing.
void closeAtProcessExit()
{
    DevMgr* mgr = liveManager.load();
    if (mgr && mgr->getDeviceCount() != 0) {
        mgr->closeDevices();
        mgr->closeHwLibraries();
    }
}

// How long closing waits for the acquisitions still inside a device (an abort ends a run
// within the hardware's answer limits, a few seconds).
constexpr uint32_t RUNS_END_WAIT_MS = 15000;
// How long a removal waits for a hardware start that a run is inside.
constexpr uint32_t REMOVAL_START_ANSWER_MS = 100;

bool isAbsoluteItem(const std::string& item)
{
    if (item.size() <= 2)
        return false;
    return item[0] == '/' || item[0] == '\\' || (item[1] == ':' && item[2] == '\\');
}

// The one place where a library file becomes a library object: tests hand the manager
// in-process libraries through setStaticHwLibraries instead. On failure the loader's own
// text goes to *error and the system error number to *errorNumber.
enum class LoadResult { Loaded, CannotLoad, NotHwLib };

LoadResult loadLibraryFile(const std::string& path, void** handle, IHwLib** lib, std::string* error,
                           int* errorNumber)
{
    *handle = nullptr;
    if (!checkLibraryFile(path, error, errorNumber))
        return LoadResult::CannotLoad;
    errno = 0;
    *handle = dlopen(path.c_str(), RTLD_LAZY);
    if (!*handle) {
        *errorNumber = errno;
        const char* text = dlerror();
        *error = text ? text : "";
        return LoadResult::CannotLoad;
    }
    auto factory = reinterpret_cast<GetHwLibFunc>(dlsym(*handle, "zvGetHwLib"));
    *lib = factory ? factory() : nullptr;
    if (!*lib) {
        // Never used again: a plain library (a plug-in listed by mistake) is released at once.
        dlclose(*handle);
        *handle = nullptr;
        return LoadResult::NotHwLib;
    }
    return LoadResult::Loaded;
}

// The built-in file-replay library, a static object of the core.
IHwLib* builtInFileLib() { return HwFileDev::getFileDev(); }

} // namespace

// The holds of one device and what its removal decided. The listing owns one reference until
// the removal is done with it, every hold one more; the last to let go frees the record.
struct DeviceLife {
    DeviceLife(Dev* device, IDev* view, std::shared_ptr<std::atomic<bool>> runLeft)
        : device(device), view(view), runLeftInside(std::move(runLeft))
    {
    }
    Dev* const device;
    IDev* const view;
    // Set (the manager's flag) when the device is left in memory with a run still inside.
    const std::shared_ptr<std::atomic<bool>> runLeftInside;
    std::mutex lock;
    std::condition_variable changed;
    // One entry per hold: the thread that took it and, for a job's hold, how long a removal
    // waits for it.
    struct Holder {
        uint64_t ticket;
        std::thread::id taker;
        bool forJob;
        uint32_t waitMs;
    };
    std::vector<Holder> holders;
    uint64_t nextTicket = 1;
    int refs = 1;
    bool removed = false;
    // The removal stopped waiting: the last hold to end destroys the device.
    bool lastHolderDestroys = false;
};

DeviceHold& DeviceHold::operator=(DeviceHold&& other) noexcept
{
    if (this != &other) {
        release();
        life = other.life;
        ticket = other.ticket;
        other.life = nullptr;
    }
    return *this;
}

IDev* DeviceHold::device() const { return life ? life->view : nullptr; }

bool DeviceHold::removed() const
{
    if (!life)
        return false;
    std::lock_guard<std::mutex> hold(life->lock);
    return life->removed;
}

void DeviceHold::release()
{
    DeviceLife* record = life;
    if (!record)
        return;
    life = nullptr;
    bool destroy = false;
    bool last = false;
    {
        std::lock_guard<std::mutex> hold(record->lock);
        auto it = std::find_if(record->holders.begin(), record->holders.end(),
                               [&](const DeviceLife::Holder& holder) { return holder.ticket == ticket; });
        if (it != record->holders.end())
            record->holders.erase(it);
        if (record->holders.empty() && record->lastHolderDestroys) {
            record->lastHolderDestroys = false;
            destroy = true;
        }
        last = --record->refs == 0;
        record->changed.notify_all();
    }
    // Never under a run still inside (one given up on): the device then stays in memory.
    if (destroy && record->device->hasRunsInside())
        *record->runLeftInside = true;
    else if (destroy)
        record->view->destroy();
    if (last)
        delete record;
}

void* DeviceHold::intoToken()
{
    if (!life)
        return nullptr;
    return new DeviceHold(std::move(*this));
}

DeviceHold DeviceHold::fromToken(void* token)
{
    auto* boxed = static_cast<DeviceHold*>(token);
    if (!boxed)
        return DeviceHold();
    DeviceHold hold(std::move(*boxed));
    delete boxed;
    return hold;
}

HwLibInfo::HwLibInfo(void* handle, IHwLib* lib, const std::string& name, const std::string& path)
    : handle(handle), lib(lib), name(name), path(path)
{
}

HwLibInfo::~HwLibInfo()
{
    if (handle)
        dlclose(handle);
}

DevMgr::DevMgr()
{
    zvCore.createCoreEvent(ZV_EVENT_NEW_DEVICE, &evtNewDevice);
    zvCore.createCoreEvent(ZV_EVENT_DEVICE_REMOVED, &evtDeviceRemoved);
    liveManager.store(this);
}

DevMgr::~DevMgr()
{
    DevMgr* self = this;
    liveManager.compare_exchange_strong(self, nullptr);
    // Unloading a library under devices that still run (status threads call into it) would
    // crash; a manager freed without the core's exit closes them first.
    if (getDeviceCount() != 0) {
        closeDevices();
        closeHwLibraries();
    }
    freeHwLibraries();
}

void DevMgr::loadSettings(ISettings* settings)
{
    mainSettings = settings;
    if (!settings)
        return;
    fileDevice = settings->getBool("Settings", "FileDevice", fileDevice);
    fileDeviceWhenNoDevs = settings->getBool("Settings", "FileDeviceWhenNoDevs", fileDeviceWhenNoDevs);
}

void DevMgr::loadHwLibraries(ISettings* settings)
{
    std::vector<std::string> items;
    if (settings) {
        items = settings->getPathItems("Hwlibs");
        if (items.empty())
            items = settings->getPathItems("Hwlibs:Hwlib");
    }
    zvLogMsg(0, "Loading hw libraries (%u)...", static_cast<unsigned>(items.size()));
    if (items.empty()) {
        zvLogMsg(0, "No hwlibs found in ini file, check new format of zarvo.ini.");
        if (gui)
            gui->showConfirmMessageBox("ini-file error",
                                       "No HwLibrary key found in Zarvo.ini file.\nPlease consider new Zarvo.ini format.",
                                       7, ZV_MSGBOX_ICON_CRITICAL);
    }
    for (const std::string& item : items) {
        if (!item.ends_with("dylib") && !item.ends_with("so"))
            continue;
        if (addHwLibrary(item.c_str()) == 0)
            zvLogMsg(0, "Added hw library %s", item.c_str());
    }
    loadHwLibraries();
}

int DevMgr::addHwLibrary(const char* item)
{
    std::string name = item ? item : "";
    std::string path = isAbsoluteItem(name) ? name : std::string(zvCore.appDir()) + "/" + name;
    void* handle = nullptr;
    IHwLib* lib = nullptr;
    std::string error;
    int errorNumber = 0;
    switch (loadLibraryFile(path, &handle, &lib, &error, &errorNumber)) {
    case LoadResult::CannotLoad:
        fprintf(stderr, "Cannot load library \"%s\": %s\n", path.c_str(), error.c_str());
        zvLogMsg(0, "Cannot load HW library %s (%u)", path.c_str(), static_cast<unsigned>(errorNumber));
        return -1;
    case LoadResult::NotHwLib:
        zvLogMsg(0, "Library %s is not a HW library. It does not export function zvGetHwLib", path.c_str());
        return -1;
    case LoadResult::Loaded:
        break;
    }
    // The loader hands out the same library again for a second item naming the same file (by
    // another path too): opening it twice would list its devices twice over one hardware.
    for (const HwLibInfo* loaded : hwLibs) {
        if (loaded->handle == handle || loaded->lib == lib) {
            zvLogMsg(0, "HW library %s is already loaded (as %s), skipped", path.c_str(), loaded->name.c_str());
            dlclose(handle);
            return -1;
        }
    }
    hwLibs.push_back(new HwLibInfo(handle, lib, name, path));
    std::atexit(&closeAtProcessExit);
    return 0;
}

void DevMgr::loadHwLibraries()
{
    // addFileDevice appends to the list; the loop covers the libraries listed now.
    std::vector<HwLibInfo*> libs = hwLibs;
    for (HwLibInfo* record : libs) {
        if (gui) {
            splashBase = str::format("Initializing HW lib %s...", record->name.c_str());
            gui->setSplashMessage(splashBase.c_str());
        }
        record->lib->setLibEventFunc(&DevMgr::hwLibEventFuncWrapper, this);
        int result = record->lib->open(&zvCore);
        if (result != 0) {
            zvLogMsg(0, "Cannot initialize HW library %s (%d)", record->name.c_str(), result);
            continue;
        }
        PtrList<IHwDev*> list;
        record->lib->deviceList(&list);
        zvLogMsg(0, "Initializing HW library %s (%u devices)...", record->name.c_str(), list.size());
        if (gui) {
            splashBase = str::format("Initializing HW lib %s (%u devices)...", record->name.c_str(), list.size());
            gui->setSplashMessage(splashBase.c_str());
        }
        for (IHwDev* hwDev : list.vect()) {
            IDev* device = createDevice(hwDev);
            if (!device)
                continue;
            _DevInfo record{};
            hwDev->devInfo(&record);
            zvLogMsg(0, "    %s (sn: %d)", device->fullName().c_str(), static_cast<int>(record.serial));
        }
    }
    if ((getDeviceCount() == 0 && fileDeviceWhenNoDevs) || fileDevice)
        addFileDevice();
    for (Dev* device : devicesInOrder())
        device->onAllDevicesInitialized();
    splashBase.clear();
}

int DevMgr::addFileDevice()
{
    IHwLib* lib = builtInFileLib();
    if (!lib)
        return -1;
    // The built-in library is a function-local static made by the call above, so it too is
    // destroyed at exit before the manager; the handler, registered after it was made, closes
    // its devices while it is whole. Once is enough: the library is made once.
    static const bool closedAtExit = std::atexit(&closeAtProcessExit) == 0;
    (void)closedAtExit;
    hwLibs.push_back(new HwLibInfo(nullptr, lib, std::string(), std::string()));
    lib->setLibEventFunc(&DevMgr::hwLibEventFuncWrapper, this);
    if (lib->open(&zvCore) != 0)
        return -2;
    PtrList<IHwDev*> list;
    lib->deviceList(&list);
    for (IHwDev* hwDev : list.vect())
        createDevice(hwDev);
    zvLogMsg(0, "Added File Device");
    return 0;
}

IDev* DevMgr::createDevice(IHwDev* hwDev)
{
    if (!hwDev)
        return nullptr;
    Dev* device = nullptr;
    switch (hwDev->deviceType()) {
    // A library's device type promises the matching hardware interface.
    case ZV_DEVTYPE_DATADEV:
        device = new DevFile(static_cast<IHwDevFile*>(hwDev), zvCore.dataMgr());
        break;
    case ZV_DEVTYPE_MOTOR:
        device = new DevMotor(static_cast<IHwDevMotor*>(hwDev));
        break;
    case ZV_DEVTYPE_XRAY:
        device = new DevXray(static_cast<IHwDevXray*>(hwDev));
        break;
    case ZV_DEVTYPE_AUX:
        device = new DevAux(hwDev);
        break;
    case ZV_DEVTYPE_HVSOURCE:
        device = new DevKilovolt(static_cast<IHwDevKilovolt*>(hwDev));
        break;
    case ZV_DEVTYPE_MPX2:
        // Checked: a library's generic pixel device may report this type without speaking
        // the Medipix2/Timepix interface, and a wrong cast here would crash the core.
        if (auto* mpx2 = dynamic_cast<IHwDevMpx2*>(hwDev))
            device = new DevMpx2(mpx2, dynamic_cast<DataMgr*>(zvCore.dataMgr()));
        break;
    case ZV_DEVTYPE_MPX3:
        // Checked for the same reason: type 2 alone does not mean the Medipix3 interface.
        if (auto* mpx3 = dynamic_cast<IHwDevMpx3*>(hwDev))
            device = new DevMpx3(mpx3, dynamic_cast<DataMgr*>(zvCore.dataMgr()));
        break;
    case ZV_DEVTYPE_TPX3:
        // Checked for the same reason: type 3 alone does not mean the Timepix3 interface.
        if (auto* tpx3 = dynamic_cast<IHwDevTpx3*>(hwDev))
            device = new DevTpx3(tpx3, dynamic_cast<DataMgr*>(zvCore.dataMgr()));
        break;
    case ZV_DEVTYPE_TPX2:
        // Checked for the same reason: type 4 alone does not mean the Timepix2 interface.
        if (auto* tpx2 = dynamic_cast<IHwDevTpx2*>(hwDev))
            device = new DevTpx2(tpx2, dynamic_cast<DataMgr*>(zvCore.dataMgr()));
        break;
    default:
        // The pixel families (by device and chip type) get their core classes with their own
        // code; until then, and for any kind the core does not know,
        // there is no device and no message.
        break;
    }
    if (!device)
        return nullptr;
    device->loadIniSettings(mainSettings);
    device->initDevice();
    IDev* view = device->idev();
    const int type = view->deviceType();
    {
        std::lock_guard<std::mutex> hold(devicesLock);
        devices[static_cast<uint32_t>(nextId)] = Listed{device, view, type, new DeviceLife(device, view, runLeftInside)};
        ++nextId;
    }
    hwDev->setIDevice(device->idev());
    return device->idev();
}

void DevMgr::onHwLibEvent(uint32_t event, long value)
{
    auto* hwDev = reinterpret_cast<IHwDev*>(value);
    if (event == ZV_HWLIBEVT_DEVICE_REMOVED) {
        removeDevice(hwDev);
    } else if (event == ZV_HWLIBEVT_DEVICE_CONNECTED) {
        IDev* device = createDevice(hwDev);
        if (!device)
            return;
        zvLogMsg(0, "New device %s connected ", device->fullName().c_str());
        zvCore.eventMgr().setEvent(evtNewDevice, reinterpret_cast<long>(device));
    }
}

void DevMgr::removeDevice(IHwDev* hwDev)
{
    Dev* device = nullptr;
    DeviceLife* life = nullptr;
    {
        std::lock_guard<std::mutex> hold(devicesLock);
        for (auto it = devices.begin(); it != devices.end(); ++it) {
            if (it->second.device->hwDevice() == hwDev) {
                device = it->second.device;
                life = it->second.life;
                markRemovedLocked(life);
                devices.erase(it);
                break;
            }
        }
    }
    if (!device)
        return;
    IDev* view = device->idev();
    zvLogMsg(0, "Device %s removed ", view->fullName().c_str());
    zvCore.eventMgr().setEvent(evtDeviceRemoved, reinterpret_cast<long>(view));
    device->beginClosing();
    // The runs are asked to stop and waited for once; a run still inside then (a start that
    // never answers) is given up on, and the close does not wait for it again.
    // A start that does not answer at once is not waited for: the device is gone, and its
    // library keeps the hardware until the start returns.
    if (!device->waitForRunsToEnd(RUNS_END_WAIT_MS, REMOVAL_START_ANSWER_MS)) {
        device->abandonRuns();
        zvLogMsg(0, "Device %s: an acquisition did not end at its removal (a start that does not answer, or one "
                    "still running after %u s); it is abandoned.",
                 view->fullName().c_str(), RUNS_END_WAIT_MS / 1000);
    }
    device->closeDevice();
    // The call that holds a device whose run was given up on is that run's (a start that
    // never answers): waiting for its hold would keep the library's thread to no end.
    const auto now = std::chrono::steady_clock::now();
    retire(life, device->runsAbandoned() ? now : now + std::chrono::milliseconds(HOLDS_END_WAIT_MS));
}

void DevMgr::markRemovedLocked(DeviceLife* life)
{
    std::lock_guard<std::mutex> hold(life->lock);
    life->removed = true;
}

void DevMgr::retire(DeviceLife* life, std::chrono::steady_clock::time_point deadline)
{
    // The holds this thread took for calls of its own end only once it returns to them (a
    // call that removed its own device): they are not waited for, the last of them destroys.
    // Every other hold is waited for until the deadline, a job's hold at most its own bound.
    const std::thread::id self = std::this_thread::get_id();
    const auto start = std::chrono::steady_clock::now();
    bool destroyNow = false;
    bool othersLeft = false;
    {
        std::unique_lock<std::mutex> hold(life->lock);
        auto until = [&](const DeviceLife::Holder& holder) {
            if (!holder.forJob)
                return holder.taker == self ? start : deadline;
            return std::min(deadline, start + std::chrono::milliseconds(holder.waitMs));
        };
        // A device whose run was given up on (a start that never answers, which a hold is
        // usually waiting behind) waits for no hold: the last one destroys it, as after the
        // deadline.
        const bool abandoned = life->device && life->device->runsAbandoned();
        while (!abandoned) {
            const auto now = std::chrono::steady_clock::now();
            auto wake = now;
            for (const DeviceLife::Holder& holder : life->holders)
                wake = std::max(wake, until(holder));
            if (wake <= now)
                break;
            // Woken by every release; a hold past its bound no longer counts.
            life->changed.wait_until(hold, wake);
        }
        othersLeft = std::any_of(life->holders.begin(), life->holders.end(), [&](const DeviceLife::Holder& holder) {
            return holder.forJob || holder.taker != self;
        });
        destroyNow = life->holders.empty();
    }
    if (!destroyNow) {
        if (othersLeft)
            zvLogMsg(0, "Device %s: a call still held it when its removal went on; it is destroyed when the call ends.",
                     life->view->fullName().c_str());
        // The library frees its hardware device once the removal returns: a device destroyed
        // later must be done with it now. Only then may the last hold destroy it; holds that
        // ended meanwhile leave that to this thread.
        // A run given up on is not waited for again.
        life->device->releaseHardware(life->device->runsAbandoned() ? 0 : Dev::HW_RELEASE_WAIT_MS);
        std::lock_guard<std::mutex> hold(life->lock);
        destroyNow = life->holders.empty();
        life->lastHolderDestroys = !destroyNow;
    }
    // A run given up on that is still inside the hardware device (a job's start that never
    // answered, its hold kept): the libraries must not close under it, whoever destroys the
    // device later.
    if (!destroyNow && life->device->runsAbandoned() && life->device->hasRunsInside()) {
        *life->runLeftInside = true;
        life->device->dropToShell();
    }
    if (destroyNow && life->device->hasRunsInside()) {
        // A run given up on is still inside: the device stays in memory, closed and with its
        // hardware handed back, so that the run's return finds a device that refuses it.
        if (!life->device->hardwareReleased())
            life->device->releaseHardware(0);
        zvLogMsg(0, "Device %s: an abandoned acquisition is still inside; the device is left in memory.",
                 life->view->fullName().c_str());
        life->device->dropToShell();
        *life->runLeftInside = true;
        destroyNow = false;
    }
    if (destroyNow)
        life->view->destroy();
    bool last = false;
    {
        std::lock_guard<std::mutex> hold(life->lock);
        last = --life->refs == 0;
    }
    if (last)
        delete life;
}

DeviceHold DevMgr::holdDevice(const IDev* device)
{
    std::lock_guard<std::mutex> hold(devicesLock);
    for (const auto& entry : devices)
        if (device && entry.second.view == device)
            return holdLocked(entry.second.life);
    return DeviceHold();
}

bool DevMgr::listedId(const IDev* device, uint32_t* id)
{
    std::lock_guard<std::mutex> hold(devicesLock);
    for (const auto& entry : devices)
        if (device && entry.second.view == device) {
            *id = entry.first;
            return true;
        }
    return false;
}

DeviceHold DevMgr::holdDevice(const IDev* device, uint32_t id)
{
    std::lock_guard<std::mutex> hold(devicesLock);
    auto found = devices.find(id);
    if (!device || found == devices.end() || found->second.view != device)
        return DeviceHold();
    return holdLocked(found->second.life);
}

DeviceHold DevMgr::holdDeviceAt(uint32_t index)
{
    std::lock_guard<std::mutex> hold(devicesLock);
    if (index >= devices.size())
        return DeviceHold();
    return holdLocked(std::next(devices.begin(), index)->second.life);
}

DeviceHold DevMgr::holdDeviceForJob(const IDev* device, uint32_t waitMs)
{
    std::lock_guard<std::mutex> hold(devicesLock);
    for (const auto& entry : devices)
        if (device && entry.second.view == device)
            return holdLocked(entry.second.life, true, waitMs);
    return DeviceHold();
}

DeviceHold DevMgr::holdLocked(DeviceLife* life, bool forJob, uint32_t waitMs)
{
    std::lock_guard<std::mutex> count(life->lock);
    const uint64_t ticket = life->nextTicket++;
    life->holders.push_back(DeviceLife::Holder{ticket, std::this_thread::get_id(), forJob, waitMs});
    ++life->refs;
    return DeviceHold(life, ticket);
}

std::vector<Dev*> DevMgr::devicesInOrder()
{
    std::lock_guard<std::mutex> hold(devicesLock);
    std::vector<Dev*> list;
    list.reserve(devices.size());
    for (const auto& entry : devices)
        list.push_back(entry.second.device);
    return list;
}

void DevMgr::closeDevices(uint32_t boundMs)
{
    const std::vector<Dev*> list = devicesInOrder();
    // A second close (the exit after an early one) keeps the first one's deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    {
        std::lock_guard<std::mutex> hold(devicesLock);
        if (closeDeadline)
            deadline = std::min(deadline, *closeDeadline);
        closeDeadline = deadline;
    }
    // No device starts a new run from here on, whichever thread asks; every run that began
    // before is asked to abort at once, and all are waited for together, once, until the
    // one deadline. A run still inside then (a start that never answers) is given up on: the
    // close does not wait for it again, and its device is never destroyed under it.
    for (Dev* device : list)
        device->beginClosing();
    for (Dev* device : list)
        device->askRunsToStop();
    for (Dev* device : list) {
        if (device->runsAbandoned())
            continue;
        const auto now = std::chrono::steady_clock::now();
        const auto left = now < deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                         : std::chrono::milliseconds(0);
        if (!device->waitForRunsToEnd(static_cast<uint32_t>(left.count()))) {
            device->abandonRuns();
            zvLogMsg(0, "Device %s: an acquisition did not end within %u ms of closing; it is abandoned.",
                     device->idev()->fullName().c_str(), boundMs);
        }
    }
    for (Dev* device : list)
        device->closeDevice();
}

void DevMgr::clearDevices()
{
    std::vector<DeviceLife*> lives;
    {
        std::lock_guard<std::mutex> hold(devicesLock);
        for (const auto& entry : devices) {
            markRemovedLocked(entry.second.life);
            lives.push_back(entry.second.life);
        }
        devices.clear();
    }
    // One bound for all: a call stuck in one device does not hold up the others' end. After
    // the exit's close the holds get what is left of its bound.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(HOLDS_END_WAIT_MS);
    {
        std::lock_guard<std::mutex> hold(devicesLock);
        if (closeDeadline)
            deadline = std::min(deadline, *closeDeadline);
    }
    for (DeviceLife* life : lives)
        retire(life, deadline);
}

void DevMgr::closeHwLibraries()
{
    clearDevices();
    // A run given up on is still inside a library (a start that never answered): closing the
    // libraries would free the hardware device under it, unloading them its code.
    if (*runLeftInside) {
        zvLogMsg(0, "An abandoned acquisition is still inside a hardware library: the libraries stay open.");
        return;
    }
    for (HwLibInfo* record : hwLibs)
        record->lib->close();
}

void DevMgr::freeHwLibraries()
{
    if (*runLeftInside) {
        // Left loaded for the process's end (see closeHwLibraries); the records go.
        for (HwLibInfo* record : hwLibs)
            record->handle = nullptr;
    }
    zvLogMsg(0, "Unloading HW libraries ...");
    for (HwLibInfo* record : hwLibs) {
        zvLogMsg(0, "Unloading HW library %s.", record->name.c_str());
        delete record;
    }
    hwLibs.clear();
    zvLogMsg(0, "All HW libraries unloaded.");
}

int DevMgr::refreshDevices()
{
    MgrLock guard(mgrMutex);
    for (HwLibInfo* record : hwLibs)
        record->lib->refreshDevices();
    return 0;
}

void DevMgr::setDeviceSplashMsg(const char* text)
{
    if (!gui)
        return;
    std::string base = splashBase;
    str::replace(base, "...", "");
    std::string message = str::format("%s (%s) ...", base.c_str(), text ? text : "");
    gui->setSplashMessage(message.c_str());
}

void DevMgr::checkDevicesHasDefaultConfiguration()
{
    for (Dev* device : devicesInOrder())
        device->checkHasDefaultConfiguration();
}

// The map's own lock is enough here. The manager's lock would make a query wait for a
// refresh in progress, and a "NewDevice" or "DeviceRemoved" listener that asks the manager
// on a library thread while a refresh on another thread fires its own events (holding the
// manager's lock, and waiting for that listener's delivery to end) would deadlock.
uint32_t DevMgr::getDeviceCount()
{
    std::lock_guard<std::mutex> hold(devicesLock);
    return static_cast<uint32_t>(devices.size());
}

IDev* DevMgr::getDevice(uint32_t id)
{
    std::lock_guard<std::mutex> hold(devicesLock);
    auto it = devices.find(id);
    return it == devices.end() ? nullptr : it->second.view;
}

void DevMgr::getDeviceList(IPtrList<IDev*>* list)
{
    if (!list)
        return;
    for (IDev* view : viewsOfType(nullptr))
        list->add(view);
}

void DevMgr::getDeviceList(IPtrList<IDev*>* list, int type)
{
    if (!list)
        return;
    for (IDev* view : viewsOfType(&type))
        list->add(view);
}

std::vector<IDev*> DevMgr::viewsOfType(const int* type)
{
    std::lock_guard<std::mutex> hold(devicesLock);
    std::vector<IDev*> views;
    for (const auto& entry : devices)
        if (!type || entry.second.type == *type)
            views.push_back(entry.second.view);
    return views;
}

void DevMgr::setStaticHwLibraries(const std::vector<IHwLib*>& libs, const std::vector<std::string>& names)
{
    for (size_t i = 0; i < libs.size(); ++i) {
        if (libs[i])
            hwLibs.push_back(new HwLibInfo(nullptr, libs[i], i < names.size() ? names[i] : std::string(), ""));
    }
}

void DevMgr::hwLibEventFuncWrapper(uint32_t event, long value, void* user)
{
    if (user)
        static_cast<DevMgr*>(user)->onHwLibEvent(event, value);
}

} // namespace zv
