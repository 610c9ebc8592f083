#include "devices/dev.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <type_traits>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "menumgr.h"
#include "settings/SettingsBin.h"
#include "settings/SettingsMcf.h"
#include "settings/SettingsMem.h"
#include "settings/SettingsXml.h"
#include "strutils.h"
#include "zv/IParam.h"
#include "zv/ISettings.h"
#include "zvcore.h"
#include "zverrors.h"
#include "zvlog.h"

namespace zv {

namespace {

constexpr uint32_t DEVICE_MUTEX_WAIT_MS = 4000;
constexpr uint32_t STATUS_MUTEX_WAIT_MS = 500;

const char* const BUSY_LOCK_TEXT = "Cannot perform operation - The device is busy or locked.";
const char* const DEVICE_MUTEX_TEXT = "Cannot perform operation - device is busy or locked.";

// A thread's list of devices, innermost last, that needs no destructor: the process's exit
// handlers (which close the devices) run after the thread-local destructors of the thread
// that exits, and may still enter a device. Entries beyond the capacity are counted, not
// kept, so that every push still has its pop.
class ThreadDevs {
public:
    void push_back(const Dev* dev)
    {
        if (count < kCapacity)
            items[count] = dev;
        ++count;
    }
    void pop_back()
    {
        if (count > 0)
            --count;
    }
    const Dev* const* begin() const { return items; }
    const Dev* const* end() const { return items + (count < kCapacity ? count : kCapacity); }
    // Takes out the innermost entry of dev (or one of the uncounted ones beyond the capacity).
    void eraseLast(const Dev* dev)
    {
        const size_t kept = count < kCapacity ? count : kCapacity;
        for (size_t i = kept; i-- > 0;) {
            if (items[i] == dev) {
                for (size_t j = i + 1; j < kept; ++j)
                    items[j - 1] = items[j];
                --count;
                return;
            }
        }
        if (count > kCapacity)
            --count;
    }

private:
    static constexpr size_t kCapacity = 64;
    const Dev* items[kCapacity];
    size_t count;
};
static_assert(std::is_trivially_destructible_v<ThreadDevs>);

// The devices whose listeners, and whose acquisition calls, the calling thread is inside
// (innermost last).
thread_local ThreadDevs tFiring;
thread_local ThreadDevs tRunning;
// The devices whose hardware this thread is admitted to, one entry per use.
thread_local ThreadDevs tHwUses;
// Those of the uses above that were admitted after the hand-over had begun.
thread_local ThreadDevs tLateHwUses;

bool contains(const ThreadDevs& list, const Dev* dev)
{
    return std::find(list.begin(), list.end(), dev) != list.end();
}

// The store for a configuration file, chosen by the last four characters of the path in
// lower case; ".zbc" is read-only. Otherwise a settings kind a plug-in registered for the
// path's extension. Null when nothing serves the path. The caller destroys the store.
ISettings* createConfigStore(const std::string& path, bool forSave)
{
    if (path.size() >= 4) {
        std::string ending = path.substr(path.size() - 4);
        for (char& c : ending)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (ending == ".mcf")
            return new SettingsMcf(path.c_str());
        if (ending == ".xml")
            return new SettingsXml(path.c_str());
        if (ending == ".zbc" && !forSave)
            return new SettingsBin(path.c_str());
    }
    IExtSettings* external = zvCore.getExtSettingsByFilePath(path.c_str());
    return external ? external->createSettings(path.c_str()) : nullptr;
}

// Why a store's load or save failed: its own text, or, from a store that keeps none, the
// code it returned.
std::string storeFailure(const ISettings* store, int code)
{
    const char* text = store->getLastError();
    if (text && *text)
        return text;
    switch (code) {
    case ZV_ERR_OPEN_FILE: return "the file cannot be opened";
    case ZV_ERR_READ_FILE: return "the file cannot be read";
    case ZV_ERR_WRITE_FILE: return "the file cannot be written";
    case ZV_ERR_FILE_FORMAT:
    case ZV_ERR_BAD_BIN_SETTINGS: return "the file is not in the store's format";
    default: return "error " + std::to_string(code);
    }
}

bool sameThread(pthread_t a, pthread_t b) { return pthread_equal(a, b) != 0; }

} // namespace

std::string getLastTime()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    time_t seconds = now.tv_sec;
    struct tm local;
    localtime_r(&seconds, &local);
    char text[32];
    snprintf(text, sizeof(text), "(%02d:%02d:%02d.%03d) ", local.tm_hour, local.tm_min, local.tm_sec,
             static_cast<int>(now.tv_usec / 1000));
    return text;
}

