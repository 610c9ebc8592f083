// The "Measurement" panels of the pixel-device views: what to measure, how many frames and for
// how long, repeating, file output, the gear button to the acquisition-settings dialog, and
// Start/Stop. They hold no acquisition logic: every setting lives in the controller's records,
// which the panels show and write back before a start, on a change of the kind and on exit.
//
// The panels live on the GUI thread. setAcqParams, setAcqType, setOutputParams,
// setRepeatParams, start and stop may be called from any thread: they only emit the panel's
// own signals, which automatic connections deliver to its slots on the GUI thread.
#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>

#include "devctrlmpx.h"
#include "startclickguard.h"

class QCheckBox;
class QComboBox;
class QDoubleLineEdit;
class QLabel;
class QLineEdit;
class QSpinBox;
class QToolButton;
class Ui_PnlMeasurement;

namespace PluginDevhelm {

// Megabytes (remainder dropped) that count frames of a kind take on a device of that type and
// pixel count: 8 bytes a pixel on Timepix3, 4 on Medipix3, 2 otherwise; the integral kinds (1, 4)
// hold one frame.
uint64_t framesMemoryMB(uint64_t pixelCount, int deviceType, uint32_t typeCode, uint32_t count);
// The frame-memory limit in megabytes: "MaxFrameMemory" of group "Settings" in the file
// "zarvo.ini" of the directory; 2048 without the file or the key, 0 for a value that is not
// a number.
unsigned maxFrameMemoryMB(const QString& appDir);
// A time typed into a panel: a comma reads as the decimal point. False for text that is not a
// number.
bool parseTimeText(QString text, double* seconds);

// What the measurement panels share: the run state, the start and stop sequence, the
// enabling of the controls, the setters for other threads and the controller's events.
class PnlMeasurementBase : public QWidget
{
    Q_OBJECT
public:
    // The panel protocol: enable or disable the controls (the second argument is not used).
    void enableGui(bool enable, bool unused);
    // Writes the panel back into the controller.
    virtual void onExit() = 0;

    // Any thread.
    void setAcqParams(int count, double time);
    void setAcqType(int type);
    void setOutputParams(const char* fileName, bool enabled);
    void setRepeatParams(int count, bool enabled);
    void start();
    void stop();
    // A start for a program, GUI thread: the questions of a start (a file of the run exists,
    // the frames pass the memory limit, pixel data without a pixel file) are not asked but
    // refuse it, with ZV_ERR_ALREADY_EXISTS, ZV_ERR_NO_MEMORY or ZV_ERR_WRONG_TYPE and the
    // reason in refusal: a program's command must never wait for a person. 0 when the run
    // started or one was running already.
    int startUnattended(QString* refusal);

    // Whether an acquisition started from this panel runs (the button's "on" property).
    bool isRunning() const;

signals:
    void sigAcqStart();
    void sigAcqStop();
    void sigAcqType(int acqType);
    void sigAcqParams(int acqCount, double acqTime);
    void sigOutputParams(QString fileName, bool outputEnabled);
    void sigRepeatParams(int repeatCount, bool repeatEnabled);
    void sigStart();
    void sigStop();

public slots:
    void onAcqMeasStarted();
    void onAcqMeasFinished();
    void onAcqAllFinished();
    void on_btStartStop_clicked();
    void on_btBrowseFile_clicked();
    void on_cbFileOutput_clicked();
    void on_btMeasStg_clicked();
    void on_cbRepeat_clicked();
    void onAcqParams(int count, double time);
    void onAcqType(int type);
    void onOutputParams(QString fileName, bool enabled);
    void onRepeatParams(int count, bool enabled);
    void onStart();
    virtual void onStop();
    void onDeviceLockChanged();

protected:
    // The controls both forms have under the same names.
    struct Controls {
        QComboBox* acqType;
        QSpinBox* count;
        QDoubleLineEdit* time;
        QCheckBox* repeat;
        QSpinBox* repeatCount;
        QCheckBox* fileOutput;
        QLineEdit* fileName;
        QToolButton* measStg;
        QToolButton* browse;
        QLabel* info;
        QToolButton* startStop;
    };

    PnlMeasurementBase(QWidget* parent, DevCtrlMpx* ctrl);
    // After the form is built: the time range of the device and the connections.
    void bindControls(const Controls& controls);

    // Writes the acquisition record (and the family's own record where there is one) back.
    virtual void writeAcqParams() = 0;
    // The steps of a start before the controls change: write back and check. False: the
    // panel stays idle.
    virtual bool prepareStart() = 0;
    // Whether the count box may be enabled for the kind shown.
    virtual bool isCountEditable() const { return true; }

    // The time from the time field; for text that is not a number, old, shown again.
    double readTime(double old);
    void showTime(double seconds);
    // The controller's first output file; when it exists, asks whether to go on. False when
    // the user declines, or during an unattended start; name receives the file name.
    bool confirmOutputFile(QString* name);
    // During an unattended start: records the refusal (code and text) and returns true, so
    // that the question is not asked and the start ends. False otherwise: ask.
    bool refuseUnattended(int code, const QString& text);
    void startAcq();
    void stopAcq();
    static bool isTriggerMode(int mode);

    DevCtrlMpx* mCtrl;
    Controls c{};
    // Set during startUnattended; what refused it.
    bool mUnattended = false;
    int mRefusalCode = 0;
    QString mRefusal;
};

// The measurement panel of the Medipix2/Timepix, Medipix3 and Timepix2 views: frames,
// integral frames and, where the device offers them, test pulses (the choice's index is the
// kind's code). A start first checks the memory the frames will take.
class PnlMeasurement : public PnlMeasurementBase
{
    Q_OBJECT
public:
    PnlMeasurement(QWidget* parent, DevCtrlMpx* ctrl);
    ~PnlMeasurement() override;

    void onExit() override;
    Ui_PnlMeasurement* form() const { return ui; }

public slots:
    void on_cmAcqType_currentIndexChanged(int index);

private:
    void setAcqParsToGui(AcqParams* params);
    void getAcqParsFromGui(AcqParams* params);
    bool checkFramesMemory();
    void writeAcqParams() override;
    bool prepareStart() override;

    Ui_PnlMeasurement* ui;
    AcqParams mParams;
};

} // namespace PluginDevhelm
