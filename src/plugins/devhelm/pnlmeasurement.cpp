/*
 * Implements the measurement panels' run state, their exchange with the controller and the checks
 * before a start. Each start goes through startAcq, which first has prepareStart write the fields
 * to the controller and ask its questions, then switches the controls and starts the controller. A
 * stop only asks the controller to end; the panel returns to idle in stopAcq, when acqAllFinished
 * arrives. The button's "on" property is the one record of whether a run is on. A derived panel
 * must build its form and call bindControls before its controls are used.
 */
#include "pnlmeasurement.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSettings>
#include <QSpinBox>
#include <QToolButton>

#include <sys/stat.h>

#include "dlgacqstg.h"
#include "pnlimageprops.h"
#include "zverrors.h"
#include "qsmallwidgets.h"
#include "ui_pnlmeasurement.h"
#include "zv/IDataMgr.h"
#include "zv/IZarvo.h"
#include "qtutils.h"

namespace PluginDevhelm {

namespace {
const char* const kStartIcon = ":/devhelm/toolbar/icons/start";
const char* const kStopIcon = ":/devhelm/toolbar/icons/stop";
constexpr unsigned kDefaultFrameMemoryMB = 2048;
constexpr uint32_t kTriggerMask = 0xf; // hardware and software start and stop
} // namespace

uint64_t framesMemoryMB(uint64_t pixelCount, int deviceType, uint32_t typeCode, uint32_t count)
{
    const uint64_t bytesPerPixel = deviceType == ZV_DEVTYPE_TPX3 ? 8 : deviceType == ZV_DEVTYPE_MPX3 ? 4 : 2;
    // For example, 100 plain frames of 65536 pixels at 4 bytes give 26214400 bytes, or 25 MB; of
    // an integral kind the same run counts one frame, 262144 bytes, which rounds down to 0.
    const uint64_t frames = typeCode == 1 || typeCode == 4 ? 1 : count;
    return pixelCount * bytesPerPixel * frames / 1048576u;
}

unsigned maxFrameMemoryMB(const QString& appDir)
{
    const QString path = appDir + "/" + "zarvo.ini";
    if (!QFileInfo::exists(path))
        return kDefaultFrameMemoryMB;
    QSettings ini(path, QSettings::IniFormat);
    const QVariant value = ini.value("Settings/MaxFrameMemory");
    if (!value.isValid())
        return kDefaultFrameMemoryMB;
    // A limit of 0 makes a start ask about any run of a full megabyte or more; smaller runs come
    // out as 0 and still pass.
    return value.toString().trimmed().toUInt();
}

bool parseTimeText(QString text, double* seconds)
{
    bool ok = false;
    const double value = decimalValue(text, &ok);
    // On failure the target keeps its value, which readTime relies on; a null target only tests
    // the text.
    if (ok && seconds)
        *seconds = value;
    return ok;
}

// ---------------------------------------------------------------- shared part

PnlMeasurementBase::PnlMeasurementBase(QWidget* parent, DevCtrlMpx* ctrl) : QWidget(parent), mCtrl(ctrl)
{
    // The base constructor runs before the derived one builds its form, so the pictures are there
    // when setupUi needs them.
    initPanelResources();
}

void PnlMeasurementBase::bindControls(const Controls& controls)
{
    c = controls;
    c.startStop->setProperty("on", false);
    StartButtonHold::install(c.startStop);
    if (mCtrl && mCtrl->devMpx())
        c.time->validator->setRange(mCtrl->devMpx()->acqTimeMin(), mCtrl->devMpx()->acqTimeMax(), 9);
    if (mCtrl) {
        connect(mCtrl, &DevCtrlMpx::acqAllFinished, this, &PnlMeasurementBase::onAcqAllFinished);
        connect(mCtrl, &DevCtrlMpx::acqMeasStarted, this, &PnlMeasurementBase::onAcqMeasStarted);
        connect(mCtrl, &DevCtrlMpx::acqMeasFinished, this, &PnlMeasurementBase::onAcqMeasFinished);
        connect(mCtrl, &DevCtrlMpx::sigDevLockChanged, this, &PnlMeasurementBase::onDeviceLockChanged);
    }
    // The panel is connected to itself: a setter called on the GUI thread runs its slot before
    // returning, one called from another thread is queued.
    connect(this, &PnlMeasurementBase::sigAcqParams, this, &PnlMeasurementBase::onAcqParams);
    connect(this, &PnlMeasurementBase::sigAcqType, this, &PnlMeasurementBase::onAcqType);
    connect(this, &PnlMeasurementBase::sigOutputParams, this, &PnlMeasurementBase::onOutputParams);
    connect(this, &PnlMeasurementBase::sigRepeatParams, this, &PnlMeasurementBase::onRepeatParams);
    connect(this, &PnlMeasurementBase::sigStart, this, &PnlMeasurementBase::onStart);
    connect(this, &PnlMeasurementBase::sigStop, this, &PnlMeasurementBase::onStop);
}

bool PnlMeasurementBase::isRunning() const { return c.startStop && c.startStop->property("on").toBool(); }

bool PnlMeasurementBase::isTriggerMode(int mode) { return (uint32_t(mode) & kTriggerMask) != 0; }

void PnlMeasurementBase::setAcqParams(int count, double time) { emit sigAcqParams(count, time); }
void PnlMeasurementBase::setAcqType(int type) { emit sigAcqType(type); }
void PnlMeasurementBase::setOutputParams(const char* fileName, bool enabled)
{
    // The text is copied into a QString before the signal goes out, so the caller's buffer need
    // not outlive a queued delivery. Null becomes an empty name.
    emit sigOutputParams(QString::fromUtf8(fileName ? fileName : ""), enabled);
}
void PnlMeasurementBase::setRepeatParams(int count, bool enabled) { emit sigRepeatParams(count, enabled); }
void PnlMeasurementBase::start() { emit sigStart(); }
void PnlMeasurementBase::stop() { emit sigStop(); }

void PnlMeasurementBase::enableGui(bool enable, bool)
{
    c.acqType->setEnabled(enable);
    // The repeat box is left out here on purpose: startAcq and stopAcq decide about it.
    c.count->setEnabled(enable && isCountEditable());
    c.time->setEnabled(enable);
    c.repeatCount->setEnabled(enable);
    c.fileOutput->setEnabled(enable);
    c.measStg->setEnabled(enable);
    if (enable) {
        c.fileName->setEnabled(c.fileOutput->isChecked());
        c.browse->setEnabled(c.fileOutput->isChecked());
        c.startStop->setEnabled(true);
    } else {
        c.fileName->setEnabled(false);
        c.browse->setEnabled(false);
        // The button must stay usable during a run started here, since it is then the Stop button.
        c.startStop->setEnabled(isRunning());
    }
}

double PnlMeasurementBase::readTime(double old)
{
    double seconds = old;
    if (!parseTimeText(c.time->text(), &seconds))
        showTime(old);
    return seconds;
}

void PnlMeasurementBase::showTime(double seconds) { c.time->setText(QString::number(seconds, 'g', 6)); }

namespace {

// A name the run would make that is taken already, link or not (a dangling link is written
// through just the same): the first name, its descriptor, or in its folder any name of the
// run's numbering ("<stem>_..." or "<stem>.<...>" beside "<stem>.txt"). Empty when none.
QString takenRunName(const QString& first)
{
    struct stat info;
    // lstat looks at the link itself, where stat would follow it and report a dangling link as
    // absent.
    for (const QString& name : {first, first + ".dsc"})
        if (lstat(name.toUtf8().constData(), &info) == 0)
            return name;
    const QFileInfo file(first);
    QString stem = file.fileName();
    // Cuts at the first dot, so "run_000.txt" gives "run_000"; a name that begins with a dot is
    // kept whole.
    stem = stem.left(stem.indexOf('.') > 0 ? stem.indexOf('.') : stem.size());
    // A trailing group of zeros is the number of the first file: "run_000" becomes "run", so that
    // "run_001.txt" is found as well.
    if (stem.contains(QRegularExpression("_0+$")))
        stem = stem.left(stem.lastIndexOf('_'));
    const QDir folder = file.dir();
    // Only the prefix is compared: for "run", the entries "run_7.txt" and "run.dsc" count as
    // taken, "run2.txt" does not. The System flag also lists broken links.
    for (const QString& entry : folder.entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot))
        if (entry.startsWith(stem + "_") || entry.startsWith(stem + "."))
            return folder.filePath(entry);
    return QString();
}

} // namespace

