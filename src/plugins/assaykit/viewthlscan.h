// The threshold-scan window of one Medipix2/Timepix, Medipix3 or Timepix3 device: the scan
// settings with Start/Abort of its engine's scans, the chosen frame (sample, open beam or
// normalized; plain or differential; bad pixels interpolated, inverted) in a frame panel,
// the spectrum of a pixel, a region or the whole frame against the threshold with the frame's
// marker and the VC deconvolution, a flat open beam from a region, series loaded from files
// and the shown frames saved. GUI thread only; the engine's reports arrive queued.
#pragma once

#include <QLabel>
#include <QList>
#include <QMainWindow>
#include <QRect>

#include "loadedfile.h"
#include "thlscanmgr.h"
#include "thresholdunits.h"

class QFancyProgressBar;

namespace zv {
class IDev;
class IDevMpx;
class IZarvo;
} // namespace zv

namespace PluginAssaykit {

class Runbook;

namespace ThlScan {

class DlgLoadFiles;
class Ui_ViewThlScan;

class ViewThlScan : public QMainWindow
{
    Q_OBJECT
public:
    ViewThlScan(QWidget* parent, zv::IZarvo* zarvo, Runbook* runbook, zv::IDev* device);
    // Aborts a running scan and waits (bounded) for its end before the engine goes.
    ~ViewThlScan() override;
    // Any thread, before the device goes: the engine's scan on it is stopped (a scan that
    // does not end at once ends on its own, under its hold on the device), and the status
    // line says that the device was removed.
    void deviceRemoved();
    // Whether frames are listed (they stay on screen and saveable after the device went).
    bool keepsResultsAfterRemoval() const;
    // Whether the scan's worker still runs.
    bool jobsRunning() const { return mEngine->isScanning(); }
    // The text at the left of the status bar.
    QString statusText() const { return mLblStatus->text(); }

    ThlScanParams getParamsFromGui() const;
    void setParamsToGui(const ThlScanParams& params);
    void updatePlot(bool keep);
    void updateFrame();
    void enableGui(bool running);
    // The kind chosen in "Image Preview".
    ThlScanMgr::FrameType currentKind() const;
    // Writes the frames shown by the current choices to name (one file for a .zmf name, one
    // numbered file per frame otherwise); a frame that cannot be saved is warned about by name.
    void saveFramesTo(const QString& name);
    // After a load: the frame range, the counts, the frame and its spectrum of what the lists
    // now hold (a kind without frames gives way to one with frames).
    void showLoadedFrames();
    // Whether text is an acquisition time the device takes: a finite number of seconds above
    // 0 within the device's limits.
    bool acqTimeAccepted(const QString& text) const;
    // The selection region, or null.
    const zv::Region* selectionRegion() const { return mHasRegion ? &mRegion : nullptr; }
    // Whether the thresholds the window asks for and plots are keV (every chip of the device
    // has a threshold calibration for the chosen threshold) rather than DAC steps.
    bool thresholdsInKev() const { return mThresholdsInKev; }
    // Reads whether the device's thresholds are calibrated and puts their unit into the
    // scan's labels, tool tips, plot axis and deconvolution fields; after a removal the last
    // unit stays.
    void showThresholdUnit();

public slots:
    void onProgress(double value, double percent, bool finished);
    void onFrameClicked(unsigned x, unsigned y, unsigned screenX, unsigned screenY, Qt::MouseButton button);
    void onFrameSelectionRectsChanged(QList<QRect> rects);

    void on_btStart_clicked();
    void on_sbFrame_valueChanged(int value);
    void on_slFrame_sliderMoved(int value);
    void on_rbOpenBeamFrame_clicked();
    void on_rbNormalize_clicked();
    void on_rbSampleFrame_clicked();
    void on_chbDifferential_clicked();
    void on_chbGlobal_clicked();
    void on_chbInvert_clicked();
    void on_sbPixelX_valueChanged(int value);
    void on_sbPixelY_valueChanged(int value);
    void on_chbInterpolate_clicked();
    void on_chbDeconv_clicked();
    void on_sbC_editingFinished();
    void on_sbG_editingFinished();
    void on_sbH_editingFinished();
    void on_btDeconvAll_clicked();
    void on_btClear_clicked();
    void on_btRegionOpenBeam_clicked();
    void on_rbSample_clicked();
    void on_rbOpenBeam_clicked();
    void on_btBrowseOpenBeam_clicked();
    void on_btBrowseSample_clicked();
    void on_acLoadDataFiles_triggered();
    void on_acSaveCurrentFrames_triggered();
    void on_cmbThreshold_currentIndexChanged(int index);

public:
    Ui_ViewThlScan* ui;
    zv::IZarvo* mZarvo;
    zv::IDevMpx* mDev;
    ThlScanMgr* mEngine;
    // Whether the device's thresholds are calibrated, followed as the device changes.
    ThresholdUnitWatch* mUnitWatch = nullptr;
    QFancyProgressBar* mProgressBar;
    // The window's state at the left of the status bar ("The device was removed").
    QLabel* mLblStatus = nullptr;
    QLabel* mLblValue;
    QLabel* mLblOpenBeam;
    QLabel* mLblSample;
    // The files the open-beam and the sample frames were loaded from, while the lists hold
    // them.
    loadedfile::Label* mOpenBeamFile = nullptr;
    loadedfile::Label* mSampleFile = nullptr;
    DlgLoadFiles* mLoadDialog = nullptr;

private:
    // Drops the name of a list that a scan or a flat open beam has replaced since its load.
    void forgetReplacedFiles();
    unsigned mOpenBeamFileGeneration = 0;
    unsigned mSampleFileGeneration = 0;
    // What the status line said about the last load's failures (replaced by the next load).
    QString mLoadFailure;
    void setFrameRange(int minimum, int maximum, int value);
    zv::Region mRegion{-1, 0, 0, 0};
    bool mHasRegion = false;
    QList<QRect> mLastRects;
    bool mThresholdsInKev = false;
};

} // namespace ThlScan
} // namespace PluginAssaykit
