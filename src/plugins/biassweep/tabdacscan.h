// The "DAC Scan" tab: a DAC, a range and the acquisition settings (test pulses included),
// the counting sweep started and aborted, one curve per scan line on each chip's layer drawn
// while it runs, and the curves saved. Its values live in section "DacScan" of the device's
// plug-in settings.
#pragma once

#include <QString>
#include <QWidget>

#include <atomic>
#include <memory>

#include "dacscan.h"
#include "devicejobs.h"
#include "tpstgdlg.h"

class QISettings;
class Ui_TabDacScan;
namespace zv {
class IZarvo;
class IDev;
class ISettings;
} // namespace zv

namespace PluginBiassweep {

class TabDacScan : public QWidget
{
    Q_OBJECT
public:
    explicit TabDacScan(QWidget* parent = nullptr);
    // Saves the settings; a running sweep is aborted and waited for before the engine goes.
    ~TabDacScan() override;

    void initialize(zv::IZarvo* core, zv::IDev* device, QISettings* settings);
    // Any thread, before the device goes: no sweep starts again and the test-pulse dialog no
    // longer asks the device; a running sweep is aborted and waited for (at most boundMs).
    // True when no worker is left.
    bool stopForRemoval(int boundMs);
    void saveToSettings(zv::ISettings* settings);
    void loadFromSettings(zv::ISettings* settings);
    DacScanParams paramsFromGui() const;
    void paramsToGui(const DacScanParams& params);

    DacScan* engine() const { return mEngine.get(); }
    GenTpParams* testPulses() const { return mTp.get(); }
    Ui_TabDacScan* form() const { return ui; }
    // The engine's statistic for the plot type shown.
    int dataType() const;

signals:
    void sigNewDac(int index, int dacValue);
    void sigProgress(quint64 dacValue, quint64 acqIndex, double progress);
    void sigScanFinish();
    void sigSubFramesChanged(int count);
    void sigStatusBarProgress(QString dacName, QString dacValue, double progress);

public slots:
    void onStartAbort();
    void onNewDac(int index, int dacValue);
    void onProgress(quint64 dacValue, quint64 acqIndex, double progress);
    void onScanFinish();
    void onSubFramesChanged(int count);
    void onChipButtonChange(int chipIndex);
    void onClear();
    void onClearLastLine();
    void onBrowse();
    void onTestPulses();
    void onSaveData();
    void updatePlot();

private:
    // The "Dac Scan Failed" box with "Dac Scan failed: " and the reason.
    void showFailure(const std::string& error);
    static void progressWrapper(uint64_t dacValue, uint64_t acqIndex, double progress, void* user);
    static void newPointWrapper(int index, int dacValue, void* user);
    static void finishWrapper(void* user);
    static void subFramesWrapper(int count, void* user);
    void enableGUI(bool enabled);
    void initPlot();
    void preparePlot();

    Ui_TabDacScan* ui;
    std::unique_ptr<DacScan> mEngine;
    zv::IZarvo* mCore = nullptr;
    zv::IDev* mDevice = nullptr;
    // The scan as the device window shows it; ended at the latest with the tab.
    devicejobs::Reporter mJob;
    QISettings* mSettings = nullptr;
    std::unique_ptr<GenTpParams> mTp;
    QString mLastOutput;
    std::atomic<bool> mClosing{false};
    std::atomic<bool> mDeviceGone{false};
};

} // namespace PluginBiassweep
