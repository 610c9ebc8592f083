#include "pnlmeasurementfile.h"

#include <QLocale>

#include "devctrlfile.h"
#include "fileutils.h"
#include "pnlimageprops.h"
#include "qmyfiledialog.h"
#include "qtutils.h"
#include "ui_pnlmeasurementfile.h"
#include "zv/IZarvo.h"

namespace PluginDevhelm {

namespace {
const char* const kStartIcon = ":/devhelm/toolbar/icons/start";
const char* const kStopIcon = ":/devhelm/toolbar/icons/stop";
} // namespace

PnlMeasurementFile::PnlMeasurementFile(QWidget* parent, DevCtrlFile* ctrl)
    : QWidget(parent), ui(new Ui_PnlMeasurementFile), mCtrl(ctrl)
{
    initPanelResources();
    ui->setupUi(this);
    ui->btStartStop->setProperty("on", false);
    StartButtonHold::install(ui->btStartStop);
    if (ctrl && ctrl->devMpx()) {
        ui->edTime->validator->setRange(ctrl->devMpx()->acqTimeMin(), ctrl->devMpx()->acqTimeMax(), 9);
    }
    mGroup.addButton(ui->rbFiles);
    mGroup.addButton(ui->rbSamples);
    if (ctrl) {
        connect(ctrl, &DevCtrlMpx::acqAllFinished, this, &PnlMeasurementFile::onAcqAllFinished);
        connect(ctrl, &DevCtrlMpx::acqMeasStarted, this, &PnlMeasurementFile::onAcqMeasStarted);
        connect(ctrl, &DevCtrlMpx::acqMeasFinished, this, &PnlMeasurementFile::onAcqMeasFinished);
        mParams = ctrl->acqParams();
    }
    setAcqParsToGui(&mParams);
    loadSampleFiles();
}

PnlMeasurementFile::~PnlMeasurementFile() { delete ui; }

QString PnlMeasurementFile::samplesDir() const
{
    const char* app = mCtrl && mCtrl->zarvo() ? mCtrl->zarvo()->appDir() : nullptr;
    return QString::fromUtf8(app ? app : "") + "/" + "samples";
}

void PnlMeasurementFile::loadSampleFiles()
{
    std::vector<std::string> names;
    listFilesInDir(samplesDir().toUtf8().constData(), "*", false, false, names);
    for (const std::string& name : names)
        ui->cmbSamples->addItem(QString::fromUtf8(name.c_str()));
}

void PnlMeasurementFile::setAcqParsToGui(AcqParams* params)
{
    ui->sbCount->setValue(static_cast<int>(std::min<uint32_t>(params->count, 10000)));
    ui->edTime->setText(QString::number(params->time, 'g', 6));
}

void PnlMeasurementFile::getAcqParsFromGui(AcqParams* params)
{
    params->count = static_cast<uint32_t>(ui->sbCount->value());
    bool ok = false;
    const double t = decimalValue(ui->edTime->text(), &ok);
    params->time = ok ? t : 0.0;
}

void PnlMeasurementFile::disableInputs()
{
    for (QWidget* w : {static_cast<QWidget*>(ui->cmbSamples), static_cast<QWidget*>(ui->edFile),
                       static_cast<QWidget*>(ui->btBrowseFile), static_cast<QWidget*>(ui->sbCount),
                       static_cast<QWidget*>(ui->edTime), static_cast<QWidget*>(ui->rbFiles),
                       static_cast<QWidget*>(ui->rbSamples)})
        w->setEnabled(false);
}

void PnlMeasurementFile::startAcq()
{
    if (mCtrl)
        mParams = mCtrl->acqParams();
    getAcqParsFromGui(&mParams);
    if (mCtrl)
        mCtrl->setAcqParams(mParams);
    disableInputs();
    ui->btStartStop->setIcon(QIcon(kStopIcon));
    ui->btStartStop->setText("Stop");
    ui->btStartStop->setProperty("on", true);
    const QString path = ui->rbFiles->isChecked() ? ui->edFile->text()
                                                  : samplesDir() + "/" + ui->cmbSamples->currentText();
    if (mCtrl)
        mCtrl->setData(path);
    emit sigAcqStart();
    if (mCtrl)
        mCtrl->startAcq();
}

void PnlMeasurementFile::stopAcq()
{
    emit sigAcqStop();
    enableGui(true, false);
    ui->btStartStop->setIcon(QIcon(kStartIcon));
    ui->btStartStop->setText("Start");
    ui->btStartStop->setProperty("on", false);
    ui->btStartStop->setEnabled(true);
}

void PnlMeasurementFile::on_btStartStop_clicked()
{
    if (ui->btStartStop->property("on").toBool()) {
        if (mCtrl)
            mCtrl->stopAcq();
        ui->btStartStop->setEnabled(false);
    } else {
        startAcq();
    }
}

void PnlMeasurementFile::on_btBrowseFile_clicked()
{
    ui->edFile->setText(QMyFileDialog::getOpenFileDirectoryName(nullptr, "Open Data", QLastDir("devctrl/measfile")));
}

void PnlMeasurementFile::on_rbSamples_clicked()
{
    const bool files = ui->rbFiles->isChecked();
    ui->btBrowseFile->setEnabled(files);
    ui->edFile->setEnabled(files);
    ui->cmbSamples->setEnabled(ui->rbSamples->isChecked());
}

void PnlMeasurementFile::on_rbFiles_clicked() { on_rbSamples_clicked(); }

void PnlMeasurementFile::onAcqAllFinished() { stopAcq(); }

void PnlMeasurementFile::onAcqMeasStarted() { disableInputs(); }

void PnlMeasurementFile::onAcqMeasFinished()
{
    if (mCtrl && mCtrl->devMpx() && mCtrl->devMpx()->isDeviceLocked())
        return;
    enableGui(true, false);
    ui->btStartStop->setEnabled(true);
}

void PnlMeasurementFile::enableGui(bool enable, bool)
{
    if (enable) {
        ui->cmbSamples->setEnabled(ui->rbSamples->isChecked());
        ui->edFile->setEnabled(ui->rbFiles->isChecked());
        ui->btBrowseFile->setEnabled(ui->rbFiles->isChecked());
    } else {
        ui->cmbSamples->setEnabled(false);
        ui->edFile->setEnabled(false);
        ui->btBrowseFile->setEnabled(false);
    }
    ui->sbCount->setEnabled(enable);
    ui->edTime->setEnabled(enable);
    ui->rbFiles->setEnabled(enable);
    ui->rbSamples->setEnabled(enable);
}

void PnlMeasurementFile::onExit() {}

} // namespace PluginDevhelm
