// The implementation base of every core device: the wrapped hardware device, the busy lock,
// the device mutex, named events, log callbacks, the device menu, user settings, the last
// error, the status kept fresh by a status thread, and the configuration in settings stores
// and files.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <thread>
#include <type_traits>
#include <vector>

#include "callgate.h"
#include "eventmgr.h"
#include "threads.h"
#include "zv/IDev.h"
#include "zv/IHwDev.h"

namespace zv {

class IMenuItem;
class IObject;
class IParamMgr;
class ISettings;
class MenuMgr;
class SettingsMem;

// The busy lock: owned by one thread at a time, nestable, never waited for. An acquisition
// holds it for its whole run and a client between lockDevice and unlockDevice; single
// operations take it before the device mutex so that a device owned by one thread refuses
// everybody else at once instead of making them wait.
class DevSync {
public:
    DevSync();
    virtual ~DevSync();

    DevSync(const DevSync&) = delete;
    DevSync& operator=(const DevSync&) = delete;

    // Takes one level for the calling thread: true when the lock was free or is the caller's
    // already (and, while it is handed over, only for the thread it was handed to).
    bool lock();
    // Not forced: releases one level when the caller owns it (true), else false and nothing
    // changes. Forced: releases one level whoever calls; true.
    bool unlock(bool force);
    // Takes no lock: listeners ask while their delivery holds the event lock, and a thread
    // that holds the guard (saving the configuration) may be waiting inside the hardware
    // library, which can wait for the event lock while it reports progress.
    bool isLocked();

    // Hands the lock to the calling thread (the hardware library's event thread) while the
    // owner waits for its acquisition, and gives it back. In between only that thread may
    // take and release levels; the owner's nesting count is kept aside and restored, so
    // whatever the event thread's listeners do with the lock, the owner finds it exactly as
    // it left it.
    void temporaryUnlockStart();
    void temporaryUnlockFinish();

    // Held only while the fields below are read or changed.
    ThreadSyncObject guard;
    pthread_t owner{};
    pthread_t savedOwner{};
    // Changed only under the guard.
    std::atomic<bool> locked{false};
    int32_t count = 0;

private:
    int32_t savedCount = 0;
    bool savedLocked = false;
    bool handedOver = false;
};

// One registered log receiver. Its calls pass its gate, without any of the device's locks,
// so that its removal (or the device's end) can wait until none of them runs.
struct LogCbInfo {
    DevLogFunc callback = nullptr;
    long user = 0;
    CallGate gate;
};

// The local time as "(hh:mm:ss.mmm) ", the prefix of every text a log callback receives.
std::string getLastTime();

// What the hardware library holds to reach a device with its reports and log lines. A report
// already on its way when the device goes away must find the gate closed, not a destroyed
// device: the library may have read its callback just before it was taken back. Closing waits
// for the calls running on other threads; a gate is never freed, so a late call always finds it.
class HwEventGate {
public:
    // A new open gate to target, kept in a process-wide list for the rest of the process.
    static HwEventGate* create(void* target);
    // The target, counted as running until leave(); null once closed. The gate the thread
    // was running through before is kept in outer and given back to leave().
    void* enter(HwEventGate*& outer);
    void leave(HwEventGate* outer);
    // No call reaches the target from now on; returns when the calls of other threads are done.
    void close();

private:
    explicit HwEventGate(void* target) : target(target) {}

    std::mutex lock;
    std::condition_variable idle;
    void* target;
    int running = 0;
};

// Runs f(target) for a call of the hardware library that carries a gate as its user value.
template <class Target, class F>
void throughHwGate(void* user, F&& f)
{
    auto* gate = static_cast<HwEventGate*>(user);
    if (!gate)
        return;
    HwEventGate* outer = nullptr;
    void* target = gate->enter(outer);
    if (!target)
        return;
    struct Leave {
        HwEventGate* gate;
        HwEventGate* outer;
        ~Leave() { gate->leave(outer); }
    } leave{gate, outer};
    f(static_cast<Target*>(target));
}

// Dev is not an IDev itself: each concrete device derives from Dev (directly or through
// DevMpx) and from its own interface, and implements every interface operation by calling
// its member of the same name (DevIface below does that). The device manager keeps Dev
// pointers and hands out idev().
class ZV_TYPE_VISIBLE Dev {
public:
    // The hardware device belongs to its library and must outlive this object.
    explicit Dev(IHwDev* hwDev);
    // Joins the status thread when closeDevice did not, then frees menus and settings.
    virtual ~Dev();

