// The equalization window of one Timepix2 device: the engine's parameters, Start and Abort,
// the progress and chip 0's statistics in a table, each chip's distributions in a layer of
// the plot; and the script interface of the window.
#pragma once

#include <QString>

#include <atomic>
#include <memory>

#include "eqmpxform.h"
#include "eqtpx2.h"

class Ui_EqTpx2Form;

namespace zv {
class IDevTpx2;
class ISettings;
} // namespace zv

namespace PluginEqualization {

class EqTpx2Form : public EqMpxForm
{
    Q_OBJECT

public:
    EqTpx2Form(QWidget* parent, zv::IZarvo* core, zv::IDev* device, QISettings* settings);
    // Stores the controls; ends a running engine first (bounded wait).
    ~EqTpx2Form() override;

    void intfStart() override;
    void intfAbort() override;
    bool intfIsRunning() override { return mRunning; }
    void intfSaveDistribToFile(const char* fileName) override;
    void intfSetParameter(const char* paramName, const char* value) override;
    QString intfGetResult(const char* resultName) override;

    void loadSettings(zv::ISettings* settings);
    void saveSettings(zv::ISettings* settings);
    EqTpx2Params getParamsFromGui() const;
    void setParamsToGui(const EqTpx2Params& params);
    void enableGui(bool idle);

    // For tests.
    EqTpx2* engine() const { return mEngine.get(); }
    Ui_EqTpx2Form* form() const { return ui.get(); }

public slots:
    void on_btStart_clicked();
    void on_btAbort_clicked();
    void onOperationChanged(QString text, bool newPlot);
    void onProgress(double percent);
    void onDistribPoint(int chip, int kind, int thl, double count);
    void onFinished();
    void onChipButtonChange(int index);

protected:
    bool stopRunsForRemoval(int boundMs) override;

private:
    void setupGui();
    void preparePlot();
    void refreshStats(const EqTpx2::Display& shown);

    std::unique_ptr<Ui_EqTpx2Form> ui;
    zv::IDev* mDevice;
    zv::IDevTpx2* mTpx2 = nullptr;
    std::unique_ptr<EqTpx2> mEngine;
    QISettings* mSettings;
    double mStartTime = 0.0;
    // Set from Start to the finished signal; scripts read it from their threads.
    std::atomic<bool> mRunning{false};
};

} // namespace PluginEqualization
