/*
 * Turns held buttons and keys into motor jogs, passes the tube's switch and set points to the
 * X-ray device, and shows positions and tube readings once a second. A press starts a relative
 * move and the release stops it, so events that could swallow the release, such as losing focus or
 * closing, end the jogs too. Motors and tube belong to the core: its removal event drops the
 * pointers, and mDevLock is held around their use. That lock is recursive because endJogs and the
 * destructor call stopMotor while holding it.
 */
#include "mainwindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QStatusBar>
#include <QTimer>

#include <cmath>

#include "ui_mainwindow.h"
#include "zv/IDevMotor.h"
#include "zv/IDevXray.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"
#include "qtutils.h"

// The picture is compiled into the library that holds this window.
static void initResources()
{
    // The macro declares a global function, so it has to be used outside any namespace; that is
    // why this helper stands before PluginBeamcab.
    Q_INIT_RESOURCE(beamcab);
}

namespace PluginBeamcab {

namespace {

// The motor a jog key drives and its direction.
struct KeyJog {
    int key;
    const char* motor;
    bool positive;
};

// The directions repeat those of the buttons: Page Down and btDetDown both move MOTOR_DETECTOR in
// the positive direction. Change a sign in both places or key and button will disagree.
constexpr KeyJog KEY_JOGS[] = {
    {Qt::Key_Home, MOTOR_XRAY, true},         {Qt::Key_End, MOTOR_XRAY, false},
    {Qt::Key_Down, MOTOR_SAMPLE_X, true},     {Qt::Key_Up, MOTOR_SAMPLE_X, false},
    {Qt::Key_Right, MOTOR_SAMPLE_Y, true},    {Qt::Key_Left, MOTOR_SAMPLE_Y, false},
    {Qt::Key_PageDown, MOTOR_DETECTOR, true}, {Qt::Key_PageUp, MOTOR_DETECTOR, false},
};

const KeyJog* keyJog(int key)
{
    for (const KeyJog& jog : KEY_JOGS)
        if (jog.key == key)
            return &jog;
    return nullptr;
}

// Gives the fewest digits that still read back as the same double, so 0.1 shows as 0.1 and not as
// 0.10000000000000001.
QString number(double value)
{
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

} // namespace

MainWindow::MainWindow(QWidget* parent, zv::IZarvo* core) : QMainWindow(parent), ui(new Ui_MainWindow), core(core)
{
    initResources();
    ui->setupUi(this);
    // Until a value has been accepted, a rejected edit falls back to the text the form starts
    // with.
    mVoltageText = ui->edXrayV->text();
    mCurrentText = ui->edXrayI->text();
    initMotorsAndXray();
    if (core)
        mListening = core->registerEvent(ZV_EVENT_DEVICE_REMOVED, &MainWindow::onDeviceRemoved,
                                         reinterpret_cast<long>(this)) > 0;
    qApp->installEventFilter(this);
    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &MainWindow::onRefresh);
    timer->start(1000);
}

MainWindow::~MainWindow()
{
    // The filter, the timer and the removal event all lead into this object, so they are cut off
    // before the motors are stopped and the form is deleted.
    qApp->removeEventFilter(this);
    timer->stop();
    if (core && mListening)
        core->unregisterEvent(ZV_EVENT_DEVICE_REMOVED, &MainWindow::onDeviceRemoved, reinterpret_cast<long>(this));
    {
        // Motors are stopped only when a jog started here is still noted; otherwise a move begun
        // elsewhere goes on.
        std::lock_guard<std::recursive_mutex> hold(mDevLock);
        if (!mJogs.empty())
            stopMotor(nullptr);
    }
    delete ui;
}

void MainWindow::initMotorsAndXray()
{
    if (!core)
        return;
    std::lock_guard<std::recursive_mutex> hold(mDevLock);
    zv::PtrList<zv::IDev*> motorDevices;
    core->deviceListByType(&motorDevices, ZV_DEVTYPE_MOTOR);
    for (uint32_t i = 0; i < motorDevices.size(); ++i) {
        // The list holds general devices; an entry without the motor interface is skipped.
        auto* motor = dynamic_cast<zv::IDevMotor*>(motorDevices.get(i));
        if (!motor)
            continue;
        const std::string name = motor->motorName();
        // A later motor of the same name replaces the earlier one.
        for (const char* role : {MOTOR_XRAY, MOTOR_SAMPLE_X, MOTOR_SAMPLE_Y, MOTOR_DETECTOR})
            if (name == role)
                motors[name] = motor;
    }
    zv::PtrList<zv::IDev*> sources;
    core->deviceListByType(&sources, ZV_DEVTYPE_XRAY);
    // Only the first source is used. With none, or one lacking the X-ray interface, xray is null
    // and the tube controls do nothing.
    xray = sources.size() ? dynamic_cast<zv::IDevXray*>(sources.get(0)) : nullptr;
}

void MainWindow::onDeviceRemoved(long value, long user)
{
    if (user && value)
        reinterpret_cast<MainWindow*>(user)->forgetDevice(reinterpret_cast<zv::IDev*>(value));
}

void MainWindow::forgetDevice(zv::IDev* device)
{
    // Waits for a device call in progress under the lock, so once this returns the window no
    // longer uses the device.
    std::lock_guard<std::recursive_mutex> hold(mDevLock);
    for (auto it = motors.begin(); it != motors.end();) {
        if (static_cast<zv::IDev*>(it->second) == device) {
            // The name is the key inside the map entry, so the jog is dropped before the entry
            // that holds the name is erased.
            mJogs.erase(it->first);
            it = motors.erase(it);
        } else {
            ++it;
        }
    }
    if (xray && static_cast<zv::IDev*>(xray) == device)
        xray = nullptr;
}

// Starts a jog of JOG_DISTANCE, which the release normally cuts short, and notes it in mJogs for
// endJogs. An unknown or null name does nothing.
void MainWindow::moveMotor(const char* name, bool positive)
{
    std::lock_guard<std::recursive_mutex> hold(mDevLock);
    auto it = name ? motors.find(name) : motors.end();
    // A motor already moving keeps its move: pressing End while Home drives MOTOR_XRAY neither
    // reverses nor extends it.
    if (it == motors.end() || it->second->isRunning())
        return;
    it->second->moveRelative(positive ? JOG_DISTANCE : -JOG_DISTANCE, false);
    mJogs.insert(it->first);
}

// Null stops every known motor, not just the jogging ones; a name stops that motor alone. A motor
// removed in the meantime is no longer found and is passed over.
void MainWindow::stopMotor(const char* name)
{
    std::lock_guard<std::recursive_mutex> hold(mDevLock);
    if (!name) {
        for (auto& entry : motors)
            entry.second->stop();
        mJogs.clear();
        return;
    }
    auto it = motors.find(name);
    if (it == motors.end())
        return;
    it->second->stop();
    mJogs.erase(it->first);
}

void MainWindow::endJogs()
{
    // With the flag cleared, the late release of the last key is ignored, and a new press of it
    // counts as fresh.
    keyDown = false;
    std::lock_guard<std::recursive_mutex> hold(mDevLock);
    if (!mJogs.empty())
        stopMotor(nullptr);
}

// The form connects these slots by their names, on_object_signal, so renaming one or its button
// silently breaks the link.
void MainWindow::on_btXrayUp_pressed() { moveMotor(MOTOR_XRAY, true); }
void MainWindow::on_btXrayUp_released() { stopMotor(MOTOR_XRAY); }
void MainWindow::on_btXrayDown_pressed() { moveMotor(MOTOR_XRAY, false); }
void MainWindow::on_btXrayDown_released() { stopMotor(MOTOR_XRAY); }
void MainWindow::on_btSampleFront_pressed() { moveMotor(MOTOR_SAMPLE_X, true); }
void MainWindow::on_btSampleFront_released() { stopMotor(MOTOR_SAMPLE_X); }
void MainWindow::on_btSampleBack_pressed() { moveMotor(MOTOR_SAMPLE_X, false); }
void MainWindow::on_btSampleBack_released() { stopMotor(MOTOR_SAMPLE_X); }
void MainWindow::on_btSampleLeft_pressed() { moveMotor(MOTOR_SAMPLE_Y, false); }
void MainWindow::on_btSampleLeft_released() { stopMotor(MOTOR_SAMPLE_Y); }
void MainWindow::on_btSampleRight_pressed() { moveMotor(MOTOR_SAMPLE_Y, true); }
void MainWindow::on_btSampleRight_released() { stopMotor(MOTOR_SAMPLE_Y); }
void MainWindow::on_btDetUp_pressed() { moveMotor(MOTOR_DETECTOR, false); }
void MainWindow::on_btDetUp_released() { stopMotor(MOTOR_DETECTOR); }
void MainWindow::on_btDetDown_pressed() { moveMotor(MOTOR_DETECTOR, true); }
void MainWindow::on_btDetDown_released() { stopMotor(MOTOR_DETECTOR); }

void MainWindow::on_btXrayOnOff_clicked()
{
    std::lock_guard<std::recursive_mutex> hold(mDevLock);
    if (!xray)
        return;
    // The property says whether the next press switches the tube on; absent: off first.
    const bool switchOn = ui->btXrayOnOff->property("on").toBool();
    const int result = switchOn ? xray->turnXrayOn() : xray->turnXrayOff();
    if (result != 0) {
        // The button keeps saying what the tube was last switched to.
        const std::string why = xray->lastError();
        statusBar()->showMessage(QString("Cannot switch the X-ray tube %1 (%2): %3")
                                     .arg(switchOn ? "on" : "off")
                                     .arg(result)
                                     .arg(why.empty() ? QString("no error text") : QString::fromStdString(why)));
        return;
    }
    statusBar()->clearMessage();
    ui->btXrayOnOff->setText(switchOn ? "ON" : "OFF");
    // The property holds the next action, not the present state. Unset it reads false, so the
    // first press switches off and stores true; the second switches on and stores false. A failed
    // switch returns earlier, so the next press tries the same action again.
    ui->btXrayOnOff->setProperty("on", !switchOn);
}

void MainWindow::on_edXrayV_editingFinished() { setPointEdited(ui->edXrayV, true); }
void MainWindow::on_edXrayI_editingFinished() { setPointEdited(ui->edXrayI, false); }

// Sends an edited voltage or current to the tube. The field returns to the last accepted text when
// the input is no number or the device refuses it, so it does not keep a value that was not set.
void MainWindow::setPointEdited(QLineEdit* edit, bool voltage)
{
    std::lock_guard<std::recursive_mutex> hold(mDevLock);
    if (!xray)
        return;
    // A reference, so the assignment at the end updates the member that later rejections restore.
    QString& taken = voltage ? mVoltageText : mCurrentText;
    const char* what = voltage ? "voltage" : "current";
    const QString text = edit->text().trimmed();
    bool isNumber = false;
    const double value = decimalValue(text, &isNumber);
    // Infinity and NaN can pass as numbers in a conversion, so they are tested for separately
    // before the device sees the value.
    if (!isNumber || !std::isfinite(value)) {
        statusBar()->showMessage(QString("The tube %1 \"%2\" is not a finite number: nothing was set").arg(what, text));
        edit->setText(taken);
        return;
    }
    const int result = voltage ? xray->setVoltage(value) : xray->setCurrent(value);
    if (result != 0) {
        const std::string why = xray->lastError();
        statusBar()->showMessage(QString("Cannot set the tube %1 to %2 (%3): %4")
                                     .arg(what)
                                     .arg(number(value))
                                     .arg(result)
                                     .arg(why.empty() ? QString("no error text") : QString::fromStdString(why)));
        edit->setText(taken);
        return;
    }
    statusBar()->clearMessage();
    taken = edit->text();
}

void MainWindow::onRefresh()
{
    // While hidden, the timer keeps ticking but the devices are not queried.
    if (!isVisible())
        return;
    std::lock_guard<std::recursive_mutex> hold(mDevLock);
    const std::pair<const char*, QLabel*> labels[] = {
        {MOTOR_XRAY, ui->lXray}, {MOTOR_SAMPLE_X, ui->lSampleX}, {MOTOR_SAMPLE_Y, ui->lSampleY}, {MOTOR_DETECTOR, ui->lDet}};
    for (const auto& [name, label] : labels) {
        auto it = motors.find(name);
        // The label of a missing or removed motor keeps its last text.
        if (it != motors.end())
            label->setText(QString("%1").arg(number(it->second->position())));
    }
    if (xray) {
        ui->lXrayV->setText(QString("%1 V").arg(number(xray->voltageMonitor())));
        ui->lXrayI->setText(QString("%1 I").arg(number(xray->currentMonitor())));
    }
}

// Installed on the application, it sees key events whichever widget has the focus. It returns
// false throughout, so the events still reach their widgets and arrow keys also act there.
bool MainWindow::eventFilter(QObject* object, QEvent* event)
{
    switch (event->type()) {
    // Once another program has the focus, the key release goes there and the motor would run on.
    case QEvent::ApplicationDeactivate: endJogs(); break;
    case QEvent::WindowDeactivate:
        if (object == this)
            endJogs();
        break;
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        // A hidden panel drives nothing.
        auto* key = static_cast<QKeyEvent*>(event);
        // A held key repeats as release and press pairs; without this test the jog would stop and
        // restart at each repeat.
        if (!ui->chbCatchKeys->isChecked() || key->isAutoRepeat() || !isVisible())
            break;
        if (event->type() == QEvent::KeyPress)
            keyPressed(key->key());
        else
            keyReleased(key->key());
        break;
    }
    default: break;
    }
    return false;
}

void MainWindow::keyPressed(int key)
{
    // One key event can pass the filter more than once (the widget and its parents).
    if (key == lastKey && keyDown)
        return;
    // Noted before acting, so a second delivery of the same Insert press cannot switch the tube
    // back again.
    lastKey = key;
    keyDown = true;
    if (key == Qt::Key_Insert) {
        on_btXrayOnOff_clicked();
        return;
    }
    if (const KeyJog* jog = keyJog(key))
        moveMotor(jog->motor, jog->positive);
}

void MainWindow::keyReleased(int key)
{
    // Only a repeat of the last release is dropped. With Home and then Down held, releasing Home
    // stops MOTOR_XRAY and makes Home the last key; the release of Down differs from it and still
    // stops MOTOR_SAMPLE_X.
    if (key == lastKey && !keyDown)
        return;
    lastKey = key;
    keyDown = false;
    if (const KeyJog* jog = keyJog(key))
        stopMotor(jog->motor);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Ends the jogs before key catching goes off, since the filter then ignores the release that
    // would have stopped them. The box stays unchecked when the panel is shown again.
    endJogs();
    ui->chbCatchKeys->setChecked(false);
    event->accept();
}

} // namespace PluginBeamcab
