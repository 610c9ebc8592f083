/*
 * Shows a list of motors in a table, sends them to destinations and stops them. The lists motors
 * and destinations and the table share one index, and rows repeats that index per motor for the
 * drivers' threads, guarded by rowsLock. A move of the selected motor starts from a button or an
 * arrow key, passes a range check and switches the movement buttons off. The refresh timer or a
 * status event switches them on again once the selected motor no longer reports that it is
 * running.
 */
#include "devviewmotor.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QSizePolicy>
#include <QTableWidgetItem>
#include <QTimer>
#include <QToolButton>

#include "qzarvomenu.h"
#include "ui_devviewmotor.h"
#include "zv/IDevMotor.h"
#include "zv/IParam.h"
#include "zv/IZarvo.h"
#include "qtutils.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace PluginDevhelm {

namespace {

// Six significant digits, with an exponent when the number needs more: 1234567 is shown as
// 1.23457e+06.
QString numberText(double value) { return QString::number(value, 'g', 6); }

const char* statusText(zv::IDevMotor* motor) { return motor->isRunning() ? "Running" : "Idle"; }

// How far from its zero a motor can be sent either way. Drivers count the position in steps
// as a 32-bit number: with a known number of steps per unit (the "Coefficient" parameter)
// the reach in units is that count divided by it, else the count itself.
double motorReach(zv::IDevMotor* motor)
{
    // One step per unit unless the parameter holds a finite positive number. With a coefficient of
    // 1000 the reach is 2147483647 / 1000 = 2147483.647 units. Zero, negative or non-finite values
    // are passed over, as the division below would give no usable limit.
    double stepsPerUnit = 1.0;
    if (zv::IParamMgr* params = motor->parameters())
        if (zv::IParam* coefficient = params->get("Coefficient")) {
            const double value = coefficient->getDouble();
            if (std::isfinite(value) && value > 0)
                stepsPerUnit = value;
        }
    return double(std::numeric_limits<int32_t>::max()) / stepsPerUnit;
}

} // namespace

DevViewMotor::DevViewMotor(QWidget* parent, zv::IZarvo* core, zv::IDev* device)
    : DevView(parent, core, device), ui(new Ui_DevViewMotor), zarvo(core), dev(device)
{
    ui->setupUi(this);
    setupGui();
    refreshTimer = new QTimer(this);
    connect(refreshTimer, &QTimer::timeout, this, &DevViewMotor::onRefreshMotors);
    // Automatic: an emission on a driver's thread arrives queued.
    connect(this, &DevViewMotor::sigMotorStatusChanged, this, &DevViewMotor::onSlotMotorStatusChanged);
    refreshTimer->start(500);
    // Installed on the application, not on the view, so that the shortcuts work whichever child
    // widget has the focus.
    qApp->installEventFilter(this);
    // Nothing is selected yet, so there is no motor for these buttons to act on.
    setMovementEnabled(false);
    ui->btStop->setEnabled(false);
}

DevViewMotor::~DevViewMotor()
{
    // The filter and the listeners go first, because both reach into ui and other members that are
    // released below.
    qApp->removeEventFilter(this);
    for (zv::IDevMotor* motor : motors)
        motor->unregisterEvent(ZV_EVENT_MOTOR_STATUS_CHANGED, &DevViewMotor::onMotorStatusChangedFuncWrapper,
                               reinterpret_cast<long>(this));
    delete zarvoMenu;
    delete ui;
}

void DevViewMotor::setupGui()
{
    menuButton = appendDockButtons(ui->toolBar, ui->acDock, ui->acUndock, this);
    delete zarvoMenu;
    // The menu has no parent to delete it, so the view owns it and the destructor frees it.
    zarvoMenu = new QZarvoMenu(zarvo, nullptr, false);
    menuButton->setMenu(zarvoMenu->menu);
}

