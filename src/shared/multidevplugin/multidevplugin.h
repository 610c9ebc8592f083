// A plug-in object that gives each detector device a window of its own: a filter that picks
// the devices when the plug-in starts, one menu item on each of them, one window and one
// plug-in settings store per device (made on the first pick), and the orderly end of all of
// them when the core closes. Plug-ins make an instance with their window type a static object
// of their library and may override initialize, createViewAndAdd and privateInterface.
//
// Header-only, so that every plug-in compiles its own copy and links nothing of another
// plug-in.
//
// A device that goes away ("DeviceRemoved") takes its window along, in this order:
//   1. on the removing thread, while the device still works: the window leaves the maps (script
//      calls and menu picks no longer find it), then its running job is asked to stop
//      (stopWindowForRemoval: abort, a short wait for its threads) and the removal goes on;
//      after that the window must not call the device. Every window holds its device from
//      the moment it is stored (jobdevicehold.h): the hold ends here when the job has ended,
//      else with the window, so that a job left running reaches a closed device, never a
//      freed one;
//   2. later, on the GUI thread (retireWindow), once no modal window runs (a slot of the window
//      that opened one is still on the stack until it ends; the dialog stays answerable): the
//      window is hidden, disabled and deleted with deleteLater, and once it is gone its store
//      is saved and ended.
//      A window that holds results the user may still want (an image, a replay going on), and
//      one whose job did not end in time, stays instead: device-less, its title saying so,
//      with its own device controls off and its own "removed" message (its stopForRemoval saw
//      to that), until the user closes it (it is deleted then) or the plug-in closes. It is no
//      longer found for its device, and a device that comes at the same address gets a new
//      window.
// The GUI thread never waits for a removal, and a window is deleted once: never from within an
// event loop that its own destructor runs, nor under another window's modal loop.
// A window takes part through operations of its own, found at compile time:
//     bool stopForRemoval(int boundMs);  // step 1: abort, wait at most boundMs; true when
//                                        // every thread of the window has ended
//     bool keepsResultsAfterRemoval();   // step 2, GUI thread: true to stay as above
//     bool jobsRunning();                // GUI thread: whether a job of the window still
//                                        // runs; a window left with its job lets its hold
//                                        // go once this says false (else when it is deleted)
//     void disableDeviceActions();       // GUI thread, a window that stays: its controls that
//                                        // would drive the device go off (without it, a
//                                        // window kept only for its job is disabled whole)
// A plug-in with more to stop overrides stopWindowForRemoval (and calls the template's).
// Slots that go on after a dialog's exec (or a wait that runs events) while the device went
// away must see that it is gone (the flag their window's stopForRemoval set).
//
// Threads: initialize runs on the core's loading thread, onNewDevice on the thread that fires
// "NewDevice", onDeviceRemoved on the thread that fires "DeviceRemoved", the menu callbacks,
// window creation, retireWindow and onDestroyViews on the GUI thread. The maps are guarded by
// mMapsLock so that code answering scripts on their own thread can look a window up
// (findWindow, withWindow) while the GUI thread adds one.
//
// TWindow is a QWidget with a constructor (QWidget* parent, zv::IZarvo*, zv::IDev*,
// QISettings*) and a virtual destructor.
#pragma once

#include <QApplication>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <chrono>
#include <mutex>
#include <set>
#include <vector>

#include "qisettings.h"
#include "windowend.h"
#include "zv/IDev.h"
#include "zv/IGUI.h"
#include "zv/IObject.h"
#include "zv/ISettings.h"
#include "zv/IZarvo.h"
#include "zv/IZvPlugin.h"
#include "zv/containers.h"
#include "zverrors.h"

template <class TWindow>
class MultiDevPlugin;

// The plug-in and the device of one menu item; its address is the item's user value.
template <class TWindow>
struct MenuItemInfo {
    MultiDevPlugin<TWindow>* plugin;
    zv::IDev* device;
};

