#include "takeoverwindow.h"

#include "livewindows.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QMessageBox>

#include <chrono>
#include <thread>

#include "zv/IDevMpx.h"
#include "zv/IMpxFrame.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"
#include "windowend.h"

TakeoverWindow::TakeoverWindow(QWidget* parent, zv::IZarvo* core) : QMainWindow(parent), mCore(core)
{
    LiveWindows<TakeoverWindow>::add(this);
}

TakeoverWindow::~TakeoverWindow()
{
    detachDevice();
    LiveWindows<TakeoverWindow>::remove(this);
    if (mCore && mRemovalRegistered)
        mCore->unregisterEvent(ZV_EVENT_DEVICE_REMOVED, &TakeoverWindow::onDeviceRemovedWrapper, long(this));
    mRemovalRegistered = false;
}

zv::IDevMpx* TakeoverWindow::attachFirstDevice()
{
    zv::PtrList<zv::IDev*> devices;
    if (mCore)
        mCore->deviceListByType(&devices, ZV_DEVTYPE_MPX2);
    zv::IDevMpx* device = nullptr;
    for (uint32_t i = 0; i < devices.size() && !device; ++i)
        device = dynamic_cast<zv::IDevMpx*>(devices.get(i));
    if (!device) {
        QMessageBox::information(this, QStringLiteral("No Device"),
                                 QStringLiteral("No device is connected. Please connect the device and reopen the software."));
        return nullptr;
    }
    mDevice = device;
    mRemovalRegistered =
        mCore->registerEvent(ZV_EVENT_DEVICE_REMOVED, &TakeoverWindow::onDeviceRemovedWrapper, long(this)) > 0;
    mAcqRegistered = device->registerEvent("AcqFinished", &TakeoverWindow::onAcqFinishedWrapper, long(this)) > 0;
    zv::String name;
    device->fullNameStr(&name);
    setWindowTitle(QStringLiteral("Zarvo Pro - ") + QString::fromStdString(name.str()));
    return device;
}

QString TakeoverWindow::settingsPath(const char* fileName)
{
    if (mSettingsFile.isEmpty() && mCore)
        mSettingsFile = QDir(QString::fromLocal8Bit(mCore->appDir())).filePath(QString::fromUtf8(fileName));
    return mSettingsFile;
}

void TakeoverWindow::onAcqFinishedWrapper(long, long user)
{
    LiveWindows<TakeoverWindow>::with(reinterpret_cast<void*>(user), [](TakeoverWindow* w) { w->onAcqFinished(); });
}

void TakeoverWindow::onDeviceRemovedWrapper(long value, long user)
{
    if (!value)
        return;
    zv::IDevMpx* listened = nullptr;
    LiveWindows<TakeoverWindow>::with(reinterpret_cast<void*>(user), [value, &listened](TakeoverWindow* w) {
        listened = w->releaseRemovedDevice(reinterpret_cast<zv::IDev*>(value));
    });
    // Outside the registry's lock: a delivery of "AcqFinished" holds the device's event lock
    // while it looks the window up in the registry, so the event lock is never taken under
    // the registry's. The listener is known by its address alone; the window may be gone.
    if (listened)
        listened->unregisterEvent("AcqFinished", &TakeoverWindow::onAcqFinishedWrapper, user);
}

void TakeoverWindow::onAcqFinished()
{
    std::lock_guard<std::recursive_mutex> hold(mSync);
    zv::IDevMpx* device = mDevice.load();
    zv::IMpxFrame* frame = device ? device->lastAcqFrameRefInc() : nullptr;
    if (!frame)
        return;
    processFrame(frame);
    frame->decRefCount();
}

void TakeoverWindow::onDeviceRemoved(zv::IDev* device)
{
    if (zv::IDevMpx* listened = releaseRemovedDevice(device))
        listened->unregisterEvent("AcqFinished", &TakeoverWindow::onAcqFinishedWrapper, long(this));
}

zv::IDevMpx* TakeoverWindow::releaseRemovedDevice(zv::IDev* device)
{
    zv::IDevMpx* mine = mDevice.load();
    if (!mine || static_cast<zv::IDev*>(mine) != device)
        return nullptr;
    // A close on the GUI thread may be letting the device go right now (briefly).
    std::unique_lock<std::timed_mutex> use(mDeviceUse, std::chrono::seconds(10));
    {
        // Under the frame lock, so that a frame being handled is done with the device.
        std::lock_guard<std::recursive_mutex> hold(mSync);
        if (!mDevice.compare_exchange_strong(mine, nullptr))
            return nullptr;
    }
    // The device still exists while its removal is announced.
    return mAcqRegistered.exchange(false) ? mine : nullptr;
}

void TakeoverWindow::detachDevice()
{
    zv::IDevMpx* device = nullptr;
    {
        std::lock_guard<std::timed_mutex> use(mDeviceUse);
        // From here on frames that still arrive are not handled.
        device = mDevice.exchange(nullptr);
    }
    if (!device)
        return;
    // The abort waits for a start that does not answer, and the listener cannot be removed
    // while that start keeps the device's mutex: both go to a thread that holds the device,
    // and the window goes at once. The listener finds no window meanwhile (it is known by its
    // address alone). The continuous loop may still be between two rounds: it is left to end
    // (bounded), so that whoever uses the device next finds it idle.
    const bool listened = mAcqRegistered.exchange(false);
    const long user = long(this);
    mDeviceCalls.aside(mCore, device, [device, listened, user] {
        device->abortOperation();
        for (int waited = 0; device->isAcquisitionRunning() && waited < 3000; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (listened)
            device->unregisterEvent("AcqFinished", &TakeoverWindow::onAcqFinishedWrapper, user);
    });
    // A frame still being handled on the device thread finishes before the window goes on.
    std::lock_guard<std::recursive_mutex> hold(mSync);
}

void TakeoverWindow::closeEvent(QCloseEvent* event)
{
    detachDevice();
    event->accept();
    // The exit closes every plug-in, this window's included: it must not run inside this
    // window's own event.
    zv::IZarvo* core = mCore;
    if (core)
        QMetaObject::invokeMethod(
            qApp, [core] { zvwin::exitOutsideModalLoops(qApp, [core] { core->exitZarvo(); }); },
            Qt::QueuedConnection);
}