int DevViewMotor::deviceClass() const { return 11; }
void DevViewMotor::onExit() {}
QString DevViewMotor::fullName() const { return "Motors"; }
QString DevViewMotor::devName() const { return "Motors"; }
void DevViewMotor::setViewMenuBar(QMenuBar* bar) { setMenuBar(bar); }
QMenuBar* DevViewMotor::viewMenuBar() { return menuBar(); }
QWidget* DevViewMotor::widget() { return this; }
zv::IDev* DevViewMotor::getDev() { return dev; }

void DevViewMotor::enableUndocking(bool on)
{
    ui->acDock->setVisible(false);
    ui->acUndock->setVisible(on);
}

void DevViewMotor::setMovementEnabled(bool enabled)
{
    for (QWidget* button : {ui->btMoveAbs, ui->btLeft, ui->btRight, ui->btMoveAll, ui->btSetTarget, ui->btSetZero})
        button->setEnabled(enabled);
}

void DevViewMotor::enableGUI(bool enabled, bool running)
{
    setMovementEnabled(enabled && !running);
    ui->btStop->setEnabled(enabled);
}

void DevViewMotor::disableForMotion() { enableGUI(true, true); }

void DevViewMotor::fillRow(int row, zv::IDevMotor* motor, double destination)
{
    const QString texts[] = {QString::fromStdString(motor->motorName()), numberText(motor->position()),
                             numberText(destination), statusText(motor)};
    // Columns are name, position, destination and state. Cells that exist get new text instead of
    // a new item, so the periodic refresh does not replace the table's items.
    for (int column = 0; column < 4; ++column) {
        if (QTableWidgetItem* item = ui->tblMotors->item(row, column))
            item->setText(texts[column]);
        else
            ui->tblMotors->setItem(row, column, new QTableWidgetItem(texts[column]));
    }
}

void DevViewMotor::addMotor(zv::IDevMotor* motor)
{
    if (!motor || motors.contains(motor))
        return;
    motors.append(motor);
    destinations.append(0.0);
    const int row = static_cast<int>(motors.size()) - 1;
    {
        // The row must be known before the listener is registered: an event that arrives at once
        // would otherwise find no entry and be dropped.
        std::lock_guard<std::mutex> hold(rowsLock);
        rows[motor] = static_cast<unsigned>(row);
    }
    motor->registerEvent(ZV_EVENT_MOTOR_STATUS_CHANGED, &DevViewMotor::onMotorStatusChangedFuncWrapper,
                         reinterpret_cast<long>(this));
    ui->tblMotors->insertRow(row);
    fillRow(row, motor, 0.0);
}

void DevViewMotor::removeMotor(zv::IDevMotor* motor)
{
    // A null or unknown motor ends here. The index is taken before the lists change, since it
    // addresses both motors and destinations.
    const int i = static_cast<int>(motors.indexOf(motor));
    if (!motor || i < 0)
        return;
    // No status event may name a motor that is gone.
    motor->unregisterEvent(ZV_EVENT_MOTOR_STATUS_CHANGED, &DevViewMotor::onMotorStatusChangedFuncWrapper,
                           reinterpret_cast<long>(this));
    motors.removeAt(i);
    destinations.removeAt(i);
    {
        std::lock_guard<std::mutex> hold(rowsLock);
        // Removal shifts every later index, so the map is rebuilt whole: with A, B and C at 0, 1
        // and 2, dropping B leaves A at 0 and C at 1.
        rows.clear();
        for (int k = 0; k < motors.size(); ++k)
            rows[motors[k]] = static_cast<unsigned>(k);
    }
    // The selection is a plain pointer that the timer and the buttons dereference, so it must not
    // outlive the motor's place in the list.
    if (selMotor == motor) {
        selMotor = nullptr;
        setMovementEnabled(false);
        ui->btStop->setEnabled(false);
    }
    reloadMotorsTable();
}

void DevViewMotor::reloadMotorsTable()
{
    // Rebuilds the rows from the two lists, which hold the real state; the table is only their
    // display.
    ui->tblMotors->setRowCount(0);
    for (int row = 0; row < motors.size(); ++row) {
        ui->tblMotors->insertRow(row);
        fillRow(row, motors[row], destinations[row]);
    }
    ui->tblMotors->viewport()->update();
}