// ---------------------------------------------------------------------------------------
// DevSync

namespace {

using GuardLock = SyncHold;

} // namespace

DevSync::DevSync() = default;
DevSync::~DevSync() = default;

bool DevSync::lock()
{
    GuardLock hold(guard);
    pthread_t self = pthread_self();
    if (handedOver) {
        // Only the thread the lock was handed to gets levels of its own meanwhile.
        if (!sameThread(owner, self))
            return false;
        locked = true;
        ++count;
        return true;
    }
    if (!locked) {
        locked = true;
        owner = self;
        count = 1;
        return true;
    }
    if (sameThread(owner, self)) {
        ++count;
        return true;
    }
    return false;
}

bool DevSync::unlock(bool force)
{
    GuardLock hold(guard);
    if (!force && (!locked || !sameThread(owner, pthread_self())))
        return false;
    if (count > 0)
        --count;
    if (count == 0) {
        locked = false;
        // During a hand-over the lock stays the event thread's until it is given back.
        if (!handedOver)
            owner = pthread_t();
    }
    return true;
}

bool DevSync::isLocked() { return locked.load(); }

void DevSync::temporaryUnlockStart()
{
    GuardLock hold(guard);
    savedOwner = owner;
    savedCount = count;
    savedLocked = locked;
    owner = pthread_self();
    count = 0;
    locked = false;
    handedOver = true;
}

void DevSync::temporaryUnlockFinish()
{
    GuardLock hold(guard);
    owner = savedOwner;
    count = savedCount;
    locked = savedLocked;
    savedOwner = pthread_t();
    handedOver = false;
}

// ---------------------------------------------------------------------------------------
// Guarded operations

DevGuard::DevGuard(Dev& dev) : mDev(dev), mBusyPassed(dev.savesForClosing())
{
    if (!mBusyPassed && !mDev.busyLock.lock()) {
        mResult = mDev.logDevLockError();
        return;
    }
    if (!mDev.devMutex.lock(DEVICE_MUTEX_WAIT_MS)) {
        if (!mBusyPassed)
            mDev.busyLock.unlock(false);
        mResult = mDev.logError(ZV_ERR_DEVICE_BUSY, "%s", DEVICE_MUTEX_TEXT);
    }
}

DevGuard::~DevGuard()
{
    if (mResult != 0)
        return;
    mDev.devMutex.unlock();
    if (!mBusyPassed)
        mDev.busyLock.unlock(false);
}

// ---------------------------------------------------------------------------------------
// Dev

Dev::Dev(IHwDev* hwDev)
    : hwDev(*this, hwDev), hwGate(HwEventGate::create(this)), menuMgr(new MenuMgr()), userStore(new SettingsMem(""))
{
    eventMgr.createEvent(ZV_EVENT_DEV_CFG_CHANGED, &evtCfgChanged, EVENT_SYNC);
    eventMgr.createEvent(ZV_EVENT_DEV_MENU_CHANGED, &evtMenuChanged, EVENT_SYNC);
    eventMgr.createEvent(ZV_EVENT_DEV_STATUS_CHANGED, &evtStatusChanged, EVENT_SYNC);
    eventMgr.createEvent(ZV_EVENT_DEV_SETTINGS_CHANGED, &evtSettingsChanged, EVENT_SYNC);
    eventMgr.createEvent(ZV_EVENT_LOCK_CHANGED, &evtLockChanged, EVENT_SYNC);
    menuMgr->changeCallback = [](unsigned long long user) {
        auto* dev = reinterpret_cast<Dev*>(user);
        dev->fireEvent(dev->evtMenuChanged, 0);
    };
    menuMgr->changeUserValue = reinterpret_cast<unsigned long long>(this);
}

Dev::~Dev()
{
    // A device destroyed without closeDevice would leave its status thread polling freed
    // memory; wait for it here as closeDevice does.
    stopStatusThread();
    // The hardware device outlives this one: its log lines must no longer reach it (again
    // for a device deleted without destroy()).
    Dev::beforeDestroy();
    // No receiver may still run on another thread once the device is gone.
    closeLogReceivers();
    delete menuMgr;
    delete userStore;
}

void Dev::fireEvent(uint32_t id, long value)
{
    tFiring.push_back(this);
    struct Pop {
        ~Pop() { tFiring.pop_back(); }
    } pop;
    eventMgr.setEvent(id, value);
}

