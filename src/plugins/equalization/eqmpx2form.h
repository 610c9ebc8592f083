// The equalization window of one Medipix2/Timepix device: the engine's parameters, Start,
// Abort, Rollback and Verify, the progress and the chosen chip's statistics in a table, each
// chip's distributions in a layer of the plot; and the script interface of the window.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

#include "eqmpx2.h"
#include "eqmpxform.h"

class Ui_EqMpx2Form;

namespace zv {
class IDevMpx2;
} // namespace zv

namespace PluginEqualization {

// Carries the engine's plain callbacks, which come on its worker thread, to the window as
// signals (queued to the GUI thread).
class CbProxy : public QObject
{
    Q_OBJECT

public:
    static void onProgress(bool finished, void* user);
    static void onDistrib(int chip, int reserved, int type, int thl, double value, void* user);

signals:
    void sigProgress(bool finished);
    void sigDistrib(int chip, int reserved, int type, int thl, double value);
};

class EqMpx2Form : public EqMpxForm
{
    Q_OBJECT

public:
    EqMpx2Form(QWidget* parent, zv::IZarvo* core, zv::IDev* device, QISettings* settings);
    // Stores the controls; ends a running engine first (bounded wait).
    ~EqMpx2Form() override;

    void intfStart() override;
    void intfAbort() override;
    bool intfIsRunning() override { return mRunning; }
    void intfSaveDistribToFile(const char* fileName) override;
    void intfSetParameter(const char* paramName, const char* value) override;
    QString intfGetResult(const char* resultName) override;

    EqMpx2Params getParamsFromGui() const;
    void setParamsToGui(const EqMpx2Params& params);
    void enableGui(bool idle);

    // For tests.
    EqMpx2* engine() const { return mEngine.get(); }
    Ui_EqMpx2Form* form() const { return ui.get(); }

public slots:
    void on_btStart_clicked();
    void on_btAbort_clicked();
    void on_btRollback_clicked();
    void on_btVerify_clicked();
    void onProgress(bool finished);
    void onDistrib(int chip, int reserved, int type, int thl, double value);
    void onChipButtonChange(int index);

protected:
    bool stopRunsForRemoval(int boundMs) override;

private:
    void setupGui();
    void preparePlot();
    void fillStatistics(const EqMpx2::Display& shown);
    void onFinish();
    void startRun(bool verify);

    std::unique_ptr<Ui_EqMpx2Form> ui;
    zv::IDev* mDevice;
    zv::IDevMpx2* mMpx2 = nullptr;
    uint32_t mChipCount = 0;
    bool mIsTimepix = false;
    std::unique_ptr<EqMpx2> mEngine;
    // On the heap: a run left behind by the window's deletion still calls it back.
    std::unique_ptr<CbProxy> mProxy = std::make_unique<CbProxy>();
    QISettings* mSettings;
    double mStartTime = 0.0;
    int mChosenChip = 0;
    // Set from Start or Verify to the finished report; scripts read it from their threads.
    std::atomic<bool> mRunning{false};
};

} // namespace PluginEqualization