void DevViewMotor::refreshMotorInfo(zv::IDevMotor* motor)
{
    const int row = static_cast<int>(motors.indexOf(motor));
    if (row >= 0)
        fillRow(row, motor, destinations[row]);
}

void DevViewMotor::onRefreshMotors()
{
    // The flag makes a nested call return at once, for instance one that comes in while a driver
    // call below is still being served. A hidden view does not poll the motors.
    if (!isVisible() || refreshing)
        return;
    refreshing = true;
    for (zv::IDevMotor* motor : motors)
        refreshMotorInfo(motor);
    ui->tblMotors->viewport()->update();
    if (selMotor) {
        // This is where the movement buttons come back after a move: disableForMotion turned them
        // off, and the next refresh that finds the motor idle turns them on.
        setMovementEnabled(!selMotor->isRunning());
        ui->btStop->setEnabled(true);
        ui->lPosition->setText(numberText(selMotor->position()));
    }
    refreshing = false;
}

void DevViewMotor::onMotorStatusChangedFuncWrapper(long value, long user)
{
    // The registration passes a plain function, so the view travels as the user value given to
    // registerEvent. The same function and value must be given to unregisterEvent.
    reinterpret_cast<DevViewMotor*>(user)->onMotorStatusChanged(value);
}

void DevViewMotor::onMotorStatusChanged(long value)
{
    // The pointer serves only as a key and is not dereferenced here, so an event for a motor that
    // has already been removed ends at the lookup.
    auto* motor = reinterpret_cast<zv::IDevMotor*>(value);
    int row;
    {
        std::lock_guard<std::mutex> hold(rowsLock);
        // constFind leaves the map as it is, whereas operator[] would insert an entry for an
        // unknown motor.
        auto found = rows.constFind(motor);
        if (found == rows.constEnd())
            return;
        row = static_cast<int>(found.value());
    }
    // Emitted after the lock is released, so no slot runs while rowsLock is held.
    emit sigMotorStatusChanged(row);
}

void DevViewMotor::onSlotMotorStatusChanged(int row)
{
    // The row was taken on the driver's thread; a removal since then may have moved it.
    if (!isVisible() || row < 0 || row >= motors.size())
        return;
    // The state is read afresh from the motor now at this row, so even if the rows have moved, the
    // text matches the motor it stands beside.
    const QString status = statusText(motors[row]);
    if (QTableWidgetItem* item = ui->tblMotors->item(row, 3))
        item->setText(status);
    if (selMotor) {
        setMovementEnabled(!selMotor->isRunning());
        ui->btStop->setEnabled(true);
    }
}

double DevViewMotor::destValue() const
{
    // toDouble gives 0 for text that is not a number, but takes "nan" and "inf" as numbers;
    // no motor can go there either.
    const double value = decimalValue(ui->edDest->text());
    return std::isfinite(value) ? value : 0.0;
}

bool DevViewMotor::withinReach(zv::IDevMotor* motor, double target)
{
    // The limits are symmetric around zero and inclusive. They are worked out on each call, so a
    // changed coefficient counts from the next move.
    const double reach = motorReach(motor);
    if (std::isfinite(target) && std::fabs(target) <= reach)
        return true;
    QMessageBox::warning(this, "Motors",
                         QString("The destination %1 is beyond the range of the motor \"%2\" (%3 to %4).")
                             .arg(QString::number(target, 'g', 6), QString::fromStdString(motor->motorName()),
                                  QString::number(-reach, 'g', 6), QString::number(reach, 'g', 6)));
    return false;
}

void DevViewMotor::on_btSetTarget_clicked()
{
    if (!selMotor)
        return;
    // A destination out of reach leaves the stored one unchanged. An accepted one is only
    // remembered here; on_btMoveAll_clicked sends the motor there.
    const double value = destValue();
    if (!withinReach(selMotor, value))
        return;
    const int i = static_cast<int>(motors.indexOf(selMotor));
    if (i >= 0)
        destinations[i] = value;
    onRefreshMotors();
}

