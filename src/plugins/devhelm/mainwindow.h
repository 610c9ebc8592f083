// The device-control window: one tab per device in a side tab widget, following the core's
// device events. With the main role it is the program's main window and closing it ends the
// program.
#pragma once

#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QString>

#include <condition_variable>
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
    void sigDeviceRemoved(unsigned long long device);
    void sigDeleteRemoved();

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
    // Deletes the views of removed devices (their listeners are gone already). A view with
    // a modal dialog of its own open is running that dialog's nested event loop further up
    // the stack: its dialogs are closed and the view is deleted once those loops returned.
    void onDeleteRemoved();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // The motor goes to the one view of all motors, made with the first motor.
    bool addMotor(zv::IDev* dev);
    void addDevView(DevView* view, bool redock);
    void addNewTab(const QString& devName, const QString& fullName, DevView* view);
    void undockView(DevView* view);
    // Called on the thread that fires "DeviceRemoved", after the view is closed: removes the
    // listeners of the removed views there and has them deleted before the device goes.
    void releaseRemovedViews();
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
    // Deferred views not yet deleted (under removedLock); the removing thread waits for 0,
    // so that the device outlives its view.
    int pendingDeletes = 0;
    std::condition_variable removedDone;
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