template <class TWindow>
class MultiDevPlugin : public zv::IZvPlugin
{
public:
    using ItemInfo = MenuItemInfo<TWindow>;

    // How long a removal waits for the threads of the device's window before it goes on (the
    // job holds its device), and how often a retiring window looks again whether the modal
    // windows have ended.
    static constexpr int kRemovalWaitMs = zvwin::kRemovalStopMs;
    static constexpr int kRetirePollMs = zvwin::kModalPollMs;
    // How long onDestroyViews waits for a removal that is stopping a window.
    static constexpr int kRemovalLockWaitMs = 3000;

    // The texts must outlive the object (plug-ins give literals).
    MultiDevPlugin(const char* name, const char* description, const char* menuText)
        : mName(name), mDescription(description), mMenuText(menuText)
    {
    }

    // zv::IZvPlugin
    int initialize(zv::IZarvo* core) override { return initialize(core, nullptr, 0, nullptr, 0); }
    int onStart() override { return 0; }
    int onClose() override;
    const char* name() const override { return mName; }
    const char* description() const override { return mDescription; }
    zv::IObject* privateInterface() override { return nullptr; }

    // Windows and stores are gone by now (onClose); only the records a missed onClose left
    // are freed.
    //
    // Keeps the core and its GUI services, listens for new and removed devices and adds the
    // menu item to every device that passes the filter: its device type in deviceTypes (when
    // a list with a count above 0 is given) and its hardware type code in hwTypes (likewise). 0.
    virtual ~MultiDevPlugin()
    {
        for (ItemInfo* info : mMenuItems)
            delete info;
    }

    virtual int initialize(zv::IZarvo* core, int* deviceTypes, unsigned deviceTypeCount, unsigned* hwTypes,
                           unsigned hwTypeCount);
    // A device that appeared after the start: it gets the menu item when it passes the
    // filter of the start. It does not join the accepted devices.
    virtual void onNewDevice(zv::IDev* device);
    // On the thread that fires "DeviceRemoved": the device's window is taken out of use and
    // its job stopped (see the top of this file); its retirement is posted to the GUI thread.
    // Plug-ins that override it call the template's.
    virtual void onDeviceRemoved(zv::IDev* device);
    // Step 1 of a removal, on the removing thread: the window's own stopForRemoval when it
    // has one. False when a thread of the window did not end within boundMs.
    virtual bool stopWindowForRemoval(zv::IDev* /*device*/, TWindow* window, int boundMs)
    {
        if constexpr (requires(TWindow* w, int ms) { w->stopForRemoval(ms); })
            return window->stopForRemoval(boundMs);
        else
            return true;
    }
    // Step 2, on the GUI thread: a window that keeps its results stays until it is closed;
    // any other goes once no modal dialog runs, hidden and deleted later. The store is saved
    // and ended when the window is gone.
    virtual void retireWindow(TWindow* window);
    // GUI thread: a window left with its job lets its device go once the job has ended, when
    // it can tell (its own jobsRunning), looking again every kRetirePollMs.
    void releaseHoldWhenJobsEnd(TWindow* window)
    {
        if constexpr (requires(TWindow* w) { bool(w->jobsRunning()); }) {
            if (!window->jobsRunning()) {
                releaseHold(window);
                return;
            }
            QTimer::singleShot(kRetirePollMs, window, [this, window] { releaseHoldWhenJobsEnd(window); });
        }
    }
    // Whether the window of a removed device stays for its results (its own
    // keepsResultsAfterRemoval when it has one). GUI thread.
    virtual bool keepsWindowAfterRemoval(TWindow* window)
    {
        if constexpr (requires(TWindow* w) { w->keepsResultsAfterRemoval(); })
            return window->keepsResultsAfterRemoval();
        else
            return false;
    }
    // On the GUI thread: deletes every window, then saves and ends every store.
    virtual void onDestroyViews();
    virtual void destroySettings();
    // On the GUI thread: the device's window, made when it has none, shown and raised.
    virtual void onMenuItem(ItemInfo* info);
    // On the GUI thread: a new window with its settings store for the device, or null.
    virtual TWindow* createViewAndAdd(zv::IDev* device);
    // Makes the window of every accepted device (the template never calls it itself).
    virtual void onCreateViews();