void DevViewMotor::on_btMoveAbs_clicked()
{
    if (!selMotor)
        return;
    const double value = destValue();
    if (!withinReach(selMotor, value))
        return;
    disableForMotion();
    selMotor->moveAbsolute(value, false);
}

void DevViewMotor::stepSelected(double sign)
{
    if (!selMotor)
        return;
    // The field is read as a distance here, and the range check applies to where the step would
    // end. At position 5 with 2 in the field, a step left checks 3 and then moves by -2.
    const double distance = sign * destValue();
    if (!withinReach(selMotor, selMotor->position() + distance))
        return;
    disableForMotion();
    selMotor->moveRelative(distance, false);
}

void DevViewMotor::on_btLeft_clicked() { stepSelected(-1.0); }
void DevViewMotor::on_btRight_clicked() { stepSelected(1.0); }

void DevViewMotor::on_btSetZero_clicked()
{
    if (!selMotor)
        return;
    disableForMotion();
    selMotor->setZero();
}

void DevViewMotor::on_btStop_clicked()
{
    if (selMotor)
        selMotor->stop();
}

void DevViewMotor::on_btMoveAll_clicked()
{
    // Each motor goes to its stored destination, not to the number in the field. A motor that was
    // never given one still has the initial 0 and is sent there.
    for (int i = 0; i < motors.size(); ++i)
        motors[i]->moveAbsolute(destinations[i], false);
    disableForMotion();
}

void DevViewMotor::stopAll()
{
    // Covers the whole list, whatever is selected, and leaves the buttons to the next refresh.
    for (zv::IDevMotor* motor : motors)
        motor->stop();
}

void DevViewMotor::on_btStopAll_clicked() { stopAll(); }

void DevViewMotor::on_tblMotors_clicked(const QModelIndex& index)
{
    // A table row is used directly as an index into motors, so the table has to keep the order of
    // the list.
    if (index.row() >= 0 && index.row() < motors.size()) {
        selMotor = motors[index.row()];
        if (zv::IParamMgr* params = selMotor->parameters())
            ui->tvInfo->setParams(params);
        setMovementEnabled(!selMotor->isRunning());
        ui->btStop->setEnabled(true);
        // Fills in the position of the new selection at once instead of up to 500 ms later.
        onRefreshMotors();
    } else {
        setMovementEnabled(false);
        ui->btStop->setEnabled(false);
    }
}

void DevViewMotor::on_acUndock_triggered()
{
    // One of the two actions is shown at a time; they are swapped before the signal goes out.
    ui->acUndock->setVisible(false);
    ui->acDock->setVisible(true);
    emit sigUndock();
}

void DevViewMotor::on_acDock_triggered()
{
    ui->acUndock->setVisible(true);
    ui->acDock->setVisible(false);
    emit sigDock();
}

void DevViewMotor::on_acExit_triggered()
{
    exitZarvoLater(zarvo);
}

bool DevViewMotor::eventFilter(QObject* watched, QEvent* event)
{
    // The filter sees events of the whole application, so keys meant for other windows are passed
    // on. While the destination field has the focus its keys are left alone too, so the arrows
    // move the text cursor instead of the motor.
    if (event->type() != QEvent::KeyPress || !isActiveWindow() || !isVisible() || ui->edDest->hasFocus())
        return DevView::eventFilter(watched, event);
    switch (static_cast<QKeyEvent*>(event)->key()) {
    // Returning true consumes the key, so the focused widget does not act on it as well.
    case Qt::Key_Escape: stopAll(); return true;
    case Qt::Key_Right: stepSelected(1.0); return true;
    case Qt::Key_Left: stepSelected(-1.0); return true;
    default: return DevView::eventFilter(watched, event);
    }
}

} // namespace PluginDevhelm