bool Dev::firingOnThisThread() const { return contains(tFiring, this); }

Dev::RunScope::RunScope(Dev& dev) : dev(dev)
{
    dev.runsInside.fetch_add(1);
    tRunning.push_back(&dev);
}

Dev::RunScope::~RunScope()
{
    tRunning.pop_back();
    dev.runsInside.fetch_sub(1);
}

Dev::HwStartScope::HwStartScope(Dev& dev)
    : mDev(dev), mRuns(static_cast<int>(std::count(tRunning.begin(), tRunning.end(), &dev)))
{
    mDev.hwStartsInside.fetch_add(mRuns);
}

Dev::HwStartScope::~HwStartScope() { mDev.hwStartsInside.fetch_sub(mRuns); }

bool Dev::hasRunsInside() const
{
    const int own = static_cast<int>(std::count(tRunning.begin(), tRunning.end(), this));
    return runsInside.load() > own;
}

bool Dev::waitForRunsToEnd(uint32_t timeoutMs, uint32_t startAnswerMs)
{
    // The calls of this thread end only once it returns to them.
    const int own = static_cast<int>(std::count(tRunning.begin(), tRunning.end(), this));
    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + std::chrono::milliseconds(timeoutMs);
    const auto stuckFrom = begin + std::chrono::milliseconds(startAnswerMs);
    while (runsInside.load() > own) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end)
            return false;
        // Every run left is inside a hardware start that has not answered: no stop reaches a
        // start, so waiting longer only holds the closing (the removal's library thread). Its
        // library keeps the hardware until the start returns, which then finds it handed back.
        if (runsInside.load() - own <= hwStartsInside.load() && now >= stuckFrom)
            return false;
        abortForClosing();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int Dev::deviceType() { return 0; }

int Dev::deviceInfo(_DevInfo* record)
{
    if (!record)
        return logError(ZV_ERR_INVALID_ARG, "Device info cannot be NULL.");
    *record = infoCopy();
    return 0;
}

bool Dev::isBusy()
{
    return hwDev.with([](IHwDev* hw) { return hw->isBusy(); }, false);
}

int Dev::restartDevice() { return 0; }

int Dev::registerEvent(const char* name, DevEventFunc listener, long user)
{
    if (!devMutex.lock(DEVICE_MUTEX_WAIT_MS))
        return logError(ZV_ERR_DEVICE_BUSY, "%s", DEVICE_MUTEX_TEXT);
    int result = eventMgr.addEventListener(name, listener, user);
    devMutex.unlock();
    return result;
}

int Dev::unregisterEvent(const char* name, DevEventFunc listener, long user)
{
    if (!devMutex.lock(DEVICE_MUTEX_WAIT_MS))
        return logError(ZV_ERR_DEVICE_BUSY, "%s", DEVICE_MUTEX_TEXT);
    int result = eventMgr.removeEventListener(name, listener, user);
    devMutex.unlock();
    return result;
}

int Dev::registerLogEvent(DevLogFunc callback, long user)
{
    DevGuard guard(*this);
    if (guard.result())
        return guard.result();
    // A null receiver would be called by the next report.
    if (!callback)
        return logError(ZV_ERR_INVALID_ARG, "Log event func cannot be NULL.");
    auto receiver = std::make_shared<LogCbInfo>();
    receiver->callback = callback;
    receiver->user = user;
    logMutex.lock(ZV_TIMEOUT_INFINITE);
    logCallbacks.push_back(std::move(receiver));
    logMutex.unlock();
    return 0;
}

int Dev::unregisterLogEvent(DevLogFunc callback, long user)
{
    std::shared_ptr<LogCbInfo> removed;
    {
        DevGuard guard(*this);
        if (guard.result())
            return guard.result();
        logMutex.lock(ZV_TIMEOUT_INFINITE);
        for (auto it = logCallbacks.begin(); it != logCallbacks.end(); ++it) {
            if ((*it)->callback == callback && (*it)->user == user) {
                removed = *it;
                removed->gate.shut();
                logCallbacks.erase(it);
                break;
            }
        }
        logMutex.unlock();
    }
    if (!removed)
        return logError(ZV_ERR_NOT_FOUND, "Cannot unregister log event func. Function not registered.");
    // With the device lock let go: the running call may be inside a call of this device.
    removed->gate.waitIdle();
    return 0;
}