bool PnlMeasurementBase::confirmOutputFile(QString* name)
{
    *name = mCtrl ? mCtrl->getFirstOutputFileName() : QString();
    if (name->isEmpty())
        return true;
    const QString taken = takenRunName(*name);
    if (taken.isEmpty())
        return true;
    *name = taken;
    // Must come before the message box, which would block a program's start until somebody
    // answers.
    if (refuseUnattended(ZV_ERR_ALREADY_EXISTS, QString("File %1 already exists").arg(*name)))
        return false;
    return QMessageBox::question(this, "File Exists",
                                 QString("File %1 already exists. Are you sure you want to continue ?").arg(*name),
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

bool PnlMeasurementBase::refuseUnattended(int code, const QString& text)
{
    if (!mUnattended)
        return false;
    mRefusalCode = code;
    mRefusal = text;
    return true;
}

int PnlMeasurementBase::startUnattended(QString* refusal)
{
    // The flag covers just this call. onStart is called directly, not through sigStart, so the
    // checks have finished and the refusal is known when it returns.
    mUnattended = true;
    mRefusalCode = 0;
    mRefusal.clear();
    onStart();
    mUnattended = false;
    if (refusal)
        *refusal = mRefusal;
    return mRefusalCode;
}

void PnlMeasurementBase::startAcq()
{
    // Nothing on the panel has changed yet, so a declined question needs no undoing.
    if (!prepareStart())
        return;
    enableGui(false, false);
    // A checked box stays usable so that repeating can be switched off during the run; an
    // unchecked one cannot be switched on.
    if (!c.repeat->isChecked())
        c.repeat->setEnabled(false);
    // Read after prepareStart, which has just written the panel's values to the controller.
    const uint32_t mode = mCtrl ? mCtrl->acqParams().mode : 0;
    c.info->setText(isTriggerMode(int(mode)) ? " Trigger Measurement" : "");
    c.startStop->setIcon(QIcon(kStopIcon));
    c.startStop->setText("Stop");
    // The running state is complete before the controller starts; set afterwards, it could
    // overwrite the reset by stopAcq if the run ended at once.
    c.startStop->setProperty("on", true);
    c.startStop->setEnabled(true);
    emit sigAcqStart();
    if (mCtrl)
        mCtrl->startAcq();
}

void PnlMeasurementBase::stopAcq()
{
    emit sigAcqStop();
    c.startStop->setIcon(QIcon(kStartIcon));
    c.startStop->setText("Start");
    c.startStop->setProperty("on", false);
    enableGui(true, false);
    c.repeat->setEnabled(true);
    c.startStop->setEnabled(true);
}

void PnlMeasurementBase::on_btStartStop_clicked()
{
    if (isRunning()) {
        if (mCtrl)
            mCtrl->stopAcq();
        // Blocks a second stop request; the button comes back with the controller's finish events.
        c.startStop->setEnabled(false);
    } else {
        startAcq();
    }
}

void PnlMeasurementBase::on_btBrowseFile_clicked()
{
    if (!mCtrl)
        return;
    zv::IFileType* type = nullptr;
    const QString name = mCtrl->getSaveFileName(&type, nullptr, false);
    // An empty name leaves the field as it was.
    if (!name.isEmpty())
        c.fileName->setText(name);
}

void PnlMeasurementBase::on_cbFileOutput_clicked() { enableGui(true, false); }

void PnlMeasurementBase::on_btMeasStg_clicked()
{
    // The dialog works on the controller, so pending edits have to get there first.
    writeAcqParams();
    if (!mCtrl)
        return;
    DlgAcqStg dialog(this, mCtrl);
    dialog.showDialog();
}

void PnlMeasurementBase::on_cbRepeat_clicked()
{
    // Passed on at once, not at the next start, because the box can be cleared while a run
    // repeats.
    if (mCtrl)
        mCtrl->setAcqRepeatEnabled(c.repeat->isChecked());
}

void PnlMeasurementBase::onAcqParams(int count, double time)
{
    c.count->setValue(count);
    showTime(time);
}

void PnlMeasurementBase::onAcqType(int type)
{
    // A number that is no entry of the list leaves the choice as it is.
    if (type >= 0 && type < c.acqType->count())
        c.acqType->setCurrentIndex(type);
}

void PnlMeasurementBase::onOutputParams(QString fileName, bool enabled)
{
    c.fileName->setText(fileName);
    c.fileOutput->setChecked(enabled);
}

void PnlMeasurementBase::onRepeatParams(int count, bool enabled)
{
    c.repeatCount->setValue(count);
    c.repeat->setChecked(enabled);
}

void PnlMeasurementBase::onStart()
{
    if (!isRunning())
        startAcq();
}

void PnlMeasurementBase::onStop()
{
    if (mCtrl)
        mCtrl->stopAcq();
}

void PnlMeasurementBase::onAcqAllFinished() { stopAcq(); }

// Also reached for a measurement not started from this panel; the button is then disabled too, as
// isRunning is false.
void PnlMeasurementBase::onAcqMeasStarted() { enableGui(false, false); }

void PnlMeasurementBase::onAcqMeasFinished()
{
    // While the device is locked the controls stay as they are; onDeviceLockChanged enables them
    // on release.
    if (mCtrl && mCtrl->isDeviceLocked())
        return;
    enableGui(true, false);
    c.startStop->setEnabled(true);
}

void PnlMeasurementBase::onDeviceLockChanged()
{
    const bool unlocked = !(mCtrl && mCtrl->isDeviceLocked());
    enableGui(unlocked, false);
    // Overrides enableGui, which would leave the button enabled during a run even with the device
    // locked.
    c.startStop->setEnabled(unlocked);
}

// ---------------------------------------------------------------- general panel

PnlMeasurement::PnlMeasurement(QWidget* parent, DevCtrlMpx* ctrl)
    : PnlMeasurementBase(parent, ctrl), ui(new Ui_PnlMeasurement)
{
    ui->setupUi(this);
    // The order must match the members of Controls; swapping two of the same type, such as the two
    // tool buttons, would still compile.
    bindControls({ui->cmAcqType, ui->spCount, ui->edTime, ui->cbRepeat, ui->spRepeat, ui->cbFileOutput,
                  ui->edFileOutput, ui->btMeasStg, ui->btBrowseFile, ui->lInfo, ui->btStartStop});
    if (ctrl && (ctrl->supportedAcqTypes() & 1u)) {
        // Without the blocker a change of index could call writeAcqParams before the fields have
        // been filled from the controller.
        const QSignalBlocker quiet(ui->cmAcqType);
        ui->cmAcqType->addItem("Test Pulses");
    }
    if (ctrl)
        mParams = ctrl->acqParams();
    setAcqParsToGui(&mParams);
    // The file field follows its box from the start; the view's enableGui calls come later.
    enableGui(true, false);
}

PnlMeasurement::~PnlMeasurement() { delete ui; }

void PnlMeasurement::setAcqParsToGui(AcqParams* params)
{
    // Limited before the conversion to int: a count of 4000000000 would otherwise turn negative.
    ui->spCount->setValue(int(std::min<uint32_t>(params->count, uint32_t(ui->spCount->maximum()))));
    showTime(params->time);
    ui->cbRepeat->setChecked(params->repeat);
    ui->spRepeat->setValue(int(std::min<uint32_t>(params->repeatCount, uint32_t(ui->spRepeat->maximum()))));
    ui->edFileOutput->setText(QString::fromStdString(params->fileName));
    {
        // A kind the list does not offer shows (and is written back as) "Frames".
        const QSignalBlocker quiet(ui->cmAcqType);
        // Signals are blocked because the slot would write the panel back while the file output
        // box, set below, still holds its old state.
        ui->cmAcqType->setCurrentIndex(params->type < uint32_t(ui->cmAcqType->count()) ? int(params->type) : 0);
    }
    ui->cbFileOutput->setChecked(params->fileOutputEnabled);
}

void PnlMeasurement::getAcqParsFromGui(AcqParams* params)
{
    params->count = uint32_t(ui->spCount->value());
    params->time = readTime(params->time);
    params->repeat = ui->cbRepeat->isChecked();
    params->repeatCount = uint32_t(ui->spRepeat->value());
    params->fileOutputEnabled = ui->cbFileOutput->isChecked();
    params->fileName = ui->edFileOutput->text().toStdString();
    // An empty choice has index -1 and is stored as kind 0.
    params->type = uint32_t(std::max(0, ui->cmAcqType->currentIndex()));
}

void PnlMeasurement::writeAcqParams()
{
    // Starts from the controller's current record, so fields this panel does not show, such as the
    // mode, survive the write.
    if (mCtrl)
        mParams = mCtrl->acqParams();
    getAcqParsFromGui(&mParams);
    if (mCtrl)
        mCtrl->setAcqParams(mParams);
}

void PnlMeasurement::onExit() { writeAcqParams(); }

void PnlMeasurement::on_cmAcqType_currentIndexChanged(int) { writeAcqParams(); }

bool PnlMeasurement::checkFramesMemory()
{
    zv::IDevMpx* dev = mCtrl ? mCtrl->devMpx() : nullptr;
    if (!dev)
        return true;
    const uint64_t needed = framesMemoryMB(dev->pixelCount(), dev->deviceType(), mParams.type, mParams.count);
    const char* appDir = mCtrl->zarvo() ? mCtrl->zarvo()->appDir() : nullptr;
    const unsigned limit = maxFrameMemoryMB(QString::fromUtf8(appDir ? appDir : ""));
    // A run that needs exactly the limit passes without a question.
    if (needed <= limit)
        return true;
    if (refuseUnattended(ZV_ERR_NO_MEMORY, QString("The entered number of frames would take %1 MB of memory, more than "
                                                   "the limit of %2 MB")
                                               .arg(needed)
                                               .arg(limit)))
        return false;
    return QMessageBox::question(this, "Memory",
                                 QString("The entered number of frames will take %1 MB of memory. Are you sure "
                                         "you want to proceed ?")
                                     .arg(needed),
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

bool PnlMeasurement::prepareStart()
{
    if (mCtrl)
        mParams = mCtrl->acqParams();
    getAcqParsFromGui(&mParams);
    // Checked before the write, so declining leaves the controller's record unchanged.
    if (!checkFramesMemory())
        return false;
    // Must precede confirmOutputFile, which asks the controller for the first file name and so
    // needs the new settings there.
    if (mCtrl)
        mCtrl->setAcqParams(mParams);
    QString name;
    return !mParams.fileOutputEnabled || confirmOutputFile(&name);
}

} // namespace PluginDevhelm
