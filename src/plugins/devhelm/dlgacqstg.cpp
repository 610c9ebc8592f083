/*
 * Fills a modal settings form from copies of the controller's acquisition and test-pulse records,
 * runs it, and writes the edits back after OK. showDialog drives it all: it loads the common
 * controls, builds the trigger editors, then hands over to the exec method of the device's family,
 * which adds its test-pulse rows and blocks in runWithGrid. The button slots set mAccepted, which
 * is how that method and then showDialog learn the outcome. On OK the family's values and
 * calibration choice are stored first, then the records go to the controller, and last the trigger
 * parameters and sensor refresh go to the device. Cancel leaves the controller's records as they
 * were.
 */
#include "dlgacqstg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QSpinBox>

#include <algorithm>
#include <climits>

#include "paramdesc.h"
#include "ui_dlgacqstg.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevMpx3.h"
#include "zv/IDevTpx2.h"
#include "zv/IDevTpx3.h"
#include "zv/IParam.h"

namespace PluginDevhelm {

namespace {

// Acquisition mode bits the dialog edits.
constexpr uint32_t kModeHwStart = 0x01;
constexpr uint32_t kModeHwStop = 0x02;
constexpr uint32_t kModeCompressed = 0x10;
// Both trigger bits together have the value 3, which the index conversions below rely on.
constexpr uint32_t kTriggerBits = kModeHwStart | kModeHwStop;

// Test pulses are measured with their own spacing.
bool usesTpSpacing(uint32_t type) { return type == 2 || type == 4; }

// Qt spin boxes hold an int, while counts and spacings are unsigned: 4294967295 becomes 2147483647
// instead of turning negative.
int clampToInt(uint64_t value) { return static_cast<int>(std::min<uint64_t>(value, INT_MAX)); }

// The pulse count in row 0, which the four families share. A device that reports a maximum of 0
// leaves the box fixed at 0.
QSpinBox* countBox(QGridLayout* grid, uint32_t maxCount, uint32_t value)
{
    auto* box = new QSpinBox;
    box->setObjectName("sbTpCount");
    // The range must come before the value: a new spin box ends at 99 and would cut a stored count
    // of 500 down to that.
    box->setRange(0, clampToInt(maxCount));
    box->setValue(clampToInt(value));
    grid->addWidget(new QLabel(QString("Pulse count (1 - %1)").arg(maxCount)), 0, 0);
    grid->addWidget(box, 0, 1);
    return box;
}

// The period row in microseconds.
QDoubleSpinBox* periodBox(QGridLayout* grid, double maxPeriod, double value)
{
    // The records and the device limit hold seconds, the box microseconds: a limit of 0.001 shows
    // as 1000. The exec methods divide by the same factor when they read the box.
    const double maxUs = maxPeriod * 1000000.0;
    auto* box = new QDoubleSpinBox;
    box->setObjectName("sbTpPeriod");
    // Decimals come first because range and value are rounded to the decimals in force; with the
    // default of two, 10.126 would be kept as 10.13.
    box->setDecimals(3);
    // The lower bound is 1 us, so a limit below that, or one the device left at 0, gives the range
    // 1 to 1 rather than a reversed one.
    box->setRange(1, std::max(1.0, maxUs));
    box->setSingleStep(0.1);
    box->setValue(value * 1000000.0);
    grid->addWidget(new QLabel(QString("Pulse period (1 - %1) [us]").arg(QString::number(maxUs, 'g', 3))), 1, 0);
    grid->addWidget(box, 1, 1);
    return box;
}

// A labelled number in the given row, from 0 to maxValue. A stored value above the maximum is cut
// to it, and OK then stores the cut value. A negative maximum counts as 0.
QDoubleSpinBox* doubleRow(QGridLayout* grid, int row, const char* name, const QString& label, double maxValue,
                          double step, double value)
{
    auto* box = new QDoubleSpinBox;
    box->setObjectName(name);
    box->setDecimals(3);
    box->setRange(0, std::max(0.0, maxValue));
    box->setSingleStep(step);
    box->setValue(value);
    grid->addWidget(new QLabel(label), row, 0);
    grid->addWidget(box, row, 1);
    return box;
}

// Unlike the other row helpers it adds no label, as the check box carries its own text; the column
// lets two boxes share a row.
QCheckBox* checkRow(QGridLayout* grid, int row, int column, const char* name, const char* text, bool value)
{
    auto* box = new QCheckBox(text);
    box->setObjectName(name);
    box->setChecked(value);
    grid->addWidget(box, row, column);
    return box;
}

} // namespace

// A null controller is allowed: the form is built all the same, and showDialog then returns false.
DlgAcqStg::DlgAcqStg(QWidget* parent, DevCtrlMpx* ctrl)
    : QDialog(parent), ui(new Ui_DlgAcqStg), mDev(ctrl ? ctrl->devMpx() : nullptr), mCtrl(ctrl)
{
    ui->setupUi(this);
    if (ctrl) {
        mTpParams = ctrl->tpParams();
        mAcqParams = ctrl->acqParams();
    }
}

// Frees the struct of widget pointers; the widgets themselves are children of the dialog and go
// with it.
DlgAcqStg::~DlgAcqStg() { delete ui; }

// Both bits are tested together first, since either single test would also match when both are
// set. Mode 0x13 masks to 0x03 and gives 3; mode 0x10 has no trigger bit and gives 0.
int DlgAcqStg::getTriggerIndexFromMode(unsigned mode)
{
    if ((mode & kTriggerBits) == kTriggerBits)
        return 3;
    if (mode & kModeHwStart)
        return 1;
    if (mode & kModeHwStop)
        return 2;
    return 0;
}

// The list positions equal the bit values, so the index is the mode: 1 is start (0x01), 2 is stop
// (0x02), 3 is both (0x03). Position 0 and the -1 of a list without a selection give no trigger
// bits. Reordering the list's entries would break this.
uint32_t DlgAcqStg::getModeFromTriggerIndex(int index) { return index >= 1 && index <= 3 ? uint32_t(index) : 0u; }

QString DlgAcqStg::triggerParamLabel(const QString& name)
{
    // Matches the empty spot between a small letter or digit and a capital, so the replacement
    // inserts a space and loses no letter. A run of capitals stays whole: "TTLMode" is not split.
    static const QRegularExpression wordStart("(?<=[a-z0-9])(?=[A-Z])");
    QString label = name;
    label.remove("Trg").remove("Trigger");
    return label.replace(wordStart, " ");
}

// Decides which of the two spacing fields the one spacing box stands for, both when it is filled
// and when it is stored.
bool DlgAcqStg::isTestPulseType() const { return usesTpSpacing(mAcqParams.type); }

// The records are fetched again on each call, so changes made elsewhere since the constructor ran
// show up. Until OK the edits live in the widgets and in this dialog's copies.
bool DlgAcqStg::showDialog()
{
    if (!mCtrl || !mDev)
        return false;
    mTpParams = mCtrl->tpParams();
    mAcqParams = mCtrl->acqParams();
    // Points into mAcqParams, so it is valid as long as that record's file name is not replaced.
    const char* fileName = mAcqParams.fileName.c_str();
    mFileType = mCtrl->fileTypeFromFileName(fileName);
    zv::IParamMgr* fileParams = mCtrl->fileTypeParamsFromFileName(fileName);

    ui->sbDelay->setValue(mAcqParams.repeatDelay);
    ui->sbSpacing->setValue(clampToInt(isTestPulseType() ? mAcqParams.tpSpacing : mAcqParams.spacing));
    ui->chbRefreshDACs->setChecked(mAcqParams.refreshDacs);
    ui->chbRefreshPixCfg->setChecked(mAcqParams.refreshPixCfg);
    // A device that is not the trigger master shows entry 1 in a disabled list, whatever its mode
    // says. The mode is rebuilt from the list on OK, so such a device gets the start bit.
    const bool master = mDev->isTriggerMaster();
    ui->cmbTrigger->setCurrentIndex(master ? getTriggerIndexFromMode(mAcqParams.mode) : 1);
    // The list position is the number of digits; a larger stored number is shown as position 10.
    ui->cmbFileDigits->setCurrentIndex(int(std::min<uint32_t>(mAcqParams.repeatDigits, 10)));
    ui->cmbFileNext->setCurrentIndex((mAcqParams.repeatFlags & ZV_REPEAT_CONTINUE_SERIES) ? 1 : 0);
    // If both flags are set, the single file wins over the directory. Since the list has one
    // choice, OK then keeps just that flag.
    ui->cmbFileOutput->setCurrentIndex((mAcqParams.repeatFlags & ZV_REPEAT_SAMEFILE) ? 2
                                       : (mAcqParams.repeatFlags & ZV_REPEAT_DIR)    ? 1
                                                                                     : 0);

    // Worked out once before the run and used again after it, so the flags are read back exactly
    // when their boxes were filled.
    const bool multiFrame = mFileType == ZV_FTYPE_MULTI_FRAME;
    ui->wgtMpxFrameFileStg->setVisible(multiFrame);
    if (multiFrame) {
        ui->chbMpxFrameBinary->setChecked(mAcqParams.outputFlags & ZV_FRAMESAVE_BINARY);
        ui->chbMpxFrameNoDSC->setChecked(mAcqParams.outputFlags & ZV_FRAMESAVE_NODSC);
        ui->chbMpxFrameSparse->setChecked(mAcqParams.outputFlags & ZV_FRAMESAVE_SPARSEX);
        ui->chbMpxFrameSubFramesOneFile->setChecked(mAcqParams.outputFlags & ZV_FRAMESAVE_SUBFRAMES_ONEFILE);
    }
    // The parameter manager may be null, in which case the view of file parameters is left alone.
    if (fileParams)
        ui->tvFileParams->setParams(fileParams);

    const uint32_t modes = mDev->supportedAcqModes();
    ui->cmbTrigger->setEnabled((modes & kTriggerBits) != 0 && master);
    // Rebuilds the trigger editors for this run; saveParamValues reads the same widgets after OK.
    addTriggerParams();
    // The box is ticked from the mode even while hidden, so a compression bit on a device that
    // does not list it survives OK. TDI below works the same way.
    ui->chbDataCompression->setVisible(modes & kModeCompressed);
    ui->chbDataCompression->setChecked(mAcqParams.mode & kModeCompressed);
    ui->chbTDIReadout->setVisible(modes & ZV_ACQMODE_TDI);
    ui->chbTDIReadout->setChecked(mAcqParams.mode & ZV_ACQMODE_TDI);
    // Hidden at first; the exec methods of the families that calibrate show it again through
    // showCalibration.
    ui->chbCalibrateData->setVisible(false);
    const bool refreshSupported = mDev->isSensorRefreshSupported();
    ui->chbSensorRefresh->setVisible(refreshSupported);
    if (refreshSupported)
        ui->chbSensorRefresh->setChecked(mDev->isSensorRefreshEnabled());

    // Cleared before the family's method runs, because that method returns early when the device
    // does not offer the expected interface. The flag then still reads as not confirmed, and
    // nothing is written.
    mAccepted = false;
    switch (mDev->deviceType()) {
    case ZV_DEVTYPE_MPX2: execMpx2(); break;
    case ZV_DEVTYPE_MPX3: execMpx3(); break;
    case ZV_DEVTYPE_TPX3: execTpx3(); break;
    case ZV_DEVTYPE_TPX2: execTpx2(); break;
    default: return false;
    }
    if (!mAccepted)
        return false;

    // Goes back to the field the box was filled from; the other spacing keeps its value. The type
    // is not edited here, so the choice is the same as before the run.
    const uint32_t spacing = uint32_t(ui->sbSpacing->value());
    (isTestPulseType() ? mAcqParams.tpSpacing : mAcqParams.spacing) = spacing;
    mAcqParams.refreshDacs = ui->chbRefreshDACs->isChecked();
    mAcqParams.refreshPixCfg = ui->chbRefreshPixCfg->isChecked();
    // The mode starts from the trigger list alone, and the two boxes add their bits: start and
    // stop with compression give 0x03 | 0x10 = 0x13.
    uint32_t mode = getModeFromTriggerIndex(ui->cmbTrigger->currentIndex());
    if (ui->chbDataCompression->isChecked())
        mode |= kModeCompressed;
    if (ui->chbTDIReadout->isChecked())
        mode |= ZV_ACQMODE_TDI;
    mAcqParams.mode = mode;
    mAcqParams.repeatDelay = ui->sbDelay->value();
    mAcqParams.repeatDigits = uint32_t(ui->cmbFileDigits->currentIndex());
    const int output = ui->cmbFileOutput->currentIndex();
    // Position 0 sets neither flag, 1 the directory flag and 2 the single-file flag; the series
    // flag is then added independently.
    uint32_t repeatFlags = output == 1 ? ZV_REPEAT_DIR : output == 2 ? ZV_REPEAT_SAMEFILE : 0u;
    if (ui->cmbFileNext->currentIndex() > 0)
        repeatFlags |= ZV_REPEAT_CONTINUE_SERIES;
    mAcqParams.repeatFlags = repeatFlags;
    // For other file types the boxes were not filled, so outputFlags stays as it came from the
    // controller.
    if (multiFrame) {
        uint32_t flags = 0;
        if (ui->chbMpxFrameBinary->isChecked())
            flags |= ZV_FRAMESAVE_BINARY;
        if (ui->chbMpxFrameNoDSC->isChecked())
            flags |= ZV_FRAMESAVE_NODSC;
        if (ui->chbMpxFrameSparse->isChecked())
            flags |= ZV_FRAMESAVE_SPARSEX;
        if (ui->chbMpxFrameSubFramesOneFile->isChecked())
            flags |= ZV_FRAMESAVE_SUBFRAMES_ONEFILE;
        mAcqParams.outputFlags = flags;
    }

    // The exec method has already put its family's values into mTpParams, so both records are
    // complete at this point.
    mCtrl->setTpParams(mTpParams);
    mCtrl->setAcqParams(mAcqParams);
    saveParamValues();
    if (refreshSupported)
        mDev->enableSensorRefresh(ui->chbSensorRefresh->isChecked(), 0.0);
    return mAccepted;
}

// The flag must be set before accept(), which ends the exec() that runWithGrid is waiting in.
void DlgAcqStg::on_bbOKCancel_accepted()
{
    mAccepted = true;
    accept();
}

// Clears the flag, so that runWithGrid reports false and the family's method returns before it
// stores anything.
void DlgAcqStg::on_bbOKCancel_rejected()
{
    mAccepted = false;
    reject();
}

QGridLayout* DlgAcqStg::testPulseGrid()
{
    // A widget takes no second layout while it has one, so the old layout goes first. Deleting
    // null is harmless when the group has none.
    delete ui->gbTP->layout();
    auto* grid = new QGridLayout(ui->gbTP);
    grid->setContentsMargins(5, 5, 5, 5);
    return grid;
}

// The value of rows is the number of the first row after the editors: Mpx2 fills rows 0 to 3 and
// passes 4. That empty row takes the spare height and keeps the editors together at the top.
bool DlgAcqStg::runWithGrid(QGridLayout* grid, int rows)
{
    grid->setRowStretch(rows, 1);
    ui->tabWidget->adjustSize();
    mAccepted = false;
    // Blocks until one of the button slots, or closing the window, ends the dialog; in the last
    // case the flag is still false.
    exec();
    return mAccepted;
}

// A template because the calibration calls are made on the family's own interface. The box can be
// changed only if the device has calibration data.
template <typename Device>
void DlgAcqStg::showCalibration(Device* device)
{
    ui->chbCalibrateData->setVisible(true);
    ui->chbCalibrateData->setEnabled(device->hasCalibration());
    ui->chbCalibrateData->setChecked(device->isUsingCalibration());
}

// Applies the choice to the device at once, before showDialog hands the records to the controller.
// Without calibration data the box was disabled, and the device is left alone.
template <typename Device>
void DlgAcqStg::storeCalibration(Device* device)
{
    if (device->hasCalibration())
        device->useCalibration(ui->chbCalibrateData->isChecked());
}

// The pattern of the four exec methods: cast to the family's interface, ask for limits, build the
// rows, run, then read the widgets back. Work is done on a local copy, which replaces the family's
// part of mTpParams only after OK.
void DlgAcqStg::execMpx2()
{
    auto* device = dynamic_cast<zv::IDevMpx2*>(mDev);
    if (!device)
        return;
    // Zeros stand in for limits the device does not fill in; the row helpers turn them into boxes
    // with a single possible value.
    uint32_t maxCount = 0;
    double maxHeight = 0, maxPeriod = 0;
    device->testPulseLimits(&maxCount, &maxHeight, &maxPeriod);
    TpParamsMpx2 tp = mTpParams.mpx2;
    QGridLayout* grid = testPulseGrid();
    QSpinBox* count = countBox(grid, maxCount, tp.count);
    QDoubleSpinBox* period = periodBox(grid, maxPeriod, tp.period);
    QDoubleSpinBox* height = doubleRow(grid, 2, "sbTpHeight",
                                       QString("Pulse height (0 - %1) [V]").arg(QString::number(maxHeight, 'g', 3)),
                                       maxHeight, 0.001, tp.height);
    QCheckBox* manual = checkRow(grid, 3, 1, "chbTpManual", "Manual TP Bits", tp.manualTestBits);
    showCalibration(device);
    if (!runWithGrid(grid, 4))
        return;
    tp.count = uint32_t(count->value());
    // Back to seconds: 10 us is stored as 0.00001.
    tp.period = period->value() / 1000000.0;
    tp.height = height->value();
    tp.manualTestBits = manual->isChecked();
    mTpParams.mpx2 = tp;
    storeCalibration(device);
}

// Has two charges instead of one height, and leaves the calibration box hidden.
void DlgAcqStg::execMpx3()
{
    auto* device = dynamic_cast<zv::IDevMpx3*>(mDev);
    if (!device)
        return;
    uint32_t maxCount = 0;
    double maxCharge1 = 0, maxCharge2 = 0, maxPeriod = 0;
    device->testPulseLimits(&maxCount, &maxCharge1, &maxCharge2, &maxPeriod);
    TpParamsMpx3 tp = mTpParams.mpx3;
    QGridLayout* grid = testPulseGrid();
    QSpinBox* count = countBox(grid, maxCount, tp.count);
    QDoubleSpinBox* period = periodBox(grid, maxPeriod, tp.period);
    QDoubleSpinBox* charge1 = doubleRow(grid, 2, "sbTpCharge1",
                                        QString("Pulse Charge1 (0 - %1) [V]").arg(QString::number(maxCharge1, 'g', 3)),
                                        maxCharge1, 0.001, tp.charge1);
    QDoubleSpinBox* charge2 = doubleRow(grid, 3, "sbTpCharge2",
                                        QString("Pulse Charge2 (0 - %1) [V]").arg(QString::number(maxCharge2, 'g', 3)),
                                        maxCharge2, 0.001, tp.charge2);
    QCheckBox* manual = checkRow(grid, 4, 1, "chbTpManual", "Manual TP Bits", tp.manualTestBits);
    if (!runWithGrid(grid, 5))
        return;
    tp.count = uint32_t(count->value());
    tp.period = period->value() / 1000000.0;
    tp.charge1 = charge1->value();
    tp.charge2 = charge2->value();
    tp.manualTestBits = manual->isChecked();
    mTpParams.mpx3 = tp;
}

void DlgAcqStg::execTpx3()
{
    auto* device = dynamic_cast<zv::IDevTpx3*>(mDev);
    if (!device)
        return;
    unsigned maxCount = 0, maxCharge = 0;
    double maxPeriod = 0;
    uint8_t maxPhase = 0;
    device->testPulseLimits(&maxCount, &maxPeriod, &maxPhase, &maxCharge);
    TpParamsTpx3 tp = mTpParams.tpx3;
    QGridLayout* grid = testPulseGrid();
    QSpinBox* count = countBox(grid, maxCount, tp.count);
    QDoubleSpinBox* period = periodBox(grid, maxPeriod, tp.period);
    auto* phase = new QSpinBox;
    phase->setObjectName("sbTpPhase");
    // The limit is one byte, so the value read back fits the uint8_t cast after the run.
    phase->setRange(0, maxPhase);
    phase->setValue(tp.phase);
    grid->addWidget(new QLabel(QString("Pulse Phase (0 - %1)").arg(maxPhase)), 2, 0);
    grid->addWidget(phase, 2, 1);
    auto* charge = new QSpinBox;
    charge->setObjectName("sbTpCharge");
    // The upper end is kept at 1 or more, so a reported limit of 0 does not reverse the range, and
    // at INT_MAX or less, so it fits the box.
    charge->setRange(1, std::max(1, clampToInt(maxCharge)));
    charge->setValue(clampToInt(tp.charge));
    grid->addWidget(new QLabel(QString("Pulse Charge (0 - %1)[e]").arg(maxCharge)), 3, 0);
    grid->addWidget(charge, 3, 1);
    QCheckBox* manual = checkRow(grid, 4, 1, "chbTpManual", "Manual TP Bits", tp.manualTestBits);
    // External and Digital share row 5, in its two columns, so the stretch row is 6.
    QCheckBox* external = checkRow(grid, 5, 0, "chbTpExternal", "External", tp.external);
    QCheckBox* digital = checkRow(grid, 5, 1, "chbTpDigital", "Digital", tp.digital);
    showCalibration(device);
    if (!runWithGrid(grid, 6))
        return;
    tp.count = uint32_t(count->value());
    tp.period = period->value() / 1000000.0;
    tp.phase = uint8_t(phase->value());
    tp.charge = uint32_t(charge->value());
    tp.manualTestBits = manual->isChecked();
    tp.external = external->isChecked();
    tp.digital = digital->isChecked();
    mTpParams.tpx3 = tp;
    storeCalibration(device);
}

void DlgAcqStg::execTpx2()
{
    auto* device = dynamic_cast<zv::IDevTpx2*>(mDev);
    if (!device)
        return;
    uint32_t maxCount = 0;
    double maxHeight = 0, maxPeriod = 0;
    device->testPulseLimits(&maxCount, &maxHeight, &maxPeriod);
    TpParamsTpx2 tp = mTpParams.tpx2;
    QGridLayout* grid = testPulseGrid();
    QSpinBox* count = countBox(grid, maxCount, tp.count);
    QDoubleSpinBox* period = periodBox(grid, maxPeriod, tp.period);
    // The height is in electrons here, hence the step of 1.0 where Mpx2 steps by 0.001 V.
    QDoubleSpinBox* height = doubleRow(grid, 3, "sbTpHeight",
                                       QString("Pulse Height (0 - %1)[e]").arg(QString::number(maxHeight)),
                                       maxHeight, 1.0, tp.height);
    QCheckBox* manual = checkRow(grid, 4, 1, "chbTpManual", "Manual TP Bits", tp.manualTestBits);
    QCheckBox* digital = checkRow(grid, 5, 1, "chbTpDigital", "Digital", tp.digital);
    showCalibration(device);
    if (!runWithGrid(grid, 6))
        return;
    tp.count = uint32_t(count->value());
    tp.period = period->value() / 1000000.0;
    tp.height = height->value();
    tp.manualTestBits = manual->isChecked();
    tp.digital = digital->isChecked();
    mTpParams.tpx2 = tp;
    storeCalibration(device);
}

// Removes the editors of an earlier run, then collects the device's trigger parameters and adds
// one labelled editor for each kind it can show. mParamWidgets ties each editor to its parameter
// for saveParamValues.
void DlgAcqStg::addTriggerParams()
{
    for (const ParamWidget& old : mParamWidgets)
        delete old.widget;
    mParamWidgets.clear();
    qDeleteAll(mTriggerLabels);
    mTriggerLabels.clear();
    // Without a parameter manager both lists stay empty, and saveParamValues has nothing to do.
    zv::IParamMgr* params = mDev->parameters();
    if (!params)
        return;
    zv::PtrList<zv::IParam*> list;
    params->paramList(&list);
    struct Found {
        zv::IParam* param;
        int kind;
    };
    std::vector<Found> found;
    for (uint32_t i = 0; i < list.size(); ++i) {
        zv::IParam* param = list.get(i);
        // Lower case is for the comparison alone, so "TRG", "Trg" and "trigger" prefixes all
        // match; the label uses the name as the device gives it.
        const QString lower = QString::fromUtf8(param->name()).toLower();
        if (lower.startsWith("trg") || lower.startsWith("trigger"))
            found.push_back({param, getParamType(param->description())});
    }
    // Groups editors of one kind together. The sort is stable, so parameters of the same kind keep
    // the device's order.
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.kind < b.kind; });

    // The cast is unchecked: the trigger group in the form must have a grid layout. Rows are added
    // from 1, leaving row 0 alone.
    auto* grid = static_cast<QGridLayout*>(ui->gbTrigger->layout());
    int row = 1;
    for (const Found& f : found) {
        // Such a parameter gets neither a row nor an entry in mParamWidgets, so it is not written
        // back either.
        if (f.kind == ParamKindNone)
            continue;
        const std::string description = f.param->description();
        QWidget* editor = nullptr;
        if (f.kind == ParamKindBool) {
            auto* box = new QCheckBox(ui->gbTrigger);
            const auto showState = [box](bool on) { box->setText(on ? "Yes" : "No"); };
            box->setChecked(f.param->getBOOL());
            // The box is set before the signal is connected, so the first text must be set by
            // hand.
            showState(box->isChecked());
            connect(box, &QCheckBox::toggled, box, showState);
            editor = box;
        } else if (f.kind == ParamKindBinary || f.kind == ParamKindChoice) {
            auto* list = new QComboBox(ui->gbTrigger);
            for (const std::string& value : parseParamValues(description))
                list->addItem(QString::fromStdString(value));
            // The stored byte is the position in the list: a value of 2 selects the third entry.
            list->setCurrentIndex(f.param->getByte());
            editor = list;
        } else if (f.kind == ParamKindRange) {
            // The value goes to the device as one byte: the box never offers more.
            int lower = 0, upper = 0;
            // Both ends start at 0, which is what the box gets if the description yields no range.
            // A range of 0 to 1000 is offered as 0 to 255.
            parseParamRange(description, &lower, &upper);
            auto* box = new QSpinBox(ui->gbTrigger);
            box->setRange(std::min(lower, 255), std::min(upper, 255));
            box->setValue(f.param->getByte());
            editor = box;
        } else {
            auto* text = new QLineEdit(ui->gbTrigger);
            text->setText(QString::fromStdString(f.param->getString()));
            editor = text;
        }
        auto* label = new QLabel(triggerParamLabel(QString::fromUtf8(f.param->name())), ui->gbTrigger);
        mTriggerLabels.append(label);
        grid->addWidget(label, row, 0);
        grid->addWidget(editor, row, 1);
        ++row;
        // The kind is kept because saveParamValues casts the widget by it; a new kind of editor
        // needs a matching case there.
        mParamWidgets.append({editor, f.param, f.kind});
    }
}

// Runs after OK. The static casts rely on addTriggerParams having made the widget type that
// belongs to the kind, and the parameter pointers must still be valid after the modal run.
void DlgAcqStg::saveParamValues()
{
    for (const ParamWidget& pw : mParamWidgets) {
        switch (pw.kind) {
        case ParamKindBool: pw.param->setBOOL(static_cast<QCheckBox*>(pw.widget)->isChecked()); break;
        case ParamKindRange: pw.param->setByte(uint8_t(static_cast<QSpinBox*>(pw.widget)->value())); break;
        case ParamKindBinary:
        case ParamKindChoice: {
            // A stored value beyond the list shows no choice; it stays as it is.
            const int index = static_cast<QComboBox*>(pw.widget)->currentIndex();
            if (index >= 0)
                pw.param->setByte(uint8_t(index));
            break;
        }
        case ParamKindString: {
            const QString text = static_cast<QLineEdit*>(pw.widget)->text();
            // Text is written only if it differs from the parameter's present value, so an
            // untouched field causes no write.
            if (text != QString::fromStdString(pw.param->getString()))
                pw.param->setString(text.toUtf8().constData());
            break;
        }
        default: break;
        }
    }
}

} // namespace PluginDevhelm