    static void onNewDeviceWrapper(long value, long user)
    {
        if (user && value)
            reinterpret_cast<MultiDevPlugin*>(user)->onNewDevice(reinterpret_cast<zv::IDev*>(value));
    }
    static void onMenuItem(unsigned long long user)
    {
        auto* info = reinterpret_cast<ItemInfo*>(user);
        if (info && info->plugin)
            info->plugin->onMenuItem(info);
    }
    static void onDestroyViewsWrapper(unsigned long long user)
    {
        if (user)
            reinterpret_cast<MultiDevPlugin*>(user)->onDestroyViews();
    }
    static void onDeviceRemovedWrapper(long value, long user)
    {
        if (user && value)
            reinterpret_cast<MultiDevPlugin*>(user)->onDeviceRemoved(reinterpret_cast<zv::IDev*>(value));
    }

    // True for a device that went away (until a new device comes at the same address): script
    // calls answer it with the plug-in's error, and no window is made for it.
    bool isRemoved(zv::IDev* device) const
    {
        std::lock_guard<std::mutex> hold(mMapsLock);
        return mRemoved.count(device) != 0;
    }
    // True from onClose until the next initialize: work posted before the exit and run after
    // it makes no window.
    bool isClosed() const { return mClosed; }
    // Windows that went with their device and are not deleted yet (those kept for their
    // results among them).
    size_t retiringCount() const
    {
        std::lock_guard<std::mutex> hold(mMapsLock);
        return mRetiring.size();
    }

    // Any thread: the window of the device, or null. On the GUI thread the pointer stays
    // valid until control returns to the event loop (a removal deletes the window later);
    // other threads use withWindow.
    TWindow* findWindow(zv::IDev* device) const
    {
        std::lock_guard<std::mutex> hold(mMapsLock);
        auto it = mWindows.find(device);
        return it == mWindows.end() ? nullptr : it->second;
    }
    // Any thread: runs fn with the device's window while neither a removal nor onClose can
    // take it; false (fn not run) when the device has no window. fn must not wait for the GUI
    // thread.
    template <class Fn>
    bool withWindow(zv::IDev* device, Fn&& fn) const
    {
        std::lock_guard<std::mutex> hold(mMapsLock);
        auto it = mWindows.find(device);
        if (it == mWindows.end())
            return false;
        fn(it->second);
        return true;
    }
    // The number of windows made so far.
    size_t windowCount() const
    {
        std::lock_guard<std::mutex> hold(mMapsLock);
        return mWindows.size();
    }

protected:
    // Adds the menu item to every accepted device, in list order.
    void addMenuItems();
    void addMenuItem(zv::IDev* device);
    // Stores window and settings under the device, replacing what is there, and holds the
    // device for the window. A window made for a device that went away meanwhile is retired
    // at once.
    void storeView(zv::IDev* device, TWindow* window, QISettings* settings)
    {
        auto deviceHold = std::make_unique<zvwin::JobDeviceHold>();
        const bool held = deviceHold->take(mCore, device);
        {
            std::lock_guard<std::mutex> hold(mMapsLock);
            if (!mRemoved.count(device) && held) {
                mHolds[window] = std::move(deviceHold);
                mWindows[device] = window;
                auto old = mSettings.find(device);
                if (old != mSettings.end() && old->second != settings)
                    delete old->second;
                mSettings[device] = settings;
                return;
            }
            mRetiring[window] = settings;
        }
        postRetire(window);
    }
    // Posts retireWindow to the GUI thread; dropped when the window is deleted before.
    void postRetire(TWindow* window)
    {
        if (!QCoreApplication::instance())
            return;
        QPointer<QObject> guard(window);
        QMetaObject::invokeMethod(
            window,
            [this, guard] {
                if (guard)
                    retireWindow(static_cast<TWindow*>(guard.data()));
            },
            Qt::QueuedConnection);
    }
    // The store of a retired window, taken out of the retiring list; null when onDestroyViews
    // took it first.
    QISettings* takeRetired(QObject* window)
    {
        std::lock_guard<std::mutex> hold(mMapsLock);
        // The window is being destroyed (this runs from its destroyed signal): it is no
        // TWindow any more, so the records are compared as the QObject they were.
        auto it = std::find_if(mRetiring.begin(), mRetiring.end(),
                               [window](const auto& entry) { return static_cast<QObject*>(entry.first) == window; });
        if (it == mRetiring.end())
            return nullptr;
        QISettings* settings = it->second;
        mRetiring.erase(it);
        return settings;
    }
    static void endStore(QISettings* settings)
    {
        if (settings && settings->settings)
            saveStore(settings->settings);
        delete settings;
    }
    bool passesFilter(zv::IDev* device) const;
    // Saves the store (a store whose file does not exist yet creates it).
    static void saveStore(zv::ISettings* store) { store->save(); }

