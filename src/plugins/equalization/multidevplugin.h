// A plug-in object that gives each detector device a window of its own: a filter that picks
// the devices when the plug-in starts, one menu item on each of them, one window and one
// plug-in settings store per device (made on the first pick), and the orderly end of all of
// them when the core closes. Plug-ins make an instance with their window type a static object
// of their library and may override initialize, createViewAndAdd and privateInterface.
//
// Header-only, so that every plug-in compiles its own copy and links nothing of another
// plug-in.
//
// Threads: initialize runs on the core's loading thread, onNewDevice on the thread that fires
// "NewDevice", the menu callbacks, window creation and onDestroyViews on the GUI thread. The
// maps are guarded by mMapsLock so that code answering scripts on their own thread can look a
// window up (findWindow, withWindow) while the GUI thread adds one.
//
// TWindow needs a constructor (QWidget* parent, zv::IZarvo*, zv::IDev*, QISettings*), the
// QWidget operations show, setVisible and raise, and a virtual destructor.
#pragma once

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "qisettings.h"
#include "zv/IDev.h"
#include "zv/IGUI.h"
#include "zv/IObject.h"
#include "zv/ISettings.h"
#include "zv/IZarvo.h"
#include "zv/IZvPlugin.h"
#include "zv/containers.h"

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
    virtual ~MultiDevPlugin()
    {
        for (ItemInfo* info : mMenuItems)
            delete info;
    }

    // Keeps the core and its GUI services, listens for new devices and adds the menu item to
    // every device that passes the filter: its device type in deviceTypes (when a list with
    // a count above 0 is given) and its hardware type code in hwTypes (likewise). 0.
    virtual int initialize(zv::IZarvo* core, int* deviceTypes, unsigned deviceTypeCount, unsigned* hwTypes,
                           unsigned hwTypeCount);
    // A device that appeared after the start: it gets the menu item when it passes the
    // filter of the start. It does not join the accepted devices.
    virtual void onNewDevice(zv::IDev* device);
    virtual void onDeviceRemoved(zv::IDev* /*device*/) {}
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

    // Any thread: the window of the device, or null. The pointer stays valid until onClose.
    TWindow* findWindow(zv::IDev* device) const
    {
        std::lock_guard<std::mutex> hold(mMapsLock);
        auto it = mWindows.find(device);
        return it == mWindows.end() ? nullptr : it->second;
    }
    // Any thread: runs fn with the device's window while no onClose can delete it; false
    // (fn not run) when the device has no window. fn must not wait for the GUI thread.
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
    // Stores window and settings under the device, replacing what is there.
    void storeView(zv::IDev* device, TWindow* window, QISettings* settings)
    {
        std::lock_guard<std::mutex> hold(mMapsLock);
        mWindows[device] = window;
        auto old = mSettings.find(device);
        if (old != mSettings.end() && old->second != settings)
            delete old->second;
        mSettings[device] = settings;
    }
    bool passesFilter(zv::IDev* device) const;
    // Saves the store; an INI store only writes over an existing file, so a store whose
    // file does not exist yet gets an empty one first, or what the window wrote would be lost.
    static void saveStore(zv::ISettings* store)
    {
        zv::String path;
        store->getFilePathStr(&path);
        std::error_code ec;
        if (!path.str().empty() && !std::filesystem::exists(path.str(), ec))
            std::ofstream(path.str(), std::ios::app).close();
        store->save();
    }

    const char* mName;
    const char* mDescription;
    const char* mMenuText;
    zv::IGUI* mGui = nullptr;
    zv::IZarvo* mCore = nullptr;
    std::map<zv::IDev*, TWindow*> mWindows;
    std::map<zv::IDev*, QISettings*> mSettings;
    std::vector<zv::IDev*> mDevices;
    std::vector<ItemInfo*> mMenuItems;

    // The filter of the start, applied again to devices that appear later.
    std::vector<int> mDeviceTypes;
    std::vector<unsigned> mHwTypes;
    mutable std::mutex mMapsLock;
    bool mListening = false;
};

template <class TWindow>
int MultiDevPlugin<TWindow>::initialize(zv::IZarvo* core, int* deviceTypes, unsigned deviceTypeCount,
                                        unsigned* hwTypes, unsigned hwTypeCount)
{
    mCore = core;
    mGui = core ? core->gui() : nullptr;
    if (!core)
        return 0;
    mListening = core->registerEvent(ZV_EVENT_NEW_DEVICE, &MultiDevPlugin::onNewDeviceWrapper,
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
    device->addMenuItem(mName, mMenuText, "", 0, 0,
                        static_cast<void (*)(unsigned long long)>(&MultiDevPlugin::onMenuItem),
                        reinterpret_cast<unsigned long long>(info), nullptr);
}

template <class TWindow>
void MultiDevPlugin<TWindow>::onNewDevice(zv::IDev* device)
{
    if (!device || !mMenuText || !passesFilter(device))
        return;
    addMenuItem(device);
}

template <class TWindow>
void MultiDevPlugin<TWindow>::onMenuItem(ItemInfo* info)
{
    if (!info || !info->device)
        return;
    TWindow* window = findWindow(info->device);
    if (!window)
        window = createViewAndAdd(info->device);
    if (!window)
        return;
    window->setVisible(true);
    window->raise();
}

template <class TWindow>
TWindow* MultiDevPlugin<TWindow>::createViewAndAdd(zv::IDev* device)
{
    if (!mCore || !device)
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
    std::map<zv::IDev*, TWindow*> windows;
    {
        // Taken out under the lock first, so a script thread never reaches a window that is
        // being deleted.
        std::lock_guard<std::mutex> hold(mMapsLock);
        windows.swap(mWindows);
    }
    for (auto& entry : windows)
        delete entry.second;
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
    for (auto& entry : settings) {
        if (entry.second && entry.second->settings)
            saveStore(entry.second->settings);
        delete entry.second;
    }
}

template <class TWindow>
int MultiDevPlugin<TWindow>::onClose()
{
    // No item may be added for a device that appears during or after the exit.
    if (mCore && mListening)
        mCore->unregisterEvent(ZV_EVENT_NEW_DEVICE, &MultiDevPlugin::onNewDeviceWrapper, reinterpret_cast<long>(this));
    mListening = false;
    if (mGui) {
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