void Dev::closeLogReceivers()
{
    std::vector<std::shared_ptr<LogCbInfo>> closing;
    logMutex.lock(ZV_TIMEOUT_INFINITE);
    closing.swap(logCallbacks);
    for (const auto& receiver : closing)
        receiver->gate.shut();
    logMutex.unlock();
    for (const auto& receiver : closing)
        receiver->gate.waitIdle();
}

int Dev::fullNameStr(IString* name)
{
    if (name)
        name->set(fullNameCopy().c_str());
    return 0;
}

int Dev::deviceIDStr(IString* id)
{
    std::string copy;
    {
        std::lock_guard<std::mutex> hold(textGuard);
        copy = deviceIdText;
    }
    if (id)
        id->set(copy.c_str());
    return 0;
}

std::string Dev::fullNameCopy() const
{
    std::lock_guard<std::mutex> hold(textGuard);
    return fullNameText;
}

_DevInfo Dev::infoCopy() const
{
    std::lock_guard<std::mutex> hold(textGuard);
    return info;
}

IParamMgr* Dev::paramsNow() const
{
    std::lock_guard<std::mutex> hold(textGuard);
    return params;
}

void Dev::takeHardwareParams()
{
    IParamMgr* list = nullptr;
    if (HwScope use(*this); use && hwDev.get())
        list = hwDev->parameters();
    std::lock_guard<std::mutex> hold(textGuard);
    params = list;
}

void Dev::namesFor(const _DevInfo& record, std::string* fullName, std::string* id)
{
    *fullName = str::format("%s %u", record.name ? record.name : "", record.serial);
    *id = str::format("%u", record.serial);
}

int Dev::lockDevice()
{
    if (!busyLock.lock())
        return ZV_ERR_DEVICE_BUSY;
    fireEvent(evtLockChanged, 1);
    return 0;
}

int Dev::unlockDevice(bool force)
{
    if (busyLock.unlock(force))
        fireEvent(evtLockChanged, 0);
    else
        logError(ZV_ERR_NOT_OWNER, "Cannot unlock device %s. This thread is not the owner", fullNameCopy().c_str());
    return 0;
}

bool Dev::isDeviceLocked() { return busyLock.isLocked(); }

bool Dev::isConnected()
{
    if (!busyLock.lock()) {
        logDevLockError();
        return true;
    }
    bool connected = hwDev.with([](IHwDev* hw) { return hw->isConnected(); }, false);
    busyLock.unlock(false);
    return connected;
}

int Dev::reconnect()
{
    DevGuard guard(*this);
    if (guard.result())
        return guard.result();
    fireEvent(evtCfgChanged, 0);
    return 0;
}

IParamMgr* Dev::parameters() { return paramsNow(); }

int Dev::loadFactoryConfig() { return ZV_ERR_NOT_FOUND; }

int Dev::loadConfigFromFile(const char* path)
{
    DevGuard guard(*this);
    if (guard.result())
        return guard.result();
    std::string file = path ? path : "";
    ISettings* store = createConfigStore(file, false);
    if (!store)
        return logError(ZV_ERR_UNKNOWN_FILE_TYPE, "Unknown file type %s", file.c_str());
    if (int rc = store->load(); rc != 0) {
        const std::string reason = storeFailure(store, rc);
        store->destroy();
        return logError(ZV_ERR_READ_FILE, "Cannot read settings from file %s (%s)", file.c_str(), reason.c_str());
    }
    // Another detector's file would apply its keys that this one shares (bias, layout) and
    // fail on every chip section it lacks: nothing of it is taken.
    if (const auto [theirs, ours] = foreignConfigDetector(store); !theirs.empty()) {
        store->destroy();
        return logError(ZV_ERR_WRONG_TYPE, "The configuration file %s is for a %s, not a %s", file.c_str(),
                        theirs.c_str(), ours.c_str());
    }
    int result = loadConfigWhole(store, file);
    store->destroy();
    if (result == 0)
        configRead = true;
    return result;
}

namespace {
// The device whose whole load runs on this thread: its loads inside are the parts of it.
thread_local const Dev* wholeLoadOf = nullptr;
} // namespace

bool Dev::wholeLoadRunsHere() const { return wholeLoadOf == this; }