    const char* mName;
    const char* mDescription;
    const char* mMenuText;
    // The item's text on a device whose menu already holds mMenuText (another plug-in's item);
    // null: the device then has no item of this plug-in. Set before initialize.
    const char* mMenuTextWhenTaken = nullptr;
    zv::IGUI* mGui = nullptr;
    zv::IZarvo* mCore = nullptr;
    std::map<zv::IDev*, TWindow*> mWindows;
    std::map<zv::IDev*, QISettings*> mSettings;
    std::vector<zv::IDev*> mDevices;
    std::vector<ItemInfo*> mMenuItems;
    // Devices that went away, and the windows that went with them (with their stores) until
    // they are deleted.
    std::set<zv::IDev*> mRemoved;
    std::map<TWindow*, QISettings*> mRetiring;
    // Held while a removal stops a window's job, so that onDestroyViews does not delete it
    // then.
    std::timed_mutex mRemovalLock;
    // Retiring windows whose job had not ended when the removal went on.
    std::set<TWindow*> mJobLeft;
    // Each stored window's hold on its device (ended when its job has ended after a removal,
    // or with the window).
    std::map<TWindow*, std::unique_ptr<zvwin::JobDeviceHold>> mHolds;
    // Ends the window's hold (compared as the QObject it was: it may be being destroyed).
    void releaseHold(QObject* window)
    {
        std::unique_ptr<zvwin::JobDeviceHold> gone;
        {
            std::lock_guard<std::mutex> hold(mMapsLock);
            auto it = std::find_if(mHolds.begin(), mHolds.end(),
                                   [window](const auto& entry) { return static_cast<QObject*>(entry.first) == window; });
            if (it == mHolds.end())
                return;
            gone = std::move(it->second);
            mHolds.erase(it);
        }
    }

    // The filter of the start, applied again to devices that appear later.
    std::vector<int> mDeviceTypes;
    std::vector<unsigned> mHwTypes;
    mutable std::mutex mMapsLock;
    bool mListening = false;
    bool mRemovalListening = false;
    std::atomic<bool> mClosed{false};
};

