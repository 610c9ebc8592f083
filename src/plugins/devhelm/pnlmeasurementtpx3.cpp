#include "pnlmeasurementtpx3.h"

#include <QCheckBox>
#include <QComboBox>
#include <QMessageBox>
#include <QSpinBox>

#include "qsmallwidgets.h"
#include "ui_pnlmeasurementtpx3.h"
#include "zverrors.h"

namespace PluginDevhelm {

PnlMeasurementTpx3::PnlMeasurementTpx3(QWidget* parent, DevCtrlTpx3* ctrl)
    : PnlMeasurementBase(parent, ctrl), ui(new Ui_PnlMeasurementTpx3), mCtrl3(ctrl)
{
    ui->setupUi(this);
    bindControls({ui->cmAcqType, ui->spCount, ui->edTime, ui->cbRepeat, ui->spRepeat, ui->cbFileOutput,
                  ui->edFileOutput, ui->btMeasStg, ui->btBrowseFile, ui->lInfo, ui->btStartStop});
    if (ctrl) {
        mParams = ctrl->acqParams();
        mParamsTpx3 = ctrl->acqParamsTpx3();
    }
    setAcqParsToGui(&mParams, &mParamsTpx3);
    // The file field follows its box from the start; the view's enableGui calls come later.
    enableGui(true, false);
}

PnlMeasurementTpx3::~PnlMeasurementTpx3() { delete ui; }

uint32_t PnlMeasurementTpx3::typeCodeFromIndex(int index) { return index == 4 ? 5u : uint32_t(std::max(0, index)); }

int PnlMeasurementTpx3::indexFromTypeCode(uint32_t code)
{
    // Code 4 (integral test pulses) is not offered: it shows as "Frames".
    return code == 5 ? 4 : code <= 3 ? int(code) : 0;
}

void PnlMeasurementTpx3::setAcqParsToGui(AcqParams* params, AcqParamsTpx3* tpx3)
{
    mRememberedCount = int(std::min<uint32_t>(params->count, uint32_t(ui->spCount->maximum())));
    ui->spCount->setValue(mRememberedCount);
    ui->cbRepeat->setChecked(params->repeat);
    ui->spRepeat->setValue(int(std::min<uint32_t>(params->repeatCount, uint32_t(ui->spRepeat->maximum()))));
    ui->edFileOutput->setText(QString::fromStdString(params->fileName));
    ui->cbFileOutput->setChecked(params->fileOutputEnabled);
    {
        const QSignalBlocker quiet(ui->cmAcqType);
        ui->cmAcqType->setCurrentIndex(indexFromTypeCode(params->type));
    }
    mPixelChoice = isPixelCode(typeCodeFromIndex(ui->cmAcqType->currentIndex()));
    const QString frameTime = QString::number(params->time, 'g', 6);
    const QString pixelTime = QString::number(tpx3->timeDataDriven, 'g', 6);
    ui->edTime->setText(mPixelChoice ? pixelTime : frameTime);
    mParkedTime = mPixelChoice ? frameTime : pixelTime;
    if (mPixelChoice)
        ui->spCount->setValue(1);
    ui->spCount->setEnabled(!mPixelChoice);
}

void PnlMeasurementTpx3::getAcqParsFromGui(AcqParams* params, AcqParamsTpx3* tpx3)
{
    params->count = uint32_t(ui->spCount->value());
    params->repeat = ui->cbRepeat->isChecked();
    params->repeatCount = uint32_t(ui->spRepeat->value());
    params->fileOutputEnabled = ui->cbFileOutput->isChecked();
    params->type = typeCodeFromIndex(ui->cmAcqType->currentIndex());
    params->fileName = ui->cbFileOutput->isChecked() ? ui->edFileOutput->text().toStdString() : std::string();
    // The shown time and the parked one: each goes to its own record, so neither is lost.
    double& shown = mPixelChoice ? tpx3->timeDataDriven : params->time;
    double& parked = mPixelChoice ? params->time : tpx3->timeDataDriven;
    shown = readTime(shown);
    if (!parseTimeText(mParkedTime, &parked))
        mParkedTime = QString::number(parked, 'g', 6);
}

void PnlMeasurementTpx3::readBack()
{
    if (mCtrl3) {
        mParams = mCtrl3->acqParams();
        mParamsTpx3 = mCtrl3->acqParamsTpx3();
    }
    getAcqParsFromGui(&mParams, &mParamsTpx3);
}

void PnlMeasurementTpx3::writeAcqParams()
{
    readBack();
    if (mCtrl3)
        mCtrl3->setAcqParams(mParams);
}

void PnlMeasurementTpx3::writeBothRecords()
{
    readBack();
    if (mCtrl3) {
        mCtrl3->setAcqParams(mParams);
        mCtrl3->setAcqParamsTpx3(mParamsTpx3);
    }
}

void PnlMeasurementTpx3::onExit() { writeBothRecords(); }

void PnlMeasurementTpx3::on_cmAcqType_currentIndexChanged(int index)
{
    const bool pixel = isPixelCode(typeCodeFromIndex(index));
    if (pixel != mPixelChoice) {
        // The time field changes meaning: its text and the parked one change places.
        const QString shown = ui->edTime->text();
        ui->edTime->setText(mParkedTime);
        mParkedTime = shown;
        if (pixel) {
            mRememberedCount = ui->spCount->value();
            ui->spCount->setValue(1);
        } else {
            ui->spCount->setValue(mRememberedCount);
        }
        mPixelChoice = pixel;
        ui->spCount->setEnabled(!pixel && ui->cmAcqType->isEnabled());
    }
    writeAcqParams();
}

bool PnlMeasurementTpx3::prepareStart()
{
    writeBothRecords();
    if (!mParams.fileOutputEnabled)
        return true;
    QString name;
    if (!confirmOutputFile(&name))
        return false;
    if (mParams.type == 3 && !(mCtrl3 && mCtrl3->isPixelFile(name))) {
        if (refuseUnattended(ZV_ERR_WRONG_TYPE, "Data in pixel mode should be saved in pixel file format (*.t3pa, "
                                                "*.t3p, *.t3r)"))
            return false;
        QMessageBox::warning(this, "Warning", "Data in pixel mode should be saved in pixel file format (*.t3pa, *.t3p, *.t3r)");
        return false;
    }
    return true;
}

void PnlMeasurementTpx3::onStop()
{
    if (mCtrl3)
        mCtrl3->stopAcq();
    stopAcq();
}

} // namespace PluginDevhelm
