// A measurement module of the "Measurements" window: one kind of measurement for one device
// (or for none, the triggered multi-device measurement), the owner of that measurement's view
// window, made on first use and kept until the module goes.
//
// Threads: the view is made, shown and deleted on the GUI thread. The removal of a device
// reaches its modules on the thread that fires "DeviceRemoved": markGone (under the window's
// module lock, which createView takes too when it publishes a new view), then detachDevice
// and forgetDevice, without that lock (their short waits for a view's jobs never hold up the
// GUI thread), each between beginDetach and endDetach; the GUI thread lets a module go only
// while none runs.
#pragma once

#include <QMainWindow>
#include <QString>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "jobdevicehold.h"

namespace zv {
class IDev;
class IZarvo;
} // namespace zv

namespace PluginAssaykit {

class Runbook;

// Measurement module ids; a module's button and its view class follow from the id.
enum MeasId {
    MEAS_RADIOGRAPHY = 0,
    MEAS_SPECTRA_IMAGING = 1,
    MEAS_THRESHOLD_SCAN = 2,
    MEAS_MATERIAL_DECOM = 3,
    MEAS_TRIGGER = 4,
    MEAS_TDI = 5,
    MEAS_TPX3 = 6,
};

class IMeasModule
{
public:
    virtual std::string name() const = 0;
    virtual zv::IZarvo* zarvo() const = 0;
    // Null for a module that works without a device.
    virtual zv::IDev* dev() const = 0;
    virtual int id() const = 0;
    // Makes the view when it does not exist yet (not when the device is gone).
    virtual void createView() = 0;
    virtual void showView() = 0;
    // Null until made.
    virtual QMainWindow* view() const = 0;
    // Deletes the view, then the module.
    virtual void destroy() = 0;
    virtual ~IMeasModule() = default;
    virtual Runbook* mgr() const = 0;

    // The device has gone (or is going): no view is made any more and nothing reaches it.
    void markGone() { mGone = true; }
    bool isGone() const { return mGone; }
    // Around detachDevice and forgetDevice on the removing thread: a module is released only
    // while none runs.
    void beginDetach() { ++mDetaching; }
    void endDetach() { --mDetaching; }
    bool isDetaching() const { return mDetaching > 0; }
    // GUI thread: whether the view holds results the user may still want after its device
    // went (it then stays, device-less, until closed).
    virtual bool viewKeepsResults() const = 0;
    // GUI thread: a question whether a job of the view still runs, valid while the view
    // lives (after the module is gone too): a view is deleted only once it says false.
    virtual std::function<bool()> viewJobsQuery() const = 0;
    // What detachDevice does to the view, as a call valid while the view lives (after the
    // module is gone too), for a thread of its own; null without a view.
    virtual std::function<void()> viewDetachCall() const = 0;
    // On the removing thread: ends the view's work on the device and detaches its listeners,
    // so that nothing of the view calls the device afterwards. Views without work of their
    // own need nothing.
    virtual void detachDevice() = 0;
    // The same for a module without a device of its own (the triggered measurement works on
    // all devices): the removed device is dropped from its view.
    virtual void forgetDevice(zv::IDev* device) = 0;
    // For a module without a device of its own, on the thread that announces a new device:
    // the view may take it.
    virtual void deviceAdded(zv::IDev* device) = 0;
    // GUI thread, for a module without a device of its own: the devices of the core have
    // changed, and its view shows those there now.
    virtual void devicesChanged() = 0;
    // Guards the publication of a new view against detachDevice on another thread; set by the
    // window that owns the module.
    std::mutex* viewLock = nullptr;
    // Deletes the module but not its view, which is handed to the caller (null when none was
    // made): a view whose device went may still have a slot running under a dialog, so the
    // caller lets it go later.
    virtual QMainWindow* release() = 0;

private:
    std::atomic<bool> mGone{false};
    std::atomic<int> mDetaching{0};
};

// What a view does when its device is removed: the default does nothing; views that run
// work on their device provide deviceRemoved(), found by overload.
template <class TView>
auto detachViewFromDevice(TView* view, int) -> decltype(view->deviceRemoved(), void())
{
    view->deviceRemoved();
}
template <class TView>
void detachViewFromDevice(TView*, long)
{
}

// Views whose results outlive their device provide keepsResultsAfterRemoval().
template <class TView>
auto viewKeepsResultsAfterRemoval(TView* view, int) -> decltype(bool(view->keepsResultsAfterRemoval()))
{
    return view->keepsResultsAfterRemoval();
}
template <class TView>
bool viewKeepsResultsAfterRemoval(TView*, long)
{
    return false;
}

// Views with jobs of their own provide jobsRunning().
template <class TView>
auto viewJobsRunning(TView* view, int) -> decltype(bool(view->jobsRunning()))
{
    return view->jobsRunning();
}
template <class TView>
bool viewJobsRunning(TView*, long)
{
    return false;
}

// Views that work on all devices provide forgetDevice(device).
template <class TView>
auto forgetDeviceInView(TView* view, zv::IDev* device, int) -> decltype(view->forgetDevice(device), void())
{
    view->forgetDevice(device);
}
template <class TView>
void forgetDeviceInView(TView*, zv::IDev*, long)
{
}

// Views that work on all devices provide deviceAdded(device) and refreshDevices().
template <class TView>
auto deviceAddedInView(TView* view, zv::IDev* device, int) -> decltype(view->deviceAdded(device), void())
{
    view->deviceAdded(device);
}
template <class TView>
void deviceAddedInView(TView*, zv::IDev*, long)
{
}
template <class TView>
auto refreshDevicesInView(TView* view, int) -> decltype(view->refreshDevices(), void())
{
    view->refreshDevices();
}
template <class TView>
void refreshDevicesInView(TView*, long)
{
}

template <class TView>
class MeasModule : public IMeasModule
{
public:
    MeasModule(zv::IZarvo* zarvo, Runbook* runbook, zv::IDev* device, const char* name, int id)
        : mZarvo(zarvo), mRunbook(runbook), mDev(device), mName(name), mId(id)
    {
    }