int Dev::loadConfigWhole(ISettings* store, const std::string& what)
{
    const Dev* outer = wholeLoadOf;
    wholeLoadOf = this;
    struct Restore {
        const Dev* outer;
        ~Restore() { wholeLoadOf = outer; }
    } restore{outer};
    if (settingUpConfig)
        return loadConfigFromSettings(store);
    // The configuration as it stands, in the store that keeps every value's type and bits.
    SettingsBin before("");
    const bool kept = saveConfigToSettings(&before) == 0;
    const int result = loadConfigFromSettings(store);
    if (result == 0 || !kept)
        return result;
    std::string reason;
    {
        std::lock_guard<std::mutex> hold(textGuard);
        reason = lastErrorText;
    }
    const int restored = loadConfigFromSettings(&before);
    if (restored != 0)
        return logError(result, "The configuration %s was not loaded whole (%s), and the one before could not be put back",
                        what.c_str(), reason.c_str());
    return logError(result, "The configuration %s was not loaded (%s); the configuration stays as it was",
                    what.c_str(), reason.c_str());
}

std::pair<std::string, std::string> Dev::foreignConfigDetector(const ISettings*) const { return {}; }

int Dev::saveConfigToFile(const char* path)
{
    DevGuard guard(*this);
    if (guard.result())
        return guard.result();
    std::string file = path ? path : "";
    ISettings* store = createConfigStore(file, true);
    if (!store)
        return logError(ZV_ERR_UNKNOWN_FILE_TYPE, "Unknown file type %s", file.c_str());
    int result = saveConfigToSettings(store);
    // A configuration that could not be gathered whole must not replace a good file.
    if (result != 0) {
        store->destroy();
        return result;
    }
    if (int rc = store->save(); rc != 0) {
        const std::string reason = storeFailure(store, rc);
        store->destroy();
        return logError(ZV_ERR_READ_FILE, "Cannot save settings to file %s (%s)", file.c_str(), reason.c_str());
    }
    store->destroy();
    return result;
}

int Dev::loadConfigFromSettings(ISettings* settings)
{
    DevGuard guard(*this);
    if (guard.result())
        return guard.result();
    if (!settings)
        return logError(ZV_ERR_INVALID_ARG, "Settings cannot be NULL.");
    if (HwScope use(*this); use && hwDev.get()) {
        if (IParamMgr* list = paramsNow())
            list->loadFromSettings(settings, "Parameters");
    }
    if (settings->itemExists("", "UserSettings"))
        userStore->loadFromSettings(settings, "UserSettings");
    return 0;
}

int Dev::saveConfigToSettings(ISettings* settings)
{
    DevGuard guard(*this);
    if (guard.result())
        return guard.result();
    if (!settings)
        return logError(ZV_ERR_INVALID_ARG, "Settings cannot be NULL.");
    if (HwScope use(*this); use && hwDev.get()) {
        if (IParamMgr* list = paramsNow())
            list->saveToSettings(settings, "Parameters");
    }
    settings->setString("Info", "ZarvoVersion", zvCore.zarvoVersion());

    struct timeval now;
    gettimeofday(&now, nullptr);
    settings->setString("Info", "DateTime",
                        str::format("%llu", static_cast<unsigned long long>(now.tv_sec)).c_str());
    time_t seconds = now.tv_sec;
    char clock[32] = {0};
    ctime_r(&seconds, clock);
    settings->setString("Info", "DateTimeStr",
                        str::format("%.19s.%06u%.5s", clock, static_cast<unsigned>(now.tv_usec), clock + 19).c_str());

    userStore->saveToSettings(settings, "UserSettings");
    return 0;
}

bool Dev::hasDefaultConfig() { return false; }

ISettings* Dev::userSettings() { return userStore; }

IObject* Dev::privateInterface()
{
    return hwDev.with([](IHwDev* hw) { return hw->privateInterface(); }, static_cast<IObject*>(nullptr));
}

IMenuItem* Dev::menu()
{
    // The root is made with the device and never replaced, so no device lock: listeners ask
    // for the menu while their delivery holds the event lock, and a thread holding the device
    // lock may be waiting for that event lock (registerEvent, a change of the menu itself).
    return menuMgr->rootMenu();
}

int Dev::addMenuItem(const char* module, const char* name, const char* menuPath, uint32_t flags, int position,
                     DevMenuFunc callback, unsigned long long user, uint32_t* itemId)
{
    DevGuard guard(*this);
    if (guard.result())
        return guard.result();
    return menuMgr->add(module, name, menuPath, flags, position, callback, user, itemId);
}

int Dev::removeMenuItem(uint32_t itemId)
{
    DevGuard guard(*this);
    if (guard.result())
        return guard.result();
    return menuMgr->remove(itemId);
}

