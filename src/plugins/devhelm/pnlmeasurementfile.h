// The "Measurement" panel of the file-replay device: what to replay (a sample from the
// application's samples folder, or any data file or folder), frames per series and time per
// frame, and Start/Stop. GUI thread.
#pragma once

#include <QButtonGroup>
#include <QWidget>

#include "devctrlmpx.h"
#include "startclickguard.h"

class Ui_PnlMeasurementFile;

namespace PluginDevhelm {

class DevCtrlFile;

class PnlMeasurementFile : public QWidget
{
    Q_OBJECT
public:
    PnlMeasurementFile(QWidget* parent, DevCtrlFile* ctrl);
    ~PnlMeasurementFile() override;

    void enableGui(bool enable, bool unused);
    void onExit();
    // The samples folder: the application directory and "/samples".
    QString samplesDir() const;
    Ui_PnlMeasurementFile* form() const { return ui; }

signals:
    void sigAcqStart();
    void sigAcqStop();

public slots:
    void onAcqMeasStarted();
    void onAcqMeasFinished();
    void onAcqAllFinished();
    void on_btStartStop_clicked();
    void on_btBrowseFile_clicked();
    void on_rbSamples_clicked();
    void on_rbFiles_clicked();

private:
    void setAcqParsToGui(AcqParams* params);
    void getAcqParsFromGui(AcqParams* params);
    void loadSampleFiles();
    void startAcq();
    void stopAcq();
    void disableInputs();

    Ui_PnlMeasurementFile* ui;
    DevCtrlFile* mCtrl;
    QButtonGroup mGroup;
    AcqParams mParams;
};

} // namespace PluginDevhelm
