// The device-control window: one tab per device in a side tab widget, following the core's
// device events. With the main role it is the program's main window and closing it ends the
// program.
#pragma once

#include <memory>

#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QString>

#include <mutex>

namespace zv {
class IDev;
class IZarvo;
} // namespace zv

class QFancyTabWidget;
class QMenuBar;
class QTimer;

namespace PluginDevhelm {

class DevView;
class DevViewMotor;
class DevViewMpx;

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    MainWindow(QWidget* parent, zv::IZarvo* zarvo, bool mainUi);
    ~MainWindow() override;

    // The pixel-device view of the device, or null. GUI thread.
    DevViewMpx* getView(zv::IDev* dev);
    bool addNewDevice(zv::IDev* dev);
    QString removeIntfFromName(const QString& devName, const QString& fullName) const;
    // The view's full name, with " sn " and the serial number when its device has one.
    static QString viewTitle(DevView* view);

    QFancyTabWidget* tabWidget() const { return tabs; }
    const QList<DevView*>& allViews() const { return views; }
    const QList<DevView*>& dockedViewList() const { return dockedViews; }
    bool onlyFileDevice() const { return onlyFileDev; }
    DevViewMotor* motorsView() const { return motorView; }

    static void onNewDeviceWrapper(long value, long user);
    static void onDeviceRemovedWrapper(long value, long user);

signals:
    void sigInitialize();
    void sigShowView(bool show);
    void sigNewDevice(unsigned long long device);

public slots:
    void onInitialize();
    void onShowView(bool show);
    void onNewDevice(unsigned long long device);
    void onDeviceRemoved(unsigned long long device);
    void onChange(int index);
    void onReconnect(QWidget* view);
    void onUndock();
    void onDock();
    void onExit();
    // Saves every view's settings for the next start; the views go on working.
    void onSaveConfig();
    // Deletes the views of removed devices. A view with a modal dialog of its own open, or a
    // slot inside a nested event loop (a save between its files), is further up the stack:
    // its dialogs are closed, its work stops, and the view is deleted once those returned.
    void onDeleteRemoved();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // The motor goes to the one view of all motors, made with the first motor.
    bool addMotor(zv::IDev* dev);
    // The view of a device of another kind; false for a kind without one.
    bool addDeviceView(zv::IDev* dev);
    void addDevView(DevView* view, bool redock);
    void addNewTab(const QString& devName, const QString& fullName, DevView* view);
    // Shows text as the caption of the device list's entry index: a name wider than the list
    // allows is elided in the middle, and the entry's tool tip holds the whole of it.
    void undockView(DevView* view);
    // On the thread that fires "DeviceRemoved", before the device closes: the views of dev
    // stop their work under way at its next step.
    void markDeviceGone(zv::IDev* dev);
    // Ends the window's hold on dev (taken when it was added); nothing without one.
    void releaseHold(zv::IDev* dev);
    // A pixel device's view about to be deleted shares the device's hold with its
    // controller, which may outlive it (see DevCtrlMpx::retire): the hold ends once the
    // caller has deleted the view and lets its share go, and the controller is gone.
    std::shared_ptr<void> shareHold(DevView* view);
    void forgetGoneFlag(DevView* view);
    // Deletes a removed device's view and ends the hold on its device; with tell, a box
    // shows what its removal stopped (a save: how many files were written), when anything.
    void deleteRemovedView(DevView* view, bool tell);
    // Deletes the deferred views whose nested loops have returned (all of them with force).
    void deleteDeferred(bool force);

    QFancyTabWidget* tabs = nullptr;
    QList<QMenuBar*> menuBars;
    QList<DevView*> views;
    QList<DevView*> dockedViews;
    QList<QString> names;
    QList<zv::IDev*> devices;
    // Views of removed devices, closed and waiting to be deleted.
    QList<DevView*> removedViews;
    // A hold of every device shown (the core's token, null from a core without holds): a
    // removal destroys the device only once its view is gone and the hold ended. GUI thread.
    QMap<zv::IDev*, void*> deviceHolds;
    // The views by device, for the removing thread (under removedLock).
    struct GoneFlag {
        zv::IDev* device;
        DevView* view;
    };
    QList<GoneFlag> goneFlags;
    std::mutex removedLock;
    // Views of removed devices still running a modal dialog, each with the event-loop level
    // at or below which it may go. GUI thread only.
    struct DeferredView {
        DevView* view;
        int loopLevel;
    };
    QList<DeferredView> deferredViews;
    QTimer* deferTimer = nullptr;
    // The event-loop level the window was made at: no deferred view waits below it.
    int baseLoopLevel = 0;
    QMap<QString, QString> icons;
    QMenuBar* currentMenuBar = nullptr;
    DevView* currentView = nullptr;
    DevViewMotor* motorView = nullptr;
    zv::IZarvo* zarvo = nullptr;
    bool firstShow = true;
    bool mainUi = true;
    bool onlyFileDev = false;
    bool listening = false;
};

} // namespace PluginDevhelm