int Dev::lastErrorString(IString* text)
{
    std::string copy;
    {
        std::lock_guard<std::mutex> hold(textGuard);
        copy = lastErrorText;
    }
    if (text)
        text->set(copy.c_str());
    return 0;
}

int Dev::deviceStatusTextString(IString* text)
{
    std::string copy;
    {
        std::lock_guard<std::mutex> hold(textGuard);
        copy = statusText;
    }
    if (text)
        text->set(copy.c_str());
    return 0;
}

int Dev::deviceStatus()
{
    std::lock_guard<std::mutex> hold(textGuard);
    return statusCode;
}

int Dev::sendRawData(uint8_t* data, uint32_t size, uint64_t arg1, uint64_t arg2, uint64_t arg3)
{
    if (hardwareReleased())
        return logRemovedError();
    return hwDev.with([&](IHwDev* hw) { return hw->sendRawData(data, size, arg1, arg2, arg3); },
                      ZV_ERR_NOT_SUPPORTED);
}

int Dev::receiveRawData(uint8_t* data, uint32_t size, uint64_t arg1, uint64_t arg2, uint64_t arg3)
{
    if (hardwareReleased())
        return logRemovedError();
    return hwDev.with([&](IHwDev* hw) { return hw->receiveRawData(data, size, arg1, arg2, arg3); },
                      ZV_ERR_NOT_SUPPORTED);
}

int Dev::destroy()
{
    beforeDestroy();
    delete this;
    return 0;
}

