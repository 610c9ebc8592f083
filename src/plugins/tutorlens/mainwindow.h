// The education main window: one side tab per eligible pixel device (a Medipix2/Timepix
// device, or a Timepix3 device of one chip), each a device view whose menu bar the window
// shows as its own while its tab is current. Devices that arrive or leave while the program
// runs gain or lose their tab. GUI thread only, except the two core listeners, which hand
// their device to the GUI thread without waiting for it. The window holds every device it
// shows through the core for as long as the device's view exists, so a removal handed over
// finds the device still in memory.
#pragma once

#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QPointer>
#include <QString>

#include <mutex>

#include "jobdevicehold.h"

namespace zv {
class IDev;
class IZarvo;
} // namespace zv

class QFancyTabWidget;
class QLabel;
class QMenuBar;

namespace PluginTutorlens {

class DevViewMpx;

class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    MainWindow(QWidget* parent, zv::IZarvo* core, bool isMainUi);
    ~MainWindow() override;

    void initialize();
    static void onNewDeviceWrapper(long value, long user);
    static void onDeviceRemovedWrapper(long value, long user);
    static bool validDevice(zv::IDev* device);
    bool addNewDevice(zv::IDev* device);
    void addDevView(DevViewMpx* view);
    void addNewTab(QString devName, QString fullName, DevViewMpx* view);
    QString removeIntfFromName(QString devName, QString fullName);
    DevViewMpx* getView(zv::IDev* device);
    int getViewIndex(QWidget* widget);
    void onExit();

    QFancyTabWidget* tabWidget = nullptr;
    QLabel* notice = nullptr;
    QList<QMenuBar*> mMenuBars;
    QList<DevViewMpx*> mViews;
    QList<QString> mTitles;
    QList<zv::IDev*> mDevices;
    QMap<QString, QString> mPictures;

signals:
    void sigShowView(bool show);
    void sigInitialize();
    void sigNewDevice(unsigned long long device);

public slots:
    void onChange(int index);
    void onShowView(bool show);
    void onInitialize();
    void onReconnect(QWidget* view);
    void onNewDevice(unsigned long long device);
    void onDeviceRemoved(unsigned long long device);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // How long a removal waits for the workers of the device's view (GUI thread), as long as
    // a removal on another thread waits for a window's job: a worker still in the device then
    // goes on alone, holding it, and the plug-in's close joins it.
    static constexpr int kReleaseWaitMs = zvwin::kRemovalStopMs;

    void showTabs();
    // The view of a removed device is deleted later, once no modal dialog runs.
    void retireView(DevViewMpx* view);
    // On the thread that fires "DeviceRemoved", before the device closes: the view of dev
    // starts nothing new on it.
    void markDeviceGone(zv::IDev* dev);
    void forgetGoneTarget(DevViewMpx* view);
    // Ends the window's hold on dev (taken when its view was made); nothing without one.
    void releaseHold(zv::IDev* dev);

    // One hold per device shown (the core's token, null from a core without holds), with
    // its view; the hold ends once the view is deleted. GUI thread.
    struct DeviceHold {
        zv::IDev* device;
        void* hold;
        QPointer<DevViewMpx> view;
    };
    QList<DeviceHold> mHolds;
    // The views by device, for the removing thread (under mGoneLock).
    QList<QPair<zv::IDev*, DevViewMpx*>> mGoneTargets;
    std::mutex mGoneLock;
    bool mClosing = false;

    QMenuBar* mCurrentMenuBar = nullptr;
    DevViewMpx* mCurrentView = nullptr;
    zv::IZarvo* mCore = nullptr;
    bool mIsMainUi = false;
    bool mListening = false;
};

} // namespace PluginTutorlens