    Dev(const Dev&) = delete;
    Dev& operator=(const Dev&) = delete;

    virtual int deviceType();
    virtual int deviceInfo(_DevInfo* info);
    virtual bool isBusy();
    virtual int restartDevice();
    virtual int registerEvent(const char* name, DevEventFunc listener, long user);
    virtual int unregisterEvent(const char* name, DevEventFunc listener, long user);
    // A log receiver is called on the reporting thread with none of the device's locks held
    // by the report itself, so it may call the device (stop the run on an error). Its removal
    // returns once no call of it runs on another thread; one made from inside its own call
    // does not wait for that call.
    virtual int registerLogEvent(DevLogFunc callback, long user);
    virtual int unregisterLogEvent(DevLogFunc callback, long user);
    virtual int fullNameStr(IString* name);
    virtual int deviceIDStr(IString* id);
    virtual int lockDevice();
    virtual int unlockDevice(bool force);
    virtual bool isDeviceLocked();
    virtual bool isConnected();
    virtual int reconnect();
    virtual IParamMgr* parameters();
    virtual int loadFactoryConfig();
    virtual int loadConfigFromFile(const char* path);
    virtual int saveConfigToFile(const char* path);
    virtual int loadConfigFromSettings(ISettings* settings);
    virtual int saveConfigToSettings(ISettings* settings);
    virtual int defaultConfigFileNameString(IString* path) = 0;
    virtual bool hasDefaultConfig();
    virtual ISettings* userSettings();
    virtual IObject* privateInterface();
    virtual IMenuItem* menu();
    virtual int addMenuItem(const char* module, const char* name, const char* menuPath, uint32_t flags,
                            int position, DevMenuFunc callback, unsigned long long user, uint32_t* itemId);
    virtual int removeMenuItem(uint32_t itemId);
    virtual int lastErrorString(IString* text);
    virtual int deviceStatusTextString(IString* text);
    virtual int deviceStatus();
    virtual int sendRawData(uint8_t* data, uint32_t size, uint64_t arg1, uint64_t arg2, uint64_t arg3);
    virtual int receiveRawData(uint8_t* data, uint32_t size, uint64_t arg1, uint64_t arg2, uint64_t arg3);
    // Closes the hardware's ways into this device (beforeDestroy), then deletes it.
    virtual int destroy();
    virtual int executeCE(uint16_t command, void** args, void* result);
    virtual void* statusCE();
    virtual void* lastDataCE();
    virtual int destroyCE();

    // Identity, log function, parameters, names, first status check (without events), and
    // the status thread, which runs when this returns. 0.
    virtual int initDevice();
    // Stops the status thread and returns once it has ended. 0.
    virtual int closeDevice();
    // Reads the device's keys of the main settings; nothing in the base.
    virtual void loadIniSettings(ISettings* mainSettings);
    // When a loaded configuration store was written for another kind of detector: that
    // detector's name and this device's ("Timepix3", "Medipix3"); empty names otherwise, and
    // always in the base.
    virtual std::pair<std::string, std::string> foreignConfigDetector(const ISettings* store) const;
    // A message of the hardware library: logged literally as the device's error (code 0 for
    // levels 2 and 3, -1 otherwise).
    virtual void hwLogMsgFunc(uint32_t level, const char* text);
    virtual IDev* idev() = 0;
    virtual void onAllDevicesInitialized();
    // Logs -1010, with the file the device looked for, when the device still runs on built-in
    // values and no configuration was read since it started.
    virtual void checkHasDefaultConfiguration();
    // Status (8) and settings (13) events of the hardware; the rest is the subclasses'.
    virtual void onHwEventFunc(uint32_t event, long value);

