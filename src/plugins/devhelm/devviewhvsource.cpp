/*
 * Shows the readings of a two-channel voltage source and sends set-points to it. The constructor
 * fills the labels and ranges once and starts a timer, whose ticks repeat only the readings; the
 * ranges are not read again. Set-points travel the other way, from the spin boxes to the device,
 * when Apply is clicked. The stopped flag, set on exit, and a null device both block these two
 * paths.
 */
#include "devviewhvsource.h"

#include <QTimer>
#include <QToolButton>

#include <cmath>
#include <limits>

#include "qzarvomenu.h"
#include "ui_devviewhvsource.h"
#include "zv/IDevKilovolt.h"
#include "zv/IZarvo.h"

namespace PluginDevhelm {

namespace {

// Whole volts toward zero. A reading that is not a number, or beyond what an int holds,
// has no whole-volt form: NaN gives 0 and the others the nearest end of the int range.
int wholeVolts(double volts)
{
    // NaN fails both comparisons below and would reach the conversion, which is undefined for it.
    if (std::isnan(volts))
        return 0;
    // Converting a double outside the int range is undefined, so the ends are caught first: 3e9
    // gives 2147483647. Values inside lose their fraction, 12.9 giving 12 and -12.9 giving -12.
    if (volts >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (volts <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return int(volts);
}

} // namespace

DevViewHvSource::DevViewHvSource(QWidget* parent, zv::IZarvo* core, zv::IDev* device)
    : DevView(parent, core, device), ui(new Ui_DevViewHvSource), dev(dynamic_cast<zv::IDevKilovolt*>(device)),
      zarvo(core)
{
    // The slots named on_object_signal have no connect call in this class: setupUi links them by
    // name, so renaming a slot or its widget breaks the link without a compile error.
    ui->setupUi(this);
    refreshSense();
    getRanges();
    enableGUI();
    // Has no parent, so the destructor deletes it.
    timer = new QTimer;
    connect(timer, &QTimer::timeout, this, &DevViewHvSource::onTimer);
    timer->start(1000);
    appButton = appendDockButtons(ui->toolBar, ui->acDock, ui->acUndock, this);
    zarvoMenu = new QZarvoMenu(zarvo, nullptr, false);
    appButton->setMenu(zarvoMenu->menu);
    // Hiding the group also decides what Apply sends, as on_pbApply_clicked tests its visibility.
    if (!dev || dev->count() < 2) {
        ui->gbSource2->hide();
        ui->rbSource2->hide();
    }
}

DevViewHvSource::~DevViewHvSource()
{
    timer->stop();
    delete timer;
    delete zarvoMenu;
    delete ui;
}

int DevViewHvSource::deviceClass() const { return 14; }
// Nothing in this class clears the flag again. The timer goes on ticking, but refreshSense returns
// at once.
void DevViewHvSource::onExit() { stopped = true; }
void DevViewHvSource::saveForNextStart() {}
QString DevViewHvSource::fullName() const { return dev ? QString::fromStdString(dev->fullName()) : QString(); }
QString DevViewHvSource::devName() const { return devInfoName(dev); }
void DevViewHvSource::setViewMenuBar(QMenuBar* bar) { setMenuBar(bar); }
QMenuBar* DevViewHvSource::viewMenuBar() { return menuBar(); }
QWidget* DevViewHvSource::widget() { return this; }
zv::IDev* DevViewHvSource::getDev() { return dev; }

void DevViewHvSource::enableUndocking(bool on)
{
    ui->acDock->setVisible(false);
    ui->acUndock->setVisible(on);
}

void DevViewHvSource::refreshSense()
{
    if (stopped || !dev)
        return;
    const double sense[2] = {dev->voltageSense(0), dev->voltageSense(1)};
    const int mins[2] = {wholeVolts(dev->minVoltage(0)), wholeVolts(dev->minVoltage(1))};
    const int maxs[2] = {wholeVolts(dev->maxVoltage(0)), wholeVolts(dev->maxVoltage(1))};
    QLabel* voltLabels[2] = {ui->lSenseVoltage1, ui->lSenseVoltage2};
    QLabel* currentLabels[2] = {ui->lSenseCurrent1, ui->lSenseCurrent2};
    for (int c = 0; c < 2; ++c) {
        // A channel whose limits run downwards reports magnitudes: its voltage gets the sign.
        if (std::isnan(sense[c])) {
            voltLabels[c]->setText("- V");
            continue;
        }
        const int v = wholeVolts(sense[c]);
        // With limits of 0 and -500, a reading of 120.7 is shown as "-120 V". Zero never gets a
        // minus, and the space in its place stands where the sign would.
        const char* sign = (v != 0 && mins[c] > maxs[c]) ? "-" : " ";
        voltLabels[c]->setText(QString::asprintf("%s%d V", sign, v));
    }
    // A loop of its own, so that a channel without a voltage reading still has its current shown.
    for (int c = 0; c < 2; ++c) {
        const double microAmps = dev->currentSense(uint32_t(c));
        currentLabels[c]->setText(std::isnan(microAmps) ? QString("- uA") : QString::asprintf("%.3f uA", microAmps));
    }
}

void DevViewHvSource::getRanges()
{
    if (!dev)
        return;
    const int min0 = wholeVolts(dev->minVoltage(0));
    const int min1 = wholeVolts(dev->minVoltage(1));
    const int max0 = wholeVolts(dev->maxVoltage(0));
    const int max1 = wholeVolts(dev->maxVoltage(1));
    // The text keeps the device's order, while the spin box needs its limits ascending: 0 and -500
    // read "0 V to -500 V" but give a range of -500 to 0.
    ui->rbSource1->setText(QString("Source 1 (%1 V to %2 V)").arg(min0).arg(max0));
    ui->rbSource2->setText(QString("Source 2 (%1 V to %2 V)").arg(min1).arg(max1));
    // Limits given high to low still span the values between them (setting the minimum and
    // then a lower maximum would leave a single value to choose).
    ui->sbVoltage1->setRange(std::min(min0, max0), std::max(min0, max0));
    ui->sbVoltage2->setRange(std::min(min1, max1), std::max(min1, max1));
}

void DevViewHvSource::enableGUI()
{
    ui->gbSource1->setEnabled(ui->rbSource1->isChecked());
    ui->gbSource2->setEnabled(ui->rbSource2->isChecked());
}

void DevViewHvSource::onTimer()
{
    // A hidden tab causes no device traffic. The timer keeps running, so the readings resume at
    // the next tick after the tab is shown.
    if (isVisible())
        refreshSense();
}

void DevViewHvSource::on_rbSource1_clicked() { enableGUI(); }
void DevViewHvSource::on_rbSource2_clicked() { enableGUI(); }
void DevViewHvSource::on_sbVoltage1_editingFinished() {}
void DevViewHvSource::on_sbVoltage2_editingFinished() {}

void DevViewHvSource::on_pbApply_clicked()
{
    if (stopped || !dev)
        return;
    dev->setVoltage(0, double(ui->sbVoltage1->value()));
    // Tests whether the group is shown, not whether it is enabled, so on a two-channel device both
    // set-points are sent whichever source is selected. isVisibleTo ignores whether the tab itself
    // is on screen.
    if (ui->gbSource2->isVisibleTo(this))
        dev->setVoltage(1, double(ui->sbVoltage2->value()));
}

void DevViewHvSource::on_acUndock_triggered()
{
    // The two actions swap before the signal goes out, so directly connected receivers already
    // find the new state.
    ui->acUndock->setVisible(false);
    ui->acDock->setVisible(true);
    emit sigUndock();
}

void DevViewHvSource::on_acDock_triggered()
{
    ui->acUndock->setVisible(true);
    ui->acDock->setVisible(false);
    emit sigDock();
}

void DevViewHvSource::on_acExit_triggered() { exitZarvoLater(zarvo); }

} // namespace PluginDevhelm
