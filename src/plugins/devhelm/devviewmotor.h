// The one tab of the device-control window for every motorised stage: a table of the motors
// (position, destination, state), the parameters of the selected motor, buttons that move it
// to a destination, step it left or right, set its zero and stop it, and buttons that move or
// stop all motors. Escape and the arrow keys act as shortcuts while the view is the active
// window.
//
// The view and its slots live on the GUI thread. A motor's "MotorStatusChanged" listener runs
// on the motor driver's thread: it looks the row up under a lock and hands it to the GUI
// thread through a queued signal. The listener is removed when the motor leaves the view and
// when the view is destroyed.
#pragma once

#include <QList>
#include <QMap>

#include <mutex>

#include "devview.h"

class QModelIndex;
class QTimer;
class QToolButton;
class Ui_DevViewMotor;

namespace zv {
class IDevMotor;
}

namespace PluginDevhelm {

class QZarvoMenu;

class DevViewMotor : public DevView
{
    Q_OBJECT
public:
    // Builds the form and tool bar, starts the 500 ms refresh and watches the application's
    // key presses. device is null for the shared view of all motors.
    DevViewMotor(QWidget* parent, zv::IZarvo* zarvo, zv::IDev* device);
    // Removes the status listeners of the motors still held.
    ~DevViewMotor() override;

    int deviceClass() const override;
    void onExit() override;
    QString fullName() const override;
    QString devName() const override;
    void setViewMenuBar(QMenuBar* bar) override;
    QMenuBar* viewMenuBar() override;
    QWidget* widget() override;
    zv::IDev* getDev() override;
    void enableUndocking(bool on) override;

    // Movement buttons enabled = enabled and not running; Stop enabled = enabled.
    void enableGUI(bool enabled, bool running);
    // A new last row for the motor (destination 0); listens to its status. A motor already
    // held is ignored.
    void addMotor(zv::IDevMotor* motor);
    // Drops the motor's row and listener; the rows after it move up. An unknown motor is
    // ignored; removing the selected motor clears the selection.
    void removeMotor(zv::IDevMotor* motor);
    void reloadMotorsTable();
    void refreshMotorInfo(zv::IDevMotor* motor);

    // Driver's thread: the row of the motor goes to the GUI thread.
    void onMotorStatusChanged(long value);
    static void onMotorStatusChangedFuncWrapper(long value, long user);

    Ui_DevViewMotor* form() const { return ui; }
    const QList<zv::IDevMotor*>& motorList() const { return motors; }
    const QList<double>& destinationList() const { return destinations; }
    zv::IDevMotor* selectedMotor() const { return selMotor; }

signals:
    void sigMotorStatusChanged(int row);

public slots:
    void onRefreshMotors();
    void onSlotMotorStatusChanged(int row);

    void on_btSetTarget_clicked();
    void on_btMoveAbs_clicked();
    void on_btLeft_clicked();
    void on_btRight_clicked();
    void on_btSetZero_clicked();
    void on_btStop_clicked();
    void on_btMoveAll_clicked();
    void on_btStopAll_clicked();
    void on_tblMotors_clicked(const QModelIndex& index);
    void on_acUndock_triggered();
    void on_acDock_triggered();
    void on_acExit_triggered();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setupGui();
    // The movement buttons off and Stop on, while a move runs.
    void disableForMotion();
    void setMovementEnabled(bool enabled);
    // The destination field as a number; text that is not a finite number counts as 0.
    double destValue() const;
    // Whether the motor can be sent to target; if not, says so in a message box.
    bool withinReach(zv::IDevMotor* motor, double target);
    void fillRow(int row, zv::IDevMotor* motor, double destination);
    void stepSelected(double sign);
    void stopAll();

    Ui_DevViewMotor* ui;
    zv::IZarvo* zarvo;
    zv::IDev* dev;
    QTimer* refreshTimer = nullptr;
    QToolButton* menuButton = nullptr;
    QZarvoMenu* zarvoMenu = nullptr;
    QList<zv::IDevMotor*> motors;
    QList<double> destinations;
    // Read on the drivers' threads, changed on the GUI thread.
    QMap<zv::IDevMotor*, unsigned> rows;
    mutable std::mutex rowsLock;
    zv::IDevMotor* selMotor = nullptr;
    bool refreshing = false;
};

} // namespace PluginDevhelm