    // Reports an error: the text becomes the last error and goes with the full name to the
    // core log, under the log lock; then, with the log lock let go, it goes with a time
    // prefix to the log receivers registered at that moment. Returns code.
    int logError(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
    int logErrorV(int code, const char* format, va_list args);
    // -1024 "Cannot perform operation - The device is busy or locked.".
    int logDevLockError();
    // Drops every log receiver and waits until none runs on another thread.
    void closeLogReceivers();
    // Reads the hardware status; a change is stored, fired when asked, and a failure status
    // logged.
    void checkDeviceStatus(bool fire);

    static void hwLogMsgFuncWrapper(uint32_t level, const char* text, void* user);
    static void statusThreadWrapper(void* user);

    // Copies taken under the device's text lock: a reconnect replaces them on its own thread.
    std::string fullNameCopy() const;
    _DevInfo infoCopy() const;
    IParamMgr* paramsNow() const;
    // Takes the hardware's parameter list anew: it is the library's, and a close or open of
    // the hardware frees it or makes another one.
    void takeHardwareParams();

    // The wrapped hardware device (the device manager finds a device by it on removal); null
    // once handed back.
    IHwDev* hwDevice() const { return hardwareReleased() ? nullptr : hwDev.unchecked(); }

    // Closing for good (the core's shutdown, an unplugged device): from now on no new
    // acquisition starts. Any thread.
    void beginClosing() { closing = true; }
    bool isClosing() const { return closing; }
    // For a removed device that is destroyed later than its hardware device (a call still
    // holds it): the hand-over of the hardware device to its library, which frees it once the
    // removal returns. Marks the hardware as handed back under the device mutex (taken within
    // its usual bound), so that every later use is refused; waits, at most
    // waitMs (HW_RELEASE_WAIT_MS), for the uses admitted before on other threads; ends the
    // hardware's reports to the device while the hardware device still exists; and forgets
    // the hardware device, so that the destroy does not reach it. Called once, on the
    // removing thread.
    void releaseHardware(uint32_t waitMs = HW_RELEASE_WAIT_MS);
    static constexpr uint32_t HW_RELEASE_WAIT_MS = 5000;
    // Whether the hardware device was handed back: no call reaches it any more, and every
    // guarded call answers -1024 "The device was removed.".
    bool hardwareReleased() const { return hwReleased.load(); }
    // Logs and returns -1024 "The device was removed.".
    int logRemovedError();

    // Admission of the calling thread to the hardware device (see the hardware rule beside
    // the device's locks in devmpx.h): true, and counted as a use until hwLeave, unless the
    // hardware was handed back. A use nested in an admitted one of the same thread is
    // admitted until the hand-over has ended.
    bool hwEnter();
    void hwLeave();
    // One admitted use for the length of a scope; false when refused (nothing held then).
    class HwScope {
    public:
        explicit HwScope(Dev& dev) : mDev(dev), mAdmitted(dev.hwEnter()) {}
        ~HwScope()
        {
            if (mAdmitted)
                mDev.hwLeave();
        }
        HwScope(const HwScope&) = delete;
        HwScope& operator=(const HwScope&) = delete;
        explicit operator bool() const { return mAdmitted; }

    private:
        Dev& mDev;
        const bool mAdmitted;
    };
    // The one way to a typed view of the hardware device (the base one, a family's, an
    // instrument's). hw->call() admits the call for its length (a refused one finds a null
    // pointer: code that may run after the hand-over asks first, with with() or a guard);
    // with() runs a use inside an admission, or answers refused.
    template <class Hw>
    class HwLink {
    public:
        HwLink(Dev& owner, Hw* hw) : mOwner(owner), mHw(hw) {}
        HwLink(const HwLink&) = delete;
        HwLink& operator=(const HwLink&) = delete;

        class Call {
        public:
            explicit Call(const HwLink& link) : mScope(link.mOwner), mHw(mScope ? link.mHw : nullptr) {}
            Hw* operator->() const { return mHw; }

        private:
            HwScope mScope;
            Hw* const mHw;
        };
        Call operator->() const { return Call(*this); }
        // A hardware device of this kind exists and was not handed back (the answer may be
        // stale unless the caller is inside an admitted use).
        explicit operator bool() const { return mHw && !mOwner.hardwareReleased(); }
        // Inside an admitted use of this thread: the view (null when the device has none).
        Hw* get() const { return mHw; }
        // use(view) inside an admission; refused (a value, or a function giving it) when there
        // is no hardware device to reach.
        template <class Use, class R>
        auto with(Use&& use, R&& refused) const -> decltype(use(static_cast<Hw*>(nullptr)))
        {
            HwScope scope(mOwner);
            if (!scope || !mHw) {
                if constexpr (std::is_invocable_v<R>)
                    return refused();
                else
                    return refused;
            }
            return use(mHw);
        }
        // The view without admission: only for the hand-over itself and the lookup of a
        // removed device by its hardware device.
        Hw* unchecked() const { return mHw; }

    private:
        Dev& mOwner;
        Hw* const mHw;
    };
    // Waits, at most timeoutMs, until no acquisition call is inside this device any more,
    // asking running ones to abort meanwhile (abortForClosing: asked, never waited for). A
    // call that the waiting thread itself is inside (a listener closing the core) is not
    // waited for. True when none is left.
    // Runs that are all inside a hardware start that has not answered within startAnswerMs
    // are not waited for further.
    bool waitForRunsToEnd(uint32_t timeoutMs, uint32_t startAnswerMs = HW_START_ANSWER_MS);
    static constexpr uint32_t HW_START_ANSWER_MS = 1000;
    // Gives up on the runs still inside after the closing's wait (a start that never
    // answers): the close that follows waits for them no more, and the device is never
    // destroyed under them (it is left in memory, its hardware handed back). Any thread.
    void abandonRuns() { runsGivenUp = true; }
    bool runsAbandoned() const { return runsGivenUp.load(); }
    // Whether an acquisition call of another thread is inside this device.
    bool hasRunsInside() const;
    // For a device left in memory, its hardware handed back, under a run given up on (a start
    // that never answers): lets go of what only its guarded calls and its data path reach
    // (acquired frames, configuration copies, tables), which refuse or no longer run once the
    // hardware is handed back, so that only a small shell stays. Nothing in the base.
    virtual void dropToShell() {}
    // Asks the runs inside to abort, without waiting for them.
    void askRunsToStop()
    {
        if (hasRunsInside())
            abortForClosing();
    }
    // Whether the calling thread runs inside a listener of this device's events or one of
    // its log receivers.
    bool firingOnThisThread() const;
    // Whether the calling thread is the closing's, saving the device's configuration: its
    // guarded calls take the device mutex but not the busy lock, which a run left inside (a
    // start that never answers) or a client may hold for good. The configuration is the
    // core's copy, which such a run does not change; the save holds the busy lock's guard, so
    // that nobody takes or lets go of the lock meanwhile.
    bool savesForClosing() const { return closingSaver.load() == std::this_thread::get_id(); }

protected:
    friend class DevGuard;

    // Loads store as the device's whole configuration, or none of it: a load that fails
    // part-way (a value out of its bounds, a chip's part missing or cut short, a write the
    // device refused) puts back the configuration as it was before, so that neither a later
    // write nor the closing save takes up what was loaded up to the failure. what names the
    // source in the report. The load's result; call under the device's guard.
    int loadConfigWhole(ISettings* store, const std::string& what);
    // True on the thread that runs this device's loadConfigWhole, while it runs.
    bool wholeLoadRunsHere() const;
    // Set while the device's set-up reads its configuration: the device holds nothing but its
    // built-in defaults then, and putting those back after a part-way failure would have the
    // closing save replace the user's file with them, so the set-up keeps what the file gave.
    std::atomic<bool> settingUpConfig{false};

    // The closing's save of the configuration for its scope (savesForClosing): the busy
    // lock's guard is held and the calling thread's guarded calls pass the busy lock.
    class ClosingSave {
    public:
        explicit ClosingSave(Dev& dev) : mDev(dev)
        {
            mDev.busyLock.guard.lock(ZV_TIMEOUT_INFINITE);
            mDev.closingSaver = std::this_thread::get_id();
        }
        ~ClosingSave()
        {
            mDev.closingSaver = std::thread::id();
            mDev.busyLock.guard.unlock();
        }
        ClosingSave(const ClosingSave&) = delete;
        ClosingSave& operator=(const ClosingSave&) = delete;

    private:
        Dev& mDev;
    };

    void statusThread();
    // Asks the status thread to end and waits until it has.
    void stopStatusThread();
    // Runs in destroy() while the whole object still exists: what a subclass must end before
    // any of its destructors runs (threads, the hardware's reports). The base closes the gate.
    virtual void beforeDestroy();
    // The full name and the identifier text of a device with this hardware information; the
    // pixel devices name themselves by their chips.
    virtual void namesFor(const _DevInfo& record, std::string* fullName, std::string* id);
    // Fires one of this device's events.
    void fireEvent(uint32_t id, long value);
    // Marks a call of a hardware start for its length (waitForRunsToEnd).
    class HwStartScope {
    public:
        // Counts the runs of this thread in this device (a run may be nested in another).
        explicit HwStartScope(Dev& dev);
        ~HwStartScope();
        HwStartScope(const HwStartScope&) = delete;
        HwStartScope& operator=(const HwStartScope&) = delete;

    private:
        Dev& mDev;
        const int mRuns;
    };
    // Stops whatever acquisition runs, for waitForRunsToEnd; nothing in the base.
    virtual void abortForClosing() {}
    // Whether the hand-over has ended: the hardware device is the library's alone.
    bool hardwareGone() const { return hwGone.load(); }

    // Marks an acquisition call for its whole length: waitForRunsToEnd waits for it. Check
    // isClosing() after making one, never before, so that a call either sees the flag or is
    // seen by the closing thread.
    class RunScope {
    public:
        explicit RunScope(Dev& dev);
        ~RunScope();
        RunScope(const RunScope&) = delete;
        RunScope& operator=(const RunScope&) = delete;

    private:
        Dev& dev;
    };

    DevSync busyLock;
    ThreadSyncObject devMutex;
    ThreadSyncObject logMutex;
    HwLink<IHwDev> hwDev;
    // The hardware library's way to this device; given to it as the callbacks' user value.
    HwEventGate* const hwGate;
    MenuMgr* menuMgr;
    // info, params, fullNameText and deviceIdText are replaced by initDevice under textGuard;
    // a thread that may run beside a reconnect reads them through the copies above.
    _DevInfo info{};
    IParamMgr* params = nullptr;
    SettingsMem* userStore;
    EventMgrN eventMgr;
    std::string fullNameText;
    std::string deviceIdText;
    std::string statusText;
    std::string lastErrorText;
    // Guarded by logMutex, which is never held while a receiver runs.
    std::vector<std::shared_ptr<LogCbInfo>> logCallbacks;
    uint32_t evtCfgChanged = 0;
    uint32_t evtMenuChanged = 0;
    uint32_t evtStatusChanged = 0;
    uint32_t evtSettingsChanged = 0;
    uint32_t evtLockChanged = 0;
    int statusCode = 0;
    std::atomic<bool> statusThreadRunning{false};
    std::atomic<bool> statusThreadStop{false};
    double statusPeriod = 5.0;
    // Set once a configuration was read (from its file, the chips' files, the factory folder):
    // a configuration whose values happen to be the built-in ones is still a configuration.
    std::atomic<bool> configRead{false};

private:
    // Guards lastErrorText, statusCode, statusText and the identity (info, params, the name
    // texts), which other threads read while the status thread, an error report or a
    // reconnect replaces them. A leaf: nothing else is taken or called while it is held.
    mutable std::mutex textGuard;
    // Set by the status thread once it runs, so that initDevice returns only then.
    Event statusStarted;
    // Wakes the status thread from its wait between two checks when it is asked to stop.
    std::mutex statusWaitLock;
    std::condition_variable statusWake;
    std::atomic<bool> closing{false};
    // Acquisition calls inside this device, all threads together.
    std::atomic<int> runsInside{0};
    // The runs inside a hardware start in progress, all threads together.
    std::atomic<int> hwStartsInside{0};
    // The hand-over (releaseHardware): hwReleased refuses new uses from its start (set under
    // devMutex), hwGone also the nested ones once it has ended; hwUses counts the admitted
    // uses of all threads.
    std::atomic<bool> hwReleased{false};
    std::atomic<bool> runsGivenUp{false};
    // The thread saving the configuration at the close (ClosingSave), or none.
    std::atomic<std::thread::id> closingSaver{};
    std::atomic<bool> hwGone{false};
    std::atomic<int> hwUses{0};
    // The nested uses admitted after hwReleased was set: hwGone waits for them.
    std::atomic<int> lateHwUses{0};
};

// A guarded operation's locks: the busy lock for the calling thread (never waited for),
// then the device mutex (at most 4 s). Both are released, mutex first, when it ends.
class DevGuard {
public:
    explicit DevGuard(Dev& dev);
    ~DevGuard();
    DevGuard(const DevGuard&) = delete;
    DevGuard& operator=(const DevGuard&) = delete;