template <class TWindow>
int MultiDevPlugin<TWindow>::initialize(zv::IZarvo* core, int* deviceTypes, unsigned deviceTypeCount,
                                        unsigned* hwTypes, unsigned hwTypeCount)
{
    zvwin::buildExitState();
    mCore = core;
    mGui = core ? core->gui() : nullptr;
    mClosed = false;
    if (!core)
        return 0;
    mListening = core->registerEvent(ZV_EVENT_NEW_DEVICE, &MultiDevPlugin::onNewDeviceWrapper,
                                     reinterpret_cast<long>(this)) > 0;
    mRemovalListening = core->registerEvent(ZV_EVENT_DEVICE_REMOVED, &MultiDevPlugin::onDeviceRemovedWrapper,
                                            reinterpret_cast<long>(this)) > 0;
    mDevices.clear();
    mDeviceTypes.clear();
    mHwTypes.clear();
    if (deviceTypes && deviceTypeCount)
        mDeviceTypes.assign(deviceTypes, deviceTypes + deviceTypeCount);
    if (!mDeviceTypes.empty() && hwTypes && hwTypeCount)
        mHwTypes.assign(hwTypes, hwTypes + hwTypeCount);
    zv::PtrList<zv::IDev*> devices;
    core->deviceList(&devices);
    for (uint32_t i = 0; i < devices.size(); ++i) {
        zv::IDev* device = devices.get(i);
        if (device && passesFilter(device) && std::find(mDevices.begin(), mDevices.end(), device) == mDevices.end())
            mDevices.push_back(device);
    }
    if (mMenuText)
        addMenuItems();
    return 0;
}

template <class TWindow>
bool MultiDevPlugin<TWindow>::passesFilter(zv::IDev* device) const
{
    if (mDeviceTypes.empty())
        return true;
    if (std::find(mDeviceTypes.begin(), mDeviceTypes.end(), device->deviceType()) == mDeviceTypes.end())
        return false;
    if (mHwTypes.empty())
        return true;
    zv::_DevInfo info{};
    device->deviceInfo(&info);
    return std::find(mHwTypes.begin(), mHwTypes.end(), info.type) != mHwTypes.end();
}

template <class TWindow>
void MultiDevPlugin<TWindow>::addMenuItems()
{
    for (zv::IDev* device : mDevices)
        addMenuItem(device);
}

template <class TWindow>
void MultiDevPlugin<TWindow>::addMenuItem(zv::IDev* device)
{
    auto* info = new ItemInfo{this, device};
    {
        std::lock_guard<std::mutex> hold(mMapsLock);
        mMenuItems.push_back(info);
    }
    const auto callback = static_cast<void (*)(unsigned long long)>(&MultiDevPlugin::onMenuItem);
    const auto user = reinterpret_cast<unsigned long long>(info);
    if (device->addMenuItem(mName, mMenuText, "", 0, 0, callback, user, nullptr) == ZV_ERR_MENU_EXISTS &&
        mMenuTextWhenTaken)
        device->addMenuItem(mName, mMenuTextWhenTaken, "", 0, 0, callback, user, nullptr);
}

template <class TWindow>
void MultiDevPlugin<TWindow>::onNewDevice(zv::IDev* device)
{
    if (!device)
        return;
    {
        // A new device may come where a removed one was.
        std::lock_guard<std::mutex> hold(mMapsLock);
        mRemoved.erase(device);
    }
    if (!mMenuText || !passesFilter(device))
        return;
    addMenuItem(device);
}

template <class TWindow>
void MultiDevPlugin<TWindow>::onDeviceRemoved(zv::IDev* device)
{
    if (!device)
        return;
    std::lock_guard<std::timed_mutex> removing(mRemovalLock);
    TWindow* window = nullptr;
    {
        std::lock_guard<std::mutex> hold(mMapsLock);
        mRemoved.insert(device);
        mDevices.erase(std::remove(mDevices.begin(), mDevices.end(), device), mDevices.end());
        // A pick of the device's menu item that is still queued finds no device.
        for (ItemInfo* info : mMenuItems)
            if (info->device == device)
                info->device = nullptr;
        auto it = mWindows.find(device);
        if (it == mWindows.end())
            return;
        window = it->second;
        mWindows.erase(it);
        QISettings* settings = nullptr;
        auto st = mSettings.find(device);
        if (st != mSettings.end()) {
            settings = st->second;
            mSettings.erase(st);
        }
        mRetiring[window] = settings;
    }
    if (stopWindowForRemoval(device, window, kRemovalWaitMs)) {
        // Nothing of the window calls the device any more: the removal may end it.
        releaseHold(window);
    } else {
        {
            std::lock_guard<std::mutex> hold(mMapsLock);
            mJobLeft.insert(window);
        }
        if (mCore)
            mCore->logMsg(mName, 0,
                          "The window of a removed device: its job did not end within %d ms; the window stays "
                          "without its device until the job ends or the window is closed.",
                          kRemovalWaitMs);
    }
    postRetire(window);
}