    std::string name() const override { return mName; }
    zv::IZarvo* zarvo() const override { return mZarvo; }
    zv::IDev* dev() const override { return mDev; }
    int id() const override { return mId; }
    void createView() override
    {
        if (mView || isGone())
            return;
        // The device stays in memory while its view is made, also when a removal begins
        // meanwhile; a device already being removed gets no view.
        zvwin::JobDeviceHold device;
        if (mDev && !device.take(mZarvo, mDev))
            return;
        auto* view = new TView(nullptr, mZarvo, mRunbook, mDev);
        bool gone = false;
        if (viewLock) {
            std::lock_guard<std::mutex> hold(*viewLock);
            mView = view;
            gone = isGone();
        } else {
            mView = view;
        }
        // A removal that began while the view was made did not find it: it is detached here,
        // while the device is still held.
        if (gone)
            detachDevice();
    }
    void showView() override
    {
        createView();
        if (mView)
            mView->show();
    }
    QMainWindow* view() const override { return mView; }
    void destroy() override
    {
        delete takeView();
        delete this;
    }
    Runbook* mgr() const override { return mRunbook; }
    QMainWindow* release() override
    {
        QMainWindow* view = takeView();
        delete this;
        return view;
    }
    // Once per view, whichever of the removal and createView comes to it.
    void detachDevice() override
    {
        TView* view = publishedView();
        if (view && !mDetached.exchange(true))
            detachViewFromDevice(view, 0);
    }
    void forgetDevice(zv::IDev* device) override
    {
        if (TView* view = publishedView())
            forgetDeviceInView(view, device, 0);
    }
    void deviceAdded(zv::IDev* device) override
    {
        if (TView* view = publishedView())
            deviceAddedInView(view, device, 0);
    }
    void devicesChanged() override
    {
        if (mView)
            refreshDevicesInView(mView, 0);
    }
    bool viewKeepsResults() const override { return mView && viewKeepsResultsAfterRemoval(mView, 0); }
    std::function<bool()> viewJobsQuery() const override
    {
        TView* view = mView;
        return [view] { return view && viewJobsRunning(view, 0); };
    }
    std::function<void()> viewDetachCall() const override
    {
        TView* view = mView;
        if (!view || mDetached)
            return {};
        return [view] { detachViewFromDevice(view, 0); };
    }

private:
    TView* publishedView()
    {
        if (!viewLock)
            return mView;
        std::lock_guard<std::mutex> hold(*viewLock);
        return mView;
    }
    TView* takeView()
    {
        std::unique_lock<std::mutex> hold;
        if (viewLock)
            hold = std::unique_lock<std::mutex>(*viewLock);
        TView* view = mView;
        mView = nullptr;
        return view;
    }

    zv::IZarvo* mZarvo;
    Runbook* mRunbook;
    zv::IDev* mDev;
    std::string mName;
    int mId;
    TView* mView = nullptr;
    std::atomic<bool> mDetached{false};
};

} // namespace PluginAssaykit