void Dev::releaseHardware(uint32_t waitMs)
{
    // A guarded call in progress ends before the mark (bounded, as the device mutex always
    // is); the mutex is not held across the rest, which waits for threads that take it.
    const bool held = devMutex.lock(waitMs == 0 ? 0 : DEVICE_MUTEX_WAIT_MS);
    hwReleased = true;
    if (held)
        devMutex.unlock();
    // The parameter list is the hardware library's: nobody gets it from here on.
    {
        std::lock_guard<std::mutex> hold(textGuard);
        params = nullptr;
    }
    // Uses admitted before the mark, on other threads, end first; this thread's own end only
    // once it returns to them.
    const int own = static_cast<int>(std::count(tHwUses.begin(), tHwUses.end(), this));
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    bool drained = true;
    while (hwUses.load() > own) {
        if (std::chrono::steady_clock::now() >= end) {
            drained = false;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!drained)
        zvLogMsg(0, "%s: a call was still inside the hardware %u ms after its removal.", fullNameCopy().c_str(),
                 waitMs);
    beforeDestroy();
    hwGone = true;
    // A nested use admitted after the mark (a start that answered late, stopping its run) may
    // be about to call the hardware: the library frees it once this returns, so those uses
    // end first. They are single calls of a hardware that answers again, never the run that
    // was given up on.
    const int ownLate = static_cast<int>(std::count(tLateHwUses.begin(), tLateHwUses.end(), this));
    const auto lateEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(HW_RELEASE_WAIT_MS);
    while (lateHwUses.load() > ownLate && std::chrono::steady_clock::now() < lateEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool Dev::hwEnter()
{
    // Counted first, tested after: a hand-over that marks the hardware in between sees the
    // count and waits for this use.
    hwUses.fetch_add(1);
    const bool nested = contains(tHwUses, this);
    if (nested ? hwGone.load() : hwReleased.load()) {
        hwUses.fetch_sub(1);
        return false;
    }
    if (nested && hwReleased.load()) {
        // After the mark: counted first, tested after, as above, so that the hand-over's end
        // either sees this use and waits for it or this use sees the end.
        lateHwUses.fetch_add(1);
        if (hwGone.load()) {
            lateHwUses.fetch_sub(1);
            hwUses.fetch_sub(1);
            return false;
        }
        tLateHwUses.push_back(this);
    }
    tHwUses.push_back(this);
    return true;
}

void Dev::hwLeave()
{
    // Uses admitted after the hand-over began are the innermost ones of this device.
    if (contains(tLateHwUses, this)) {
        tLateHwUses.eraseLast(this);
        lateHwUses.fetch_sub(1);
    }
    tHwUses.eraseLast(this);
    hwUses.fetch_sub(1);
}

int Dev::logRemovedError() { return logError(ZV_ERR_DEVICE_BUSY, "The device was removed."); }

void Dev::beforeDestroy()
{
    // Once the hand-over has ended the hardware device is the library's alone.
    if (hwDev.unchecked() && !hwGone)
        hwDev.unchecked()->setLogMsgFunc(&Dev::hwLogMsgFuncWrapper, nullptr);
    hwGate->close();
}

namespace {
// The gate a call of this thread is running through, so that a device closed from inside
// one of its own reports does not wait for that report to end.
thread_local HwEventGate* gateOfThisThread = nullptr;
} // namespace

HwEventGate* HwEventGate::create(void* target)
{
    // Allocated once and never destroyed, not even at exit: a library thread may still report.
    static std::mutex listLock;
    static auto* gates = new std::vector<HwEventGate*>;
    auto* gate = new HwEventGate(target);
    std::lock_guard<std::mutex> hold(listLock);
    gates->push_back(gate);
    return gate;
}

void* HwEventGate::enter(HwEventGate*& outer)
{
    std::lock_guard<std::mutex> hold(lock);
    if (!target)
        return nullptr;
    ++running;
    outer = gateOfThisThread;
    gateOfThisThread = this;
    return target;
}

void HwEventGate::leave(HwEventGate* outer)
{
    gateOfThisThread = outer;
    std::lock_guard<std::mutex> hold(lock);
    if (--running <= 1)
        idle.notify_all();
}

void HwEventGate::close()
{
    std::unique_lock<std::mutex> hold(lock);
    target = nullptr;
    const int own = gateOfThisThread == this ? 1 : 0;
    idle.wait(hold, [&] { return running <= own; });
}

int Dev::executeCE(uint16_t command, void** args, void* result)
{
    if (hardwareReleased())
        return logRemovedError();
    return hwDev.with([&](IHwDev* hw) { return hw->executeCE(command, args, result); }, ZV_ERR_NOT_SUPPORTED);
}

void* Dev::statusCE() { return paramsNow(); }
void* Dev::lastDataCE() { return nullptr; }
int Dev::destroyCE() { return 0; }

// ---------------------------------------------------------------------------------------
// Life cycle

int Dev::initDevice()
{
    // A reconnect gives the device its identity again while other threads copy its names and
    // log under them: everything is read from the hardware first and replaced at once.
    _DevInfo record = infoCopy();
    IParamMgr* list = paramsNow();
    HwScope use(*this);
    if (!use)
        return logRemovedError();
    if (hwDev.get()) {
        record = _DevInfo{};
        hwDev->devInfo(&record);
        list = hwDev->parameters();
    }
    std::string fullName;
    std::string id;
    namesFor(record, &fullName, &id);
    {
        std::lock_guard<std::mutex> hold(textGuard);
        info = record;
        params = list;
        fullNameText = fullName;
        deviceIdText = id;
    }
    if (hwDev.get())
        hwDev->setLogMsgFunc(&Dev::hwLogMsgFuncWrapper, hwGate);
    checkDeviceStatus(false);

    // A second initialisation (a reconnect) keeps the thread that already runs.
    if (statusThreadRunning)
        return 0;
    statusThreadStop = false;
    statusStarted.reset();
    // Wait until the thread runs: a closeDevice right after this call must find it running,
    // or it would return while the thread is about to start on a device being destroyed.
    if (ThreadWrapper::start(&Dev::statusThreadWrapper, this) == 0)
        statusStarted.wait(ZV_TIMEOUT_INFINITE);
    return 0;
}

void Dev::stopStatusThread()
{
    {
        std::lock_guard<std::mutex> hold(statusWaitLock);
        statusThreadStop = true;
    }
    statusWake.notify_all();
    while (statusThreadRunning)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int Dev::closeDevice()
{
    stopStatusThread();
    return 0;
}

void Dev::loadIniSettings(ISettings*) {}

void Dev::onAllDevicesInitialized() {}

void Dev::checkHasDefaultConfiguration()
{
    if (configRead || !hasDefaultConfig())
        return;
    String place;
    defaultConfigFileNameString(&place);
    const std::string where = place.str();
    if (where.empty())
        logError(ZV_ERR_OPEN_FILE, "No configuration for the device found. Please load the configuration from "
                                   "factory directory or from installation media.");
    else
        logError(ZV_ERR_OPEN_FILE,
                 "No configuration for the device found. Please load the configuration from factory directory or "
                 "from installation media. Looked for %s.",
                 where.c_str());
}

void Dev::onHwEventFunc(uint32_t event, long value)
{
    if (event == ZV_HWEVT_SETTINGS_CHANGED) {
        fireEvent(evtSettingsChanged, value);
    } else if (event == ZV_HWEVT_STATUS_CHANGED) {
        HwScope use(*this);
        if (!use || !hwDev.get())
            return;
        int code = hwDev->deviceStatus();
        const char* text = hwDev->deviceStatusText();
        {
            std::lock_guard<std::mutex> hold(textGuard);
            statusCode = code;
            statusText = text ? text : "";
        }
        fireEvent(evtStatusChanged, code);
    }
}

void Dev::checkDeviceStatus(bool fire)
{
    HwScope use(*this);
    if (!use || !hwDev.get())
        return;
    int code = hwDev->deviceStatus();
    const char* reported = hwDev->deviceStatusText();
    std::string text = reported ? reported : "";
    {
        std::lock_guard<std::mutex> hold(textGuard);
        if (code == statusCode && text == statusText)
            return;
        statusCode = code;
        statusText = text;
    }
    if (fire)
        fireEvent(evtStatusChanged, code);
    if (code == ZV_DEVSTATUS_ERROR)
        logError(ZV_ERR_HW_FAILED, "Device failure: %s",
                 text.empty() ? "the hardware gave no reason" : text.c_str());
}

void Dev::statusThreadWrapper(void* user) { static_cast<Dev*>(user)->statusThread(); }

void Dev::statusThread()
{
    statusThreadRunning = true;
    statusStarted.set();
    while (!statusThreadStop) {
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(statusPeriod));
        {
            // A condition wait rather than sleeping slices: closeDevice ends the thread at
            // once, so closing many devices at exit takes no time.
            std::unique_lock<std::mutex> hold(statusWaitLock);
            statusWake.wait_until(hold, deadline, [this] { return statusThreadStop.load(); });
        }
        if (statusThreadStop)
            break;
        // A device somebody owns is left alone: its owner sees the status through events.
        if (isDeviceLocked())
            continue;
        if (!devMutex.lock(STATUS_MUTEX_WAIT_MS))
            continue;
        if (!busyLock.isLocked())
            checkDeviceStatus(true);
        devMutex.unlock();
    }
    // The last access to the device: closeDevice may free it as soon as it sees this.
    statusThreadRunning = false;
}

// ---------------------------------------------------------------------------------------
// Messages

void Dev::hwLogMsgFuncWrapper(uint32_t level, const char* text, void* user)
{
    throughHwGate<Dev>(user, [&](Dev* device) { device->hwLogMsgFunc(level, text); });
}

void Dev::hwLogMsgFunc(uint32_t level, const char* text)
{
    // The library's text may hold '%' (file names, percentages): it is data, never a format.
    std::string message = fullNameCopy() + ": " + (text ? text : "");
    logError(level == 2 || level == 3 ? 0 : -1, "%s", message.c_str());
}

int Dev::logDevLockError() { return logError(ZV_ERR_DEVICE_BUSY, "%s", BUSY_LOCK_TEXT); }

int Dev::logError(int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    logErrorV(code, format, args);
    va_end(args);
    return code;
}

int Dev::logErrorV(int code, const char* format, va_list args)
{
    std::vector<std::shared_ptr<LogCbInfo>> receivers;
    std::string message = formatLogText(format, args);
    logMutex.lock(ZV_TIMEOUT_INFINITE);
    {
        std::lock_guard<std::mutex> hold(textGuard);
        lastErrorText = message;
    }
    std::string line = fullNameCopy() + ": " + message;
    zvCore.logMsg(ZvCore::MODULE_NAME, ZV_LOGFLG_NO_CALLBACKS, "%s", line.c_str());
    if (zvCore.logStackTrace()) {
        std::string trace = "Stack Trace:\n" + getStackTrace(true) + "\n";
        zvCore.logMsg(ZvCore::MODULE_NAME, ZV_LOGFLG_NO_CALLBACKS, "%s", trace.c_str());
    }
    receivers = logCallbacks;
    logMutex.unlock();
    if (receivers.empty())
        return code;
    // Without the log lock: a receiver may stop the run on an error, and the run's end
    // reports through this lock. A receiver removed meanwhile (also by an earlier one of
    // this report) is skipped. While they run, this thread counts as inside a listener of
    // this device: the report may come from the run's own thread, so a stop asked for here
    // must not wait for the run to end.
    const std::string stamped = getLastTime() + message;
    tFiring.push_back(this);
    struct Pop {
        ~Pop() { tFiring.pop_back(); }
    } pop;
    for (const auto& receiver : receivers)
        receiver->gate.run([&] { receiver->callback(code != 0 ? 1 : 0, stamped.c_str(), receiver->user); });
    return code;
}

} // namespace zv