template <class TWindow>
void MultiDevPlugin<TWindow>::retireWindow(TWindow* window)
{
    const auto endStoreWhenGone = [this, window] {
        QObject::connect(window, &QObject::destroyed, [this](QObject* gone) {
            {
                std::lock_guard<std::mutex> hold(mMapsLock);
                // Compared as the QObject it was: the window is no TWindow any more.
                for (auto it = mJobLeft.begin(); it != mJobLeft.end(); ++it)
                    if (static_cast<QObject*>(*it) == gone) {
                        mJobLeft.erase(it);
                        break;
                    }
            }
            releaseHold(gone);
            endStore(takeRetired(gone));
        });
    };
    bool jobLeft = false;
    {
        std::lock_guard<std::mutex> hold(mMapsLock);
        jobLeft = mJobLeft.count(window) != 0;
    }
    const bool keeps = keepsWindowAfterRemoval(window);
    if (jobLeft || keeps) {
        // Nothing of it reaches the device any more: it stays as long as the user keeps it
        // open, and a close lets it go (onDestroyViews takes it at the latest); a job still
        // running is abandoned by its deletion.
        endStoreWhenGone();
        zvwin::markDeviceRemoved(window);
        // What would drive the device is off: the window's own list of such controls, or,
        // for a window kept only for its job (nothing of it to look at or save), all of it;
        // its title bar still closes it.
        if constexpr (requires(TWindow* w) { w->disableDeviceActions(); })
            window->disableDeviceActions();
        else if (!keeps)
            window->setEnabled(false);
        window->setAttribute(Qt::WA_DeleteOnClose, true);
        if (jobLeft)
            releaseHoldWhenJobsEnd(window);
        return;
    }
    // A modal window still running may have been opened by a slot of this window (its parent
    // may be any widget, or none): a deletion from within its event loop would pull the
    // window from under that slot, and a window hidden or disabled under it would leave it
    // unanswerable. The window goes once no modal window runs; until then it stays usable
    // but no longer calls the device.
    zvwin::whenNoModalWindow(window, [this, window, endStoreWhenGone] {
        endStoreWhenGone();
        window->hide();
        window->setEnabled(false);
        window->deleteLater();
    });
}

template <class TWindow>
void MultiDevPlugin<TWindow>::onMenuItem(ItemInfo* info)
{
    if (!info)
        return;
    zv::IDev* device = nullptr;
    {
        std::lock_guard<std::mutex> hold(mMapsLock);
        device = info->device;
    }
    if (!device)
        return;
    TWindow* window = findWindow(device);
    if (!window)
        window = createViewAndAdd(device);
    if (!window)
        return;
    window->setVisible(true);
    window->raise();
}

template <class TWindow>
TWindow* MultiDevPlugin<TWindow>::createViewAndAdd(zv::IDev* device)
{
    if (!mCore || !device || isRemoved(device))
        return nullptr;
    zv::ISettings* store = mCore->createPluginSettings(mName, device, ZV_STGTYPE_INI);
    if (!store)
        return nullptr;
    auto* settings = new QISettings(store, true);
    store->load();
    auto* window = new TWindow(nullptr, mCore, device, settings);
    storeView(device, window, settings);
    if (store->getBool("Settings", "AutoStart", false))
        window->show();
    return window;
}

template <class TWindow>
void MultiDevPlugin<TWindow>::onCreateViews()
{
    for (zv::IDev* device : mDevices)
        createViewAndAdd(device);
}

