// The "Measurements" window of the measurement plug-in: a device selector and one button per
// kind of measurement. Behind the buttons stand the measurement modules, one per kind and
// device (chosen by the device's family) and one device-less module for the triggered
// measurement; each module also adds its entry to its device's menu (the device-less one to
// the core menu), so that its view opens from there too.
//
// Threads: the window, its modules and their views live on the GUI thread. Device events
// come from the threads that fire them: deviceAdded and deviceRemoved may be called on any
// thread, never wait for the GUI thread, and have the window rebuilt there through a queued
// signal. deviceRemoved itself ends the work of that device's views and detaches them from
// the device before it returns (the device is destroyed right after); the GUI thread then
// deletes those modules, closes their views' dialogs and lets the views go once no modal window
// runs (windowretire.h); a view with results stays, device-less, until the user closes it.
#pragma once

#include <QList>
#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <mutex>
#include <set>

namespace zv {
class IDev;
class IZarvo;
} // namespace zv

class QToolButton;

namespace PluginAssaykit {

class IMeasModule;
class Runbook;
class Ui_MainWindow;

class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    MainWindow(QWidget* parent, zv::IZarvo* zarvo);
    ~MainWindow() override;

    // Refills the selector and adds the modules of every device that has none yet.
    void initialize();
    void fillDevices();
    void addMenusForMeasurements();
    void addNewMeasModule(IMeasModule* module, QToolButton* button);

    // The first module of that id for the device or without device; gone modules never
    // match. Null when none.
    IMeasModule* getModuleForDevice(int id, zv::IDev* device) const;
    // The same for the device at that position of the selector; a position that no longer
    // names a listed device (-1 when the selector is empty) matches device-less modules only.
    IMeasModule* getModuleForDevice(int id, int index) const;
    // Any thread: the view of the device's module of that id (not of a device-less module),
    // or null. The pointer stays valid only while the GUI thread deletes nothing: callers off
    // the GUI thread hold modulesLock() and use findView.
    QMainWindow* getView(int id, zv::IDev* device) const;
    QMainWindow* findView(int id, zv::IDev* device) const;
    std::mutex& modulesLock() const { return mModulesLock; }
    void showView(int id);
    // The button of a module id, or null.
    QToolButton* buttonOf(int id) const;
    // The modules, in the order added (GUI thread).
    const QList<IMeasModule*>& modules() const { return mModules; }

    // Menu callback; the user value is a module (a module that has gone is not reached).
    static void onMenuItemWrapper(unsigned long long user);

    // Any thread. A new device: the window is rebuilt on the GUI thread.
    void deviceAdded(zv::IDev* device);
    // Any thread, before the device is destroyed: its modules are marked gone, their views'
    // work on it ends and their listeners go; the GUI thread deletes them and rebuilds.
    void deviceRemoved(zv::IDev* device);

signals:
    void sigRebuild();

public slots:
    // GUI thread: deletes the modules of removed devices (their views go once no slot of
    // theirs runs any more, their dialogs closed) and runs initialize.
    void onRebuild();
    void on_btRadiography_clicked();
    void on_btSpectraImaging_clicked();
    void on_btThresholdScan_clicked();
    void on_btMaterialDecom_clicked();
    void on_btTriggerMeas_clicked();
    void on_btTdi_clicked();
    void on_btTpx3Meas_clicked();

public:
    Ui_MainWindow* ui;

private:
    bool isRemoved(zv::IDev* device) const;
    // Deletes the view, or retires it (retireWindow) while busy says its job still runs.
    static void letViewGo(QMainWindow* view, const std::function<bool()>& busy);
    void updateButtons();

    zv::IZarvo* mZarvo;
    Runbook* mRunbook;
    QList<IMeasModule*> mModules;
    // The devices as listed in the selector, by position.
    QList<zv::IDev*> mListed;
    // Guards the module list and the views' publication against deviceRemoved, and the
    // devices announced as removed.
    mutable std::mutex mModulesLock;
    std::set<zv::IDev*> mRemoved;
    // Views of removed devices handed to deleteLater or kept until closed, each with the
    // question whether its job still runs; the window deletes those still there when it goes
    // first, but leaves one whose job runs to be deleted once the job has ended.
    struct Retiring {
        QPointer<QMainWindow> view;
        std::function<bool()> busy;
    };
    QList<Retiring> mRetiring;
    // How long the window's end waits for a removal detaching its modules.
    static constexpr int kDetachWaitMs = 3000;
};

} // namespace PluginAssaykit
