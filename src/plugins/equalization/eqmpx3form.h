// The equalization window of one Medipix3 device: the engine's parameters, Start and Abort,
// the stage, progress and the chosen chip's statistics of every scan in a table, and one plot
// line per scan of the current stage in the chip's layer. Scripts can show and hide it; its
// script operations are the base window's.
#pragma once

#include <QString>

#include <atomic>
#include <memory>

#include "eqmpx3.h"
#include "eqmpxform.h"

class Ui_EqMpx3Form;

namespace zv {
class IDevMpx3;
class ISettings;
} // namespace zv

namespace PluginEqualization {

class EqMpx3Form : public EqMpxForm
{
    Q_OBJECT

public:
    EqMpx3Form(QWidget* parent, zv::IZarvo* core, zv::IDev* device, QISettings* settings);
    // Stores the controls; ends a running engine first (bounded wait).
    ~EqMpx3Form() override;

    void loadSettings(zv::ISettings* settings);
    void saveSettings(zv::ISettings* settings);
    EqMpx3Params getParamsFromGui() const;
    void setParamsToGui(const EqMpx3Params& params);
    void enableGui(bool start, bool enabled);
    // Set from Start to the finished signal.
    bool running() const { return mRunning; }

    // For tests.
    EqMpx3* engine() const { return mEngine.get(); }
    Ui_EqMpx3Form* form() const { return ui.get(); }

public slots:
    void on_btStart_clicked();
    void on_btAbort_clicked();
    void onOperationChanged(QString text, bool newPlot);
    void onProgress(double percent);
    void onDistribPoint(int chip, int threshold, int count);
    void onNewDistrib();
    void onFinished();
    void onChipButtonChange(int index);

protected:
    bool stopRunsForRemoval(int boundMs) override;

private:
    void setupGui();
    void preparePlot();
    void refreshStats(const EqMpx3::Display& shown);

    std::unique_ptr<Ui_EqMpx3Form> ui;
    zv::IDev* mDevice;
    zv::IDevMpx3* mMpx3 = nullptr;
    std::unique_ptr<EqMpx3> mEngine;
    QISettings* mSettings;
    double mStartTime = 0.0;
    int mLine = 0;
    int mChosenChip = 0;
    std::atomic<bool> mRunning{false};
};

} // namespace PluginEqualization