template <class TWindow>
void MultiDevPlugin<TWindow>::onDestroyViews()
{
    // A removal on another thread may be stopping a window's job: its wait is short and
    // bounded, and no events run meanwhile (an event loop here would deliver the deferred
    // deletion of a window that is about to be deleted below).
    std::unique_lock<std::timed_mutex> removing(mRemovalLock, std::defer_lock);
    if (!removing.try_lock_for(std::chrono::milliseconds(kRemovalLockWaitMs)) && mCore)
        mCore->logMsg(mName, 0, "Closing: a device removal still stopping a window after %d ms; closing anyway.",
                      kRemovalLockWaitMs);
    std::map<zv::IDev*, TWindow*> windows;
    std::map<TWindow*, QISettings*> retiring;
    {
        // Taken out under the lock first, so a script thread never reaches a window that is
        // being deleted.
        std::lock_guard<std::mutex> hold(mMapsLock);
        windows.swap(mWindows);
        retiring.swap(mRetiring);
    }
    // Each window once: a deletion already handed to the event loop (a retiring window) is
    // taken back first, so that nothing a destructor runs can deliver it too.
    const auto deleteOnce = [](TWindow* window) {
        QCoreApplication::removePostedEvents(window, QEvent::DeferredDelete);
        delete window;
    };
    for (auto& entry : windows)
        deleteOnce(entry.second);
    // Windows of removed devices not deleted yet go now, their stores after them. A window
    // deleted meanwhile (a destructor above that closed it) is not touched again.
    std::vector<QPointer<QObject>> guards;
    for (auto& entry : retiring)
        guards.emplace_back(entry.first);
    {
        size_t i = 0;
        for (auto& entry : retiring)
            if (guards[i++])
                deleteOnce(entry.first);
    }
    std::map<TWindow*, std::unique_ptr<zvwin::JobDeviceHold>> holds;
    {
        std::lock_guard<std::mutex> hold(mMapsLock);
        mJobLeft.clear();
        holds.swap(mHolds);
    }
    // The windows are gone: so are their holds.
    holds.clear();
    for (auto& entry : retiring)
        endStore(entry.second);
    if (removing.owns_lock())
        removing.unlock();
    destroySettings();
}

template <class TWindow>
void MultiDevPlugin<TWindow>::destroySettings()
{
    std::map<zv::IDev*, QISettings*> settings;
    {
        std::lock_guard<std::mutex> hold(mMapsLock);
        settings.swap(mSettings);
    }
    for (auto& entry : settings)
        endStore(entry.second);
}

template <class TWindow>
int MultiDevPlugin<TWindow>::onClose()
{
    mClosed = true;
    zvwin::closingForExit() = true;
    // No item may be added for a device that appears during or after the exit.
    if (mCore && mListening)
        mCore->unregisterEvent(ZV_EVENT_NEW_DEVICE, &MultiDevPlugin::onNewDeviceWrapper, reinterpret_cast<long>(this));
    if (mCore && mRemovalListening)
        mCore->unregisterEvent(ZV_EVENT_DEVICE_REMOVED, &MultiDevPlugin::onDeviceRemovedWrapper,
                               reinterpret_cast<long>(this));
    mListening = false;
    mRemovalListening = false;
    if (mGui) {
        // An exit request may come while a window's dialog or box is open: they are closed
        // and their loops return before the windows go.
        zvwin::closeModalLoopsFirst(mGui);
        mGui->runInGuiThread(&MultiDevPlugin::onDestroyViewsWrapper, reinterpret_cast<unsigned long long>(this), true);
    } else {
        // Without GUI services the windows can only be ended on the Qt GUI thread itself;
        // from any other thread they are left as they are (widgets must not be touched
        // there).
        QCoreApplication* app = QCoreApplication::instance();
        if (!app || QThread::currentThread() == app->thread())
            onDestroyViews();
    }
    std::vector<ItemInfo*> items;
    {
        std::lock_guard<std::mutex> hold(mMapsLock);
        items.swap(mMenuItems);
    }
    for (ItemInfo* info : items)
        delete info;
    return 0;
}
