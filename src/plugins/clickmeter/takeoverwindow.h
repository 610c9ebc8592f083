// The window of a plug-in that takes the application over with the first Medipix2-class
// device: it finds the device (or tells that there is none), runs a continuous acquisition on
// it, hands every frame to processFrame on the device's thread, lets the device go when it is
// removed, and ends the application when it is closed. The particle viewer and the live
// preview build on it.
//
// Threads: onAcqFinished runs on the device's thread (the core fires "AcqFinished" there,
// under the device's locks) and onDeviceRemoved on the library's; both work under mSync. The
// GUI thread never calls the device while it holds mSync, so the device's locks and mSync are
// always taken in that one order.
#pragma once

#include <QMainWindow>
#include <QString>

#include <atomic>
#include <mutex>

#include "jobdevicehold.h"

namespace zv {
class IDev;
class IDevMpx;
class IMpxFrame;
class IZarvo;
} // namespace zv

class TakeoverWindow : public QMainWindow
{
    Q_OBJECT
public:
    TakeoverWindow(QWidget* parent, zv::IZarvo* core);
    // Derived windows call detachDevice() first in their own destructors, so that no frame
    // reaches a half-destroyed window.
    ~TakeoverWindow() override;

    // Reads the settings from this file instead of the default one in the application
    // directory; call before initialize.
    void setSettingsFile(const QString& path) { mSettingsFile = path; }

    // The frame handling of the device thread, on the device's last frame.
    void onAcqFinished();
    // The same on a frame the caller holds (the caller keeps its reference). Under mSync.
    virtual void processFrame(zv::IMpxFrame* frame) = 0;
    // The device is going away: no more use of it (any thread).
    void onDeviceRemoved(zv::IDev* device);
    // The same, but the device whose "AcqFinished" listener the caller still has to remove is
    // handed back (null when there is none) instead of removed here.
    zv::IDevMpx* releaseRemovedDevice(zv::IDev* device);

    static void onAcqFinishedWrapper(long value, long user);
    static void onDeviceRemovedWrapper(long value, long user);

    zv::IDevMpx* device() const { return mDevice.load(); }

protected:
    void closeEvent(QCloseEvent* event) override;

    // The first Medipix2-class device, listened to, named in the title; null after the
    // "No Device" box when there is none.
    zv::IDevMpx* attachFirstDevice();
    // The settings file: the one given, else fileName in the application directory.
    QString settingsPath(const char* fileName);
    // No more frames are handled; the acquisition's abort and the listener's removal are
    // asked on a thread of their own, never waited for.
    void detachDevice();

    zv::IZarvo* mCore;
    mutable std::recursive_mutex mSync;

private:
    std::atomic<zv::IDevMpx*> mDevice{nullptr};
    std::atomic<bool> mAcqRegistered{false};
    bool mRemovalRegistered = false;
    // Held while the device is let go, so that a removal announced meanwhile sees either
    // the window's device or none.
    std::timed_mutex mDeviceUse;
    zvwin::OffThreadDeviceCalls mDeviceCalls;
    QString mSettingsFile;
};
