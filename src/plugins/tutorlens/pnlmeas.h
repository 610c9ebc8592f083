// The measurement panel of the education device view: mode, frame count and exposure, and
// the two buttons that start and stop a series ("Play") or a single frame ("Image"). It owns
// no acquisition logic: it calls the controller and follows the controller's signals. GUI
// thread only.
#pragma once

#include <QWidget>

#include "devctrlmpx.h"
#include "startclickguard.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QSpinBox;
class QToolButton;
class QLabelWithIcon;
class QDoubleLineEdit;

namespace PluginTutorlens {

class PnlMeas : public QWidget
{
    Q_OBJECT
public:
    PnlMeas(QWidget* parent, DevCtrlMpx* controller);

    void loadSettings();
    void saveSettings();
    void onFrameSliderMoved();
    MeasMode measMode() const;
    void enableGui(bool enable);
    void startAcq();
    void onStopAcq();
    void onExit() {}

    QLabelWithIcon* lMeasurement = nullptr;
    QFrame* pnlMeasurement = nullptr;
    QComboBox* cmbMode = nullptr;
    QSpinBox* spCount = nullptr;
    QDoubleLineEdit* edTime = nullptr;
    QLabel* lInfo = nullptr;
    QCheckBox* chbSum = nullptr;
    QToolButton* btStartStop = nullptr;
    QToolButton* btImage = nullptr;

signals:
    void sigAcqStart();
    void sigAcqStop();
    void sigModeChanged(int mode);

public slots:
    void onAcqMeasStarted();
    void onAcqMeasFinished();
    void onAcqAllFinished();
    void onDeviceLockChanged();
    void on_btStartStop_clicked();
    void on_btImage_clicked();
    void on_cmbMode_currentIndexChanged(int index);
    void on_chbSum_clicked();

private:
    // Either button's start by a click; the running one ignores its double click's echo.
    void clickStart(QToolButton* button, bool imageRun);
    bool takeStopClick(QToolButton* button);

    DevCtrlMpx* mCtrl = nullptr;
    bool mImageRun = false;
};

} // namespace PluginTutorlens
