// The equalization window of one Timepix3 device: the engine's parameters, Start, Verify
// and Abort, the progress and chip 0's statistics in a table, every chip's distributions in
// a plot; and the two calibrations, whose pages are built and then taken off the tabs.
#pragma once

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "eqmpxform.h"
#include "eqtpx3.h"
#include "thlcalibtpx3.h"
#include "toacalibtpx3.h"

class Ui_EqTpx3Form;

namespace zv {
class IDevTpx3;
class ISettings;
} // namespace zv

namespace PluginEqualization {

class EqTpx3Form : public EqMpxForm
{
    Q_OBJECT

public:
    EqTpx3Form(QWidget* parent, zv::IZarvo* core, zv::IDev* device, QISettings* settings);
    // Stores the controls; ends a running engine or calibration first (bounded wait).
    ~EqTpx3Form() override;

    void intfStart() override;
    void intfAbort() override;
    bool intfIsRunning() override;
    void intfSaveDistribToFile(const char* fileName) override;

    static void onProgressWrapper(bool finished, void* window);
    static void onDistribWrapper(int chip, int zero, int kind, int threshold, double count, void* window);

    void loadSettings(zv::ISettings* settings);
    void saveSettings(zv::ISettings* settings);
    EqTpx3Params getParamsFromGui();
    void setParamsToGui(const EqTpx3Params& params);
    ThlCalibParams getThlCalibParamsFromGui();
    void setThlCalibParamsToGui(const ThlCalibParams& params);
    void enableGui(bool a, bool b);

    // For the owner's scripts and tests.
    EqTpx3* engine() const { return mEngine.get(); }
    ThlCalibTpx3* thlCalib() const { return mThlCalib.get(); }
    ToaCalibTpx3* toaCalib() const { return mToaCalib.get(); }
    Ui_EqTpx3Form* form() const { return ui.get(); }

signals:
    void sigProgress(bool finished);
    void sigDistrib(int chip, int zero, int kind, int threshold, double count);

public slots:
    void onChipButtonChange(int index);
    void onProgress(bool finished);
    void onDistrib(int chip, int zero, int kind, int threshold, double count);
    void onThlCalibProgress(double value);
    void onThlCalibLine(int line, int threshold, double count);
    void onThlCalibFinished();
    void on_btStart_clicked();
    void on_btAbort_clicked();
    void on_btStartThlCalib_clicked();
    void on_btAbortThlCalib_clicked();
    void on_pushButton_clicked();
    void on_pushButton_2_clicked();
    void on_btVerify_clicked();

protected:
    bool stopRunsForRemoval(int boundMs) override;

private:
    void setupGui();
    void preparePlot();
    void prepareThlCalibPlot();
    void onFinish();
    void startEngine(bool verify);
    QString elapsedText() const;
    void runToaTask(std::function<void()> task);

    std::unique_ptr<Ui_EqTpx3Form> ui;
    zv::IDev* mDevice;
    zv::IDevTpx3* mTpx3 = nullptr;
    std::unique_ptr<EqTpx3> mEngine;
    std::unique_ptr<ThlCalibTpx3> mThlCalib;
    std::unique_ptr<ToaCalibTpx3> mToaCalib;
    QISettings* mSettings;
    double mStartTime = 0.0;
    // Set while a run of the engine goes on, from Start or Verify to the finished report;
    // scripts read it from their own threads.
    std::atomic<bool> mRunningFlag{false};
    // The time-of-arrival tasks running (shared with their workers) and their function
    // objects, which live as long as the window.
    std::shared_ptr<std::atomic<int>> mToaActive;
    std::vector<std::shared_ptr<std::function<void()>>> mToaTasks;
};

} // namespace PluginEqualization
