/*
 * Turns the mode, frame count and exposure the user enters into start and stop calls on the
 * controller, and the controller's signals back into button and field states. A click is first
 * tried as a stop of the running button; otherwise it passes the exposure check in startAcq and
 * reaches the controller. The run ends on screen when the controller reports that all is finished,
 * which resets both buttons. The "on" property of each button is the shared state: it decides what
 * a click means and which button stays usable while the rest is disabled.
 */
#include "pnlmeas.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QSpinBox>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include "imagepanels.h"
#include "qsmallwidgets.h"
#include "zv/ISettings.h"
#include "qtutils.h"

// Stays at global scope because Q_INIT_RESOURCE cannot be used inside a namespace.
static void initTutorlensQrc() { Q_INIT_RESOURCE(tutorlens); }

namespace PluginTutorlens {

namespace {

const char* kStartIcon = ":/tutorlens/toolbar/icons/start";
const char* kStopIcon = ":/tutorlens/toolbar/icons/stop";
const char* kCameraIcon = ":/tutorlens/toolbar/icons/camera";

// A button whose property was never set yields an invalid variant, which reads as false, so a new
// button counts as idle.
bool isOn(QToolButton* b) { return b->property("on").toBool(); }

// Changes the look and the flag together, so that a button showing "Stop" is also one that
// takeStopClick treats as running.
void setButton(QToolButton* b, const char* icon, const QString& text, bool on)
{
    b->setIcon(QIcon(QString::fromLatin1(icon)));
    b->setText(text);
    b->setProperty("on", on);
}

QToolButton* runButton(QWidget* parent, const char* name, const QString& text, const char* icon)
{
    auto* b = new QToolButton(parent);
    b->setObjectName(name);
    b->setText(text);
    b->setIcon(QIcon(QString::fromLatin1(icon)));
    b->setIconSize(QSize(25, 25));
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    b->setMinimumHeight(40);
    b->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    return b;
}

} // namespace

PnlMeas::PnlMeas(QWidget* parent, DevCtrlMpx* controller) : QWidget(parent), mCtrl(controller)
{
    initTutorlensQrc();
    setObjectName("PluginTutorlens__PnlMeas");
    setWindowTitle("Form");
    resize(275, 135);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    lMeasurement = new QLabelWithIcon(this);
    lMeasurement->setObjectName("lMeasurement");
    lMeasurement->setText(QStringLiteral(" Measurement"));
    lMeasurement->setMinimumHeight(20);
    styleHeader(lMeasurement);
    pnlMeasurement = new QFrame(this);
    pnlMeasurement->setObjectName("pnlMeasurement");
    pnlMeasurement->setFrameShape(QFrame::StyledPanel);
    outer->addWidget(lMeasurement);
    outer->addWidget(pnlMeasurement);

    auto* inner = new QVBoxLayout(pnlMeasurement);
    inner->setSpacing(5);
    inner->setContentsMargins(5, 5, 5, 5);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(5);
    grid->setVerticalSpacing(2);
    auto* label2 = new QLabel(QStringLiteral("Mode:"), pnlMeasurement);
    label2->setObjectName("label_2");
    auto* label3 = new QLabel(QStringLiteral("Frames:"), pnlMeasurement);
    label3->setObjectName("label_3");
    auto* label5 = new QLabel(QStringLiteral("Exposure [s]:"), pnlMeasurement);
    label5->setObjectName("label_5");
    cmbMode = new QComboBox(pnlMeasurement);
    cmbMode->setObjectName("cmbMode");
    cmbMode->addItems({QStringLiteral("Imaging"), QStringLiteral("Tracking")});
    cmbMode->setMaximumWidth(90);
    spCount = new QSpinBox(pnlMeasurement);
    spCount->setObjectName("spCount");
    spCount->setRange(1, 100000000);
    spCount->setValue(100);
    spCount->setMinimumWidth(70);
    edTime = new QDoubleLineEdit(pnlMeasurement);
    edTime->setObjectName("edTime");
    edTime->setText(QStringLiteral("0.1"));
    grid->addWidget(label2, 0, 0);
    grid->addWidget(label3, 0, 1);
    grid->addWidget(label5, 0, 2, 1, 2);
    grid->addWidget(cmbMode, 1, 0);
    grid->addWidget(spCount, 1, 1);
    grid->addWidget(edTime, 1, 2, 1, 2);
    inner->addLayout(grid);
    auto* row = new QHBoxLayout;
    lInfo = new QLabel(pnlMeasurement);
    lInfo->setObjectName("lInfo");
    chbSum = new QCheckBox(QStringLiteral("Sum"), pnlMeasurement);
    chbSum->setObjectName("chbSum");
    btStartStop = runButton(pnlMeasurement, "btStartStop", QStringLiteral("Play"), kStartIcon);
    btImage = runButton(pnlMeasurement, "btImage", QStringLiteral("Image"), kCameraIcon);
    row->addWidget(lInfo);
    row->addWidget(chbSum);
    row->addStretch();
    row->addWidget(btStartStop);
    row->addWidget(btImage);
    StartButtonHold::install(btStartStop);
    StartButtonHold::install(btImage);
    inner->addLayout(row);
    inner->addStretch();
    setTabOrder(cmbMode, spCount);
    setTabOrder(spCount, edTime);
    // Matches the on_<object name>_<signal> slots to the children, so the children must exist and
    // carry their names by now. The mode entries were added earlier, so filling the combo box
    // emits no sigModeChanged.
    QMetaObject::connectSlotsByName(this);

    // startAcq reads these limits back from the validator, so the device's range is stored only
    // there.
    if (mCtrl && mCtrl->devMpx())
        edTime->validator->setRange(mCtrl->devMpx()->acqTimeMin(), mCtrl->devMpx()->acqTimeMax(), 9);
    if (mCtrl) {
        connect(mCtrl, &DevCtrlMpx::acqAllFinished, this, &PnlMeas::onAcqAllFinished);
        connect(mCtrl, &DevCtrlMpx::acqMeasStarted, this, &PnlMeas::onAcqMeasStarted);
        connect(mCtrl, &DevCtrlMpx::acqMeasFinished, this, &PnlMeas::onAcqMeasFinished);
        connect(mCtrl, &DevCtrlMpx::sigDevLockChanged, this, &PnlMeas::onDeviceLockChanged);
    }
}

void PnlMeas::loadSettings()
{
    zv::ISettings* s = mCtrl ? mCtrl->mPluginSettings : nullptr;
    if (!s)
        return;
    const int mode = s->getInt("MeasPanel", "Mode", cmbMode->currentIndex());
    const double time = s->getDouble("MeasPanel", "Time", edTime->value());
    const int count = s->getInt("MeasPanel", "Count", spCount->value());
    // A stored index outside the list is ignored: with two modes, 2 leaves the current one. An
    // index that differs from the current one also emits sigModeChanged through the combo box's
    // slot.
    if (mode >= 0 && mode < cmbMode->count())
        cmbMode->setCurrentIndex(mode);
    // Six significant digits are kept, so 0.12345678 is shown as 0.123457.
    edTime->setText(QString::number(time, 'g', 6));
    // The spin box clamps to its range, so a stored 0 becomes 1.
    spCount->setValue(count);
}

void PnlMeas::saveSettings()
{
    zv::ISettings* s = mCtrl ? mCtrl->mPluginSettings : nullptr;
    if (!s)
        return;
    s->setInt("MeasPanel", "Mode", cmbMode->currentIndex());
    s->setDouble("MeasPanel", "Time", edTime->value());
    s->setInt("MeasPanel", "Count", spCount->value());
}

MeasMode PnlMeas::measMode() const { return cmbMode->currentIndex() == 0 ? MeasModeImaging : MeasModeTracking; }

// setChecked does not emit clicked, so on_chbSum_clicked does not run and the controller is not
// told from here.
void PnlMeas::onFrameSliderMoved() { chbSum->setChecked(false); }

void PnlMeas::on_chbSum_clicked()
{
    if (mCtrl)
        mCtrl->setShowSumFrame(chbSum->isChecked());
}

void PnlMeas::on_cmbMode_currentIndexChanged(int index) { emit sigModeChanged(index); }

void PnlMeas::on_btStartStop_clicked()
{
    if (!takeStopClick(btStartStop))
        clickStart(btStartStop, false);
}

void PnlMeas::on_btImage_clicked()
{
    if (!takeStopClick(btImage))
        clickStart(btImage, true);
}

bool PnlMeas::takeStopClick(QToolButton* button)
{
    if (!isOn(button))
        return false;
    if (mCtrl)
        mCtrl->stopAcq();
    // The button keeps its "on" flag and "Stop" look until onStopAcq resets it; disabling it here
    // blocks a second stop request meanwhile.
    button->setEnabled(false);
    return true;
}

void PnlMeas::clickStart(QToolButton* button, bool imageRun)
{
    // Set before startAcq, which takes both the button to change and the frame count from it.
    mImageRun = imageRun;
    startAcq();
}

void PnlMeas::startAcq()
{
    // An exposure that is not a number or lies outside the device's range starts nothing:
    // the edit says what it accepts and the panel stays idle.
    const double time = edTime->value();
    const double lo = edTime->validator->bottom(), hi = edTime->validator->top();
    bool ok = false;
    decimalValue(edTime->text(), &ok);
    // Both limits are allowed: with a range of 0.001 to 10, 10 starts and 10.5 is refused. The
    // return comes before any change to the buttons, so there is nothing to undo.
    if (!ok || time < lo || time > hi) {
        const QString tip = QStringLiteral("The number must be in range %1 to %2").arg(lo, 0, 'g').arg(hi, 0, 'g');
        edTime->setToolTip(tip);
        QToolTip::showText(edTime->mapToGlobal(QPoint(0, 5)), tip, edTime, QRect(), 2000);
        return;
    }
    // The flag is still off here, so both buttons become disabled. Once it is set, the
    // enableGui(false) in onAcqMeasStarted enables the running button as "Stop". All this precedes
    // the controller call, so a signal emitted during that call finds the panel already in its
    // running state.
    enableGui(false);
    QToolButton* b = mImageRun ? btImage : btStartStop;
    setButton(b, kStopIcon, QStringLiteral("Stop"), true);
    emit sigAcqStart();
    if (mCtrl)
        mCtrl->startAcq(time, mImageRun ? 1 : (unsigned long)spCount->value(), measMode());
}

// Only resets the panel and does not call the controller. Both buttons are restored whichever one
// ran, so mImageRun need not be consulted.
void PnlMeas::onStopAcq()
{
    emit sigAcqStop();
    enableGui(true);
    setButton(btStartStop, kStartIcon, QStringLiteral("Play"), false);
    btStartStop->setEnabled(true);
    setButton(btImage, kCameraIcon, QStringLiteral("Image"), false);
    btImage->setEnabled(true);
}

// A running button stays enabled even when enable is false, or the run could not be stopped.
// During a "Play" run, enableGui(false) leaves btStartStop usable and disables btImage.
void PnlMeas::enableGui(bool enable)
{
    cmbMode->setEnabled(enable);
    spCount->setEnabled(enable);
    edTime->setEnabled(enable);
    btStartStop->setEnabled(enable || isOn(btStartStop));
    btImage->setEnabled(enable || isOn(btImage));
}

void PnlMeas::onAcqMeasStarted() { enableGui(false); }

void PnlMeas::onAcqMeasFinished()
{
    // While the device is locked the fields stay disabled; onDeviceLockChanged releases them when
    // the lock ends.
    if (mCtrl && mCtrl->isDeviceLocked())
        return;
    enableGui(true);
    btStartStop->setEnabled(true);
}

void PnlMeas::onAcqAllFinished() { onStopAcq(); }

void PnlMeas::onDeviceLockChanged()
{
    const bool locked = mCtrl && mCtrl->isDeviceLocked();
    enableGui(!locked);
    // Overrides enableGui for this button: a lock disables it even while its run is on, whereas
    // btImage stays enabled during its own run. Without a controller the device counts as
    // unlocked.
    btStartStop->setEnabled(!locked);
}

} // namespace PluginTutorlens