    // 0 when both locks are held, else the logged -1024.
    int result() const { return mResult; }

private:
    Dev& mDev;
    int mResult = 0;
    // The closing's save: the busy lock was not taken.
    bool mBusyPassed = false;
};

// The interface views of a device whose hardware was handed back (a removed device that a
// holder still reaches, the shell left under a start that never answers): every operation is
// refused with -1024 "The device was removed.", every state question answers false and the
// hardware's objects (parameters, private interface) are no longer handed out. What stays is
// the identity (type, names, chips, layout), the last error, the core's own objects handed out
// before (DAC set, pixel configuration, menu, user settings) and the clean-up (unregistering,
// destroy).
#define ZV_SHELL_REFUSES(call) return this->hardwareReleased() ? this->logRemovedError() : (call)
#define ZV_SHELL_FALSE(call) return !this->hardwareReleased() && (call)
#define ZV_SHELL_NULL(call) return this->hardwareReleased() ? nullptr : (call)

// Joins an implementation base (Dev or a subclass) and an interface (IDev or an extension)
// into one object: every IDev operation runs Impl's member of the same name. A concrete
// device derives from this and overrides what it answers itself; its override then serves
// both the interface view and the base.
template <class Impl, class Iface>
class DevIface : public Impl, public Iface {
public:
    using Impl::Impl;

