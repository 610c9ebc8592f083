// The "Analog DAC Scan" tab: DACs ticked, a range, an optional output file, and the analog
// scan engine started; every reading is plotted at once, one curve per DAC on each chip's
// layer, the chip bar choosing the layer shown.
#pragma once

#include <QWidget>

#include <atomic>
#include <memory>

#include "analogscan.h"
#include "devicejobs.h"

class QISettings;
class Ui_TabAnalogScan;
namespace zv {
class IZarvo;
class IDev;
} // namespace zv

namespace PluginBiassweep {

class TabAnalogScan : public QWidget
{
    Q_OBJECT
public:
    explicit TabAnalogScan(QWidget* parent = nullptr);
    // Aborts a running scan and waits for its end before the engine goes.
    ~TabAnalogScan() override;

    void initialize(zv::IZarvo* core, zv::IDev* device, QISettings* settings);
    // Any thread, before the device goes: no scan starts again, a running one is aborted
    // and waited for (at most boundMs). True when no worker is left.
    bool stopForRemoval(int boundMs);
    AnalogScan* engine() const { return mEngine.get(); }
    Ui_TabAnalogScan* form() const { return ui; }

signals:
    void sigProgress(unsigned chipIndex, unsigned dacIndex, unsigned dacValue, double analogValue, double progress);
    void sigFinish();
    void sigStatusBarProgress(QString dacName, QString dacValue, double progress);

public slots:
    void on_abtCheckAll_clicked();
    void on_abtClearAll_clicked();
    void on_achbOutput_clicked();
    void on_abtBrowse_clicked();
    void on_abtStartAbort_clicked();
    void onProgress(unsigned chipIndex, unsigned dacIndex, unsigned dacValue, double analogValue, double progress);
    void onScanFinish();
    void onAChipChanged(int chipIndex);

private:
    static void progressWrapper(uint32_t chip, uint32_t dac, uint32_t value, double analog, double progress,
                                void* user);
    static void finishWrapper(void* user);
    void fillDacNames();
    void setControlsEnabled(bool enabled);

    Ui_TabAnalogScan* ui;
    std::unique_ptr<AnalogScan> mEngine;
    // The scan as the device window shows it; ended at the latest with the tab.
    devicejobs::Reporter mJob;
    zv::IZarvo* mCore = nullptr;
    std::atomic<bool> mClosing{false};
    std::atomic<bool> mDeviceGone{false};
};

} // namespace PluginBiassweep
