// The triggered multi-device measurement: the ticked devices of the hardware tab are set up
// to start on an external start trigger and started; those of the software tab are set up to
// wait for a software trigger and started, then a worker thread triggers them all, count
// times, each time they are all ready. The view acquires nothing itself: it sets up and starts
// the devices through the device-control plug-in, whose windows save and show the data, and
// shows a preview of every device's frames on each tab.
//
// Threads: the form, the hardware flow, the clicks and onSwMeasFinish on the GUI thread; the
// software trigger loop on one worker thread with its own copy of the active devices, which
// reports its end through a queued signal.
#pragma once

#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QPair>
#include <QString>

#include <atomic>
#include <mutex>

#include "huescan.h"

class IDevhelm;
class QLabel;
class QListWidgetItem;
class QMpxFrame;
class QDevAcqPreviewMgr;
class QGroupBox;
class QListWidget;
class QLineEdit;

namespace zv {
class IDev;
class IDevMpx;
class ISettings;
class IZarvo;
} // namespace zv

namespace PluginAssaykit {

class Runbook;
class Ui_ViewTriggerMeas;

class ViewTriggerMeas : public QMainWindow
{
    Q_OBJECT
public:
    // Works with all devices of the core: the device is not used.
    ViewTriggerMeas(QWidget* parent, zv::IZarvo* zarvo, Runbook* runbook, zv::IDev* device);
    // Ends a software run (bounded wait for its thread) and keeps the settings.
    ~ViewTriggerMeas() override;

    static bool isSupportedDev(zv::IDevMpx* device, bool software);
    static bool isAllTimepix3(const QList<zv::IDevMpx*>& devices);
    static bool isAllMedipix3(const QList<zv::IDevMpx*>& devices);
    // The pattern with every "%DEV%" replaced by the device's chip-ID summary, made safe as a
    // part of a file name ('/', '\', control characters and a leading '.' become '_').
    static QString deviceFileName(const QString& pattern, zv::IDevMpx* device);
    static QString safeChipIds(QString ids);
    QString statusText() const;
    // Any thread, before the device goes: its preview lets go of it, a software run that
    // triggers it ends (bounded wait), and the view asks nothing of it afterwards.
    void forgetDevice(zv::IDev* device);
    bool isSwRunning() const { return mSwWorkers.running() > 0; }

    void prepareMpxFrames(bool software);
    // GUI thread: each tab lists the devices of the core that take its trigger, without
    // those removed: one that came is added ticked with its preview, one that went is taken
    // out; the ticks of the others stay.
    void refreshDevices();
    // Any thread: a device has come (it may reuse the address of one removed before).
    void deviceAdded(zv::IDev* device);
    void setupGui();
    void prepareActiveDevs();
    void loadFromSettings();
    void saveToSettings();

signals:
    void sigSwMeasFinish(int result);

public slots:
    void on_btStart_clicked();
    void on_btAbort_clicked();
    void on_btStartSw_clicked();
    void on_btAbortSw_clicked();
    void on_btBrowse_clicked();
    void on_btBrowse_2_clicked();
    void on_lwDevices_itemClicked(QListWidgetItem* item);
    void on_lwDevicesSw_itemClicked(QListWidgetItem* item);
    void onSwMeasFinish(int result);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

public:
    Ui_ViewTriggerMeas* ui;
    zv::IZarvo* mZarvo;
    zv::ISettings* settings = nullptr;
    IDevhelm* devhelm = nullptr;
    QLabel* statusLabel;
    QMap<zv::IDevMpx*, QMpxFrame*> hwFrames, swFrames;
    QMap<QString, zv::IDevMpx*> hwDevices, swDevices;
    QList<zv::IDevMpx*> activeHwDevs, activeSwDevs;
    QList<QDevAcqPreviewMgr*> hwPreviews, swPreviews;
    std::atomic<bool> abortSw{false};

private:
    // Reads count and time of a tab; false (after the warning) when either does not convert.
    bool readCountAndTime(const QString& countText, const QString& timeText, int* count, double* time);
    // Type, parameters and repeat of one device for a start with that type choice.
    void setTypeAndParams(zv::IDevMpx* device, int choice, int count, double time);
    void swLoop(QList<zv::IDevMpx*> devices, int count, double time);
    // Waits (bounded) for the trigger loop to end after its abort was set.
    void waitForSwLoop(int waitMs);
    void updateTpx3Box(bool software);
    void chooseOutputFile(QLineEdit* field);

    bool isGone(zv::IDevMpx* device);

    ModHuescan::WorkerCount mSwWorkers;
    std::mutex mGoneLock;
    QList<zv::IDev*> mGoneDevs;
    // The devices the running software loop triggers.
    QList<zv::IDevMpx*> mLoopDevs;
    // The name of a device of the running loop that was removed (under mGoneLock).
    QString mRunLostDevice;
    // The devices the last hardware-triggered start was given, until its abort (under
    // mGoneLock).
    QList<zv::IDevMpx*> mHwRunDevs;
    // Each preview with its device (under mGoneLock: the removing thread reads it).
    QList<QPair<zv::IDevMpx*, QDevAcqPreviewMgr*>> mPreviewDevs;
    // What a tab shows of each of its devices, in list order (GUI thread).
    struct TabEntry {
        zv::IDevMpx* device = nullptr;
        QString name;
        QLabel* label = nullptr;
        QMpxFrame* frame = nullptr;
        QDevAcqPreviewMgr* preview = nullptr;
        QListWidgetItem* item = nullptr;
    };
    QList<TabEntry> mHwEntries, mSwEntries;
    // What an empty tab shows in place of the previews.
    QLabel* mHwNone = nullptr;
    QLabel* mSwNone = nullptr;
    // Set at the first show (GUI thread).
    bool mShownOnce = false;
    void refreshTab(bool software);
};

} // namespace PluginAssaykit