    int restartDevice() override { ZV_SHELL_REFUSES(Impl::restartDevice()); }
    int deviceType() override { return Impl::deviceType(); }
    int deviceInfo(_DevInfo* info) override { return Impl::deviceInfo(info); }
    bool isBusy() override { ZV_SHELL_FALSE(Impl::isBusy()); }
    int registerEvent(const char* name, DevEventFunc listener, long user) override
    {
        ZV_SHELL_REFUSES(Impl::registerEvent(name, listener, user));
    }
    int unregisterEvent(const char* name, DevEventFunc listener, long user) override
    {
        return Impl::unregisterEvent(name, listener, user);
    }
    int registerLogEvent(DevLogFunc callback, long user) override
    {
        ZV_SHELL_REFUSES(Impl::registerLogEvent(callback, user));
    }
    int unregisterLogEvent(DevLogFunc callback, long user) override
    {
        return Impl::unregisterLogEvent(callback, user);
    }
    int fullNameStr(IString* name) override { return Impl::fullNameStr(name); }
    int deviceIDStr(IString* id) override { return Impl::deviceIDStr(id); }
    int lockDevice() override { ZV_SHELL_REFUSES(Impl::lockDevice()); }
    int unlockDevice(bool force) override { ZV_SHELL_REFUSES(Impl::unlockDevice(force)); }
    bool isDeviceLocked() override { ZV_SHELL_FALSE(Impl::isDeviceLocked()); }
    bool isConnected() override { ZV_SHELL_FALSE(Impl::isConnected()); }
    int reconnect() override { ZV_SHELL_REFUSES(Impl::reconnect()); }
    IParamMgr* parameters() override { ZV_SHELL_NULL(Impl::parameters()); }
    int loadFactoryConfig() override { ZV_SHELL_REFUSES(Impl::loadFactoryConfig()); }
    int loadConfigFromFile(const char* path) override { ZV_SHELL_REFUSES(Impl::loadConfigFromFile(path)); }
    int saveConfigToFile(const char* path) override { ZV_SHELL_REFUSES(Impl::saveConfigToFile(path)); }
    // A store handed in from outside is loaded whole or not at all, as a file is; the family's
    // own load runs inside that (and inside a file's load) as it stands.
    int loadConfigFromSettings(ISettings* settings) override
    {
        if (this->hardwareReleased())
            return this->logRemovedError();
        if (this->wholeLoadRunsHere())
            return Impl::loadConfigFromSettings(settings);
        return this->loadConfigWhole(settings, "handed in");
    }
    int saveConfigToSettings(ISettings* settings) override
    {
        ZV_SHELL_REFUSES(Impl::saveConfigToSettings(settings));
    }
    // defaultConfigFileNameString has no base form: each concrete device gives its own.
    bool hasDefaultConfig() override { ZV_SHELL_FALSE(Impl::hasDefaultConfig()); }
    ISettings* userSettings() override { return Impl::userSettings(); }
    IObject* privateInterface() override { ZV_SHELL_NULL(Impl::privateInterface()); }
    IMenuItem* menu() override { return Impl::menu(); }
    int addMenuItem(const char* module, const char* name, const char* menuPath, uint32_t flags, int position,
                    DevMenuFunc callback, unsigned long long user, uint32_t* itemId) override
    {
        ZV_SHELL_REFUSES(Impl::addMenuItem(module, name, menuPath, flags, position, callback, user, itemId));
    }
    int removeMenuItem(uint32_t itemId) override { return Impl::removeMenuItem(itemId); }
    int lastErrorString(IString* text) override { return Impl::lastErrorString(text); }
    int deviceStatusTextString(IString* text) override { ZV_SHELL_REFUSES(Impl::deviceStatusTextString(text)); }
    int deviceStatus() override { ZV_SHELL_REFUSES(Impl::deviceStatus()); }
    int sendRawData(uint8_t* data, uint32_t size, uint64_t arg1, uint64_t arg2, uint64_t arg3) override
    {
        ZV_SHELL_REFUSES(Impl::sendRawData(data, size, arg1, arg2, arg3));
    }
    int receiveRawData(uint8_t* data, uint32_t size, uint64_t arg1, uint64_t arg2, uint64_t arg3) override
    {
        ZV_SHELL_REFUSES(Impl::receiveRawData(data, size, arg1, arg2, arg3));
    }
    int destroy() override { return Impl::destroy(); }
    int executeCE(uint16_t command, void** args, void* result) override
    {
        ZV_SHELL_REFUSES(Impl::executeCE(command, args, result));
    }
    void* statusCE() override { ZV_SHELL_NULL(Impl::statusCE()); }
    void* lastDataCE() override { ZV_SHELL_NULL(Impl::lastDataCE()); }
    int destroyCE() override { return Impl::destroyCE(); }

    IDev* idev() override { return this; }
};

} // namespace zv
