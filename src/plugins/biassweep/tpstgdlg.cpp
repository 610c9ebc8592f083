/*
 * Lets the user edit one test-pulse record in a modal dialog and hands the result back through the
 * caller's pointers. The device type picks the record, the device's limits are read first, and a
 * getter for that family then builds the fields, runs the dialog and copies the values out only
 * after OK. The getters share mResult, which the two button slots set, and the main widget, whose
 * layout is replaced at each run. Periods are held in seconds and edited in microseconds.
 */
#include "tpstgdlg.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QLabel>
#include <QSpinBox>

#include "zv/IDev.h"

namespace PluginBiassweep {

namespace {

// Three significant digits keep the limits in the labels short: 0.5 stays "0.5", 1234 becomes
// "1.23e+03".
QString num(double value) { return QString::asprintf("%.3g", value); }

// Label and box are made without a parent; adding them to a grid that is already installed on a
// widget makes that widget their owner. The grid must therefore come from fieldsLayout().
QSpinBox* addSpin(QGridLayout* grid, int row, const QString& label, int lo, int hi, int value, const char* name)
{
    auto* box = new QSpinBox();
    box->setObjectName(name);
    // The range has to be set before the value: a new QSpinBox ends at 99, so a count of 100 would
    // be cut to 99.
    box->setRange(lo, hi);
    box->setSingleStep(1);
    box->setValue(value);
    grid->addWidget(new QLabel(label), row, 0);
    grid->addWidget(box, row, 1);
    return box;
}

// The counterpart of addSpin for fractional values, with the same ownership and the same need to
// set the range before the value.
QDoubleSpinBox* addDouble(QGridLayout* grid, int row, const QString& label, double lo, double hi, double step,
                          double value, const char* name)
{
    auto* box = new QDoubleSpinBox();
    box->setObjectName(name);
    box->setRange(lo, hi);
    box->setSingleStep(step);
    box->setValue(value);
    grid->addWidget(new QLabel(label), row, 0);
    grid->addWidget(box, row, 1);
    return box;
}

// The box carries its own text, so column 0 of its row stays empty and the box lines up with the
// fields above.
QCheckBox* addCheck(QGridLayout* grid, int row, const QString& text, bool value, const char* name)
{
    auto* box = new QCheckBox(text);
    box->setObjectName(name);
    box->setChecked(value);
    grid->addWidget(box, row, 1);
    return box;
}

// Spin box values are int: limits beyond that range are cut to it.
int toInt(uint64_t value) { return value > 0x7fffffffu ? 0x7fffffff : int(value); }

} // namespace

void Ui_TpStgDlg::setupUi(QDialog* dialog)
{
    dialog->setObjectName("TpStgDlg");
    dialog->setWindowTitle(QStringLiteral("Test Pulse Settings"));
    // Equal minimum and maximum sizes fix the dialog at 350 by 250, so a getter that adds rows has
    // to fit them into this space.
    dialog->setMinimumSize(350, 250);
    dialog->setMaximumSize(350, 250);
    dialog->resize(350, 250);
    dialog->setModal(true);
    gridLayout = new QGridLayout(dialog);
    gridLayout->setObjectName("gridLayout");
    // An empty holder for the family's fields. It is kept apart from the buttons so that its
    // layout can be replaced without touching them.
    mainWidget = new QWidget(dialog);
    mainWidget->setObjectName("mainWidget");
    gridLayout->addWidget(mainWidget, 0, 0, 1, 2);
    btbOkCancel = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    btbOkCancel->setObjectName("btbOkCancel");
    gridLayout->addWidget(btbOkCancel, 1, 0, 1, 2);
}

TpStgDlg::TpStgDlg(QWidget* parent) : QDialog(parent), ui(new Ui_TpStgDlg)
{
    ui->setupUi(this);
    // setupUi does not connect slots by name, so these two connections are what ties the buttons
    // to the slots. Adding connectSlotsByName would make each slot run twice for one click.
    connect(ui->btbOkCancel, &QDialogButtonBox::accepted, this, &TpStgDlg::on_btbOkCancel_accepted);
    connect(ui->btbOkCancel, &QDialogButtonBox::rejected, this, &TpStgDlg::on_btbOkCancel_rejected);
}

// Frees only the structure of pointers; the widgets are children of the dialog and go with it.
TpStgDlg::~TpStgDlg() { delete ui; }

void TpStgDlg::on_btbOkCancel_accepted()
{
    // Set before accept(), which ends exec(): the getter reads the flag as soon as exec() returns.
    mResult = true;
    accept();
}

void TpStgDlg::on_btbOkCancel_rejected()
{
    mResult = false;
    reject();
}

QGridLayout* TpStgDlg::fieldsLayout()
{
    // A widget holds one layout at a time, so the previous one has to go before a new grid can be
    // installed. Deleting null on the first run does nothing.
    delete ui->mainWidget->layout();
    auto* grid = new QGridLayout(ui->mainWidget);
    grid->setContentsMargins(0, 0, 0, 0);
    return grid;
}

bool TpStgDlg::showDialog(GenTpParams* params, zv::IDev* device)
{
    // A missing argument gives the same false as Cancel, so the caller cannot tell the two apart.
    if (!params || !device)
        return false;
    // The limits are read once, before the dialog runs: the device is not touched while
    // it is open (it may go away meanwhile).
    switch (device->deviceType()) {
    case ZV_DEVTYPE_MPX2:
        // The type code alone is not relied on: if the object does not offer the matching
        // interface, the cast gives null and the call ends with false, without a dialog.
        if (auto* dev = dynamic_cast<zv::IDevMpx2*>(device)) {
            uint32_t maxCount = 0;
            double maxHeight = 0, maxPeriod = 0;
            // The limits come as count, height, period, while getMpx2 takes the period before the
            // height. Both are double, so a mix-up would compile without a warning.
            dev->testPulseLimits(&maxCount, &maxHeight, &maxPeriod);
            return getMpx2(&params->mpx2, maxCount, maxPeriod, maxHeight, &params->spacing);
        }
        break;
    case ZV_DEVTYPE_MPX3:
        if (auto* dev = dynamic_cast<zv::IDevMpx3*>(device)) {
            uint32_t maxCount = 0;
            double maxCharge1 = 0, maxCharge2 = 0, maxPeriod = 0;
            // Here too the period comes last but is passed on ahead of the two charges.
            dev->testPulseLimits(&maxCount, &maxCharge1, &maxCharge2, &maxPeriod);
            return getMpx3(&params->mpx3, maxCount, maxPeriod, maxCharge1, maxCharge2, &params->spacing);
        }
        break;
    case ZV_DEVTYPE_TPX3:
        if (auto* dev = dynamic_cast<zv::IDevTpx3*>(device)) {
            unsigned maxCount = 0, maxCharge = 0;
            double maxPeriod = 0;
            uint8_t maxPhase = 0;
            dev->testPulseLimits(&maxCount, &maxPeriod, &maxPhase, &maxCharge);
            return getTpx3(&params->tpx3, maxCount, maxPeriod, maxPhase, maxCharge, &params->spacing);
        }
        break;
    default:
        break;
    }
    return false;
}

// Works on the caller's record in place; the fields are filled from it first, and after Cancel it
// is unchanged. The other two getters follow the same pattern.
bool TpStgDlg::getMpx2(zv::_Mpx2TpParams* tp, uint32_t maxCount, double maxPeriod, double maxHeight,
                       uint32_t* spacing)
{
    QGridLayout* grid = fieldsLayout();
    QSpinBox* count = addSpin(grid, 0, QStringLiteral("Pulse count (1 - %1)").arg(maxCount), 0, toInt(maxCount),
                              toInt(tp->count), "sbCount");
    // The stored period is scaled by 1e6 for display, so 0.000001 shows as 1; the same factor is
    // taken out again after OK.
    QDoubleSpinBox* period = addDouble(grid, 1, QStringLiteral("Pulse period (1 - %1) [us]").arg(num(maxPeriod * 1e6)),
                                       1, maxPeriod * 1e6, 0.1, tp->period * 1e6, "sbPeriod");
    QDoubleSpinBox* height = addDouble(grid, 2, QStringLiteral("Pulse height (1 - %1) [V]").arg(num(maxHeight)), 1,
                                       maxHeight, 0.001, tp->height, "sbHeight");
    // The box holds the spacing within 1 to 256: a stored 300 shows as 256, and OK then writes 256
    // back.
    QSpinBox* space = addSpin(grid, 3, QStringLiteral("Spacing"), 1, 256, toInt(*spacing), "sbSpacing");
    QCheckBox* manual = addCheck(grid, 4, QStringLiteral("Manual TP Bits"), tp->manualTpBits, "chbManual");
    // Cleared before each run, since an earlier OK leaves it true. Escape closes a QDialog without
    // passing through the Cancel slot, and the result must be false then as well.
    mResult = false;
    exec();
    if (mResult) {
        tp->count = uint32_t(count->value());
        tp->period = period->value() / 1e6;
        tp->height = height->value();
        tp->manualTpBits = manual->isChecked();
        *spacing = uint32_t(space->value());
    }
    return mResult;
}

// Differs from getMpx2 in having two charges in place of the height. Members of the record without
// a field here keep their values.
bool TpStgDlg::getMpx3(zv::_Mpx3TpParams* tp, uint32_t maxCount, double maxPeriod, double maxCharge1,
                       double maxCharge2, uint32_t* spacing)
{
    QGridLayout* grid = fieldsLayout();
    QSpinBox* count = addSpin(grid, 0, QStringLiteral("Pulse count (1 - %1)").arg(maxCount), 0, toInt(maxCount),
                              toInt(tp->count), "sbCount");
    QDoubleSpinBox* period = addDouble(grid, 1, QStringLiteral("Pulse period (1 - %1) [us]").arg(num(maxPeriod * 1e6)),
                                       1, maxPeriod * 1e6, 0.1, tp->period * 1e6, "sbPeriod");
    QDoubleSpinBox* charge1 = addDouble(grid, 2, QStringLiteral("Pulse charge 1 (1 - %1) [V]").arg(num(maxCharge1)), 1,
                                        maxCharge1, 0.001, tp->charge1, "sbCharge1");
    QDoubleSpinBox* charge2 = addDouble(grid, 3, QStringLiteral("Pulse charge 2 (1 - %1) [V]").arg(num(maxCharge2)), 1,
                                        maxCharge2, 0.001, tp->charge2, "sbCharge2");
    QSpinBox* space = addSpin(grid, 4, QStringLiteral("Spacing"), 1, 256, toInt(*spacing), "sbSpacing");
    QCheckBox* manual = addCheck(grid, 5, QStringLiteral("Manual TP Bits"), tp->manualTpBits, "chbManual");
    mResult = false;
    exec();
    if (mResult) {
        tp->count = uint32_t(count->value());
        tp->period = period->value() / 1e6;
        tp->charge1 = charge1->value();
        tp->charge2 = charge2->value();
        tp->manualTpBits = manual->isChecked();
        *spacing = uint32_t(space->value());
    }
    return mResult;
}

bool TpStgDlg::getTpx3(zv::_Tpx3TpParams* tp, uint32_t maxCount, double maxPeriod, uint8_t maxPhase,
                       uint32_t maxCharge, uint32_t* spacing)
{
    QGridLayout* grid = fieldsLayout();
    QSpinBox* count = addSpin(grid, 0, QStringLiteral("Pulse count (1 - %1)").arg(maxCount), 0, toInt(maxCount),
                              toInt(tp->count), "sbCount");
    QDoubleSpinBox* period = addDouble(grid, 1, QStringLiteral("Pulse period (1 - %1) [us]").arg(num(maxPeriod * 1e6)),
                                       1, maxPeriod * 1e6, 0.1, tp->period * 1e6, "sbPeriod");
    // The limit is a uint8_t, so the value never passes 255 and the cast back after OK loses
    // nothing.
    QSpinBox* phase = addSpin(grid, 2, QStringLiteral("Pulse Phase (0 - %1)").arg(maxPhase), 0, maxPhase, tp->phase,
                              "sbPhase");
    QSpinBox* space = addSpin(grid, 3, QStringLiteral("Spacing"), 1, 256, toInt(*spacing), "sbSpacing");
    // The charge is a whole number here, unlike the fractional charges of getMpx3, so both limit
    // and value go through toInt.
    QSpinBox* charge = addSpin(grid, 4, QStringLiteral("Pulse Charge (0 - %1").arg(maxCharge), 0, toInt(maxCharge),
                               toInt(tp->charge), "sbCharge");
    QCheckBox* manual = addCheck(grid, 5, QStringLiteral("Manual TP Bits"), tp->manualTpBits, "chbManual");
    QCheckBox* digital = addCheck(grid, 6, QStringLiteral("Digital"), tp->digital, "chbDigital");
    mResult = false;
    exec();
    if (mResult) {
        tp->count = uint32_t(count->value());
        tp->period = period->value() / 1e6;
        tp->phase = uint8_t(phase->value());
        tp->charge = uint32_t(charge->value());
        tp->manualTpBits = manual->isChecked();
        tp->digital = digital->isChecked();
        // This flag has no field in the dialog: OK turns it on whatever the record held before,
        // and Cancel leaves it as it was.
        tp->autoCtpr = true;
        *spacing = uint32_t(space->value());
    }
    return mResult;
}

} // namespace PluginBiassweep
