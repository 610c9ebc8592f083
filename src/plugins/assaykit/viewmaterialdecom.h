// The material-decomposition window of one Medipix2/Timepix device: every object is measured
// (or loaded) at two energy thresholds; a calibration sample of known amounts of two materials
// on a grid gives the basis in which the sample's pixels are turned into two material frames
// and their smoothed form; the user looks at any of the eight frames, selects regions for
// statistics and tool tips, saves per-area statistics, and keeps beam-hardening masks (one
// table row per mask pair) that correct every measured frame, in "<name>.bh.h5" files.
//
// Threads: everything on the GUI thread except the measurement worker, which drives the
// device (thresholds, acquisitions), stores the measured pair and reports through queued
// signals. One job at a time; the destructor and deviceRemoved abort a running job and wait
// (bounded) for its end.
#pragma once

#include <chrono>

#include "jobdevicehold.h"

#include <QList>
#include <QMainWindow>
#include <QRect>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "mdgrid.h"
#include "measbeamhardening.h"
#include "qdevacqpreviewmgr.h"
#include "thlscanmgr.h"

class QDragEnterEvent;
class QDropEvent;
class QFancyProgressBar;
class QLabel;

namespace zv {
class IDev;
class IDevMpx;
class IZarvo;
} // namespace zv

namespace PluginAssaykit {

class Runbook;
class Ui_ViewMaterialDecom;
using ThlScan::FrameRef;

struct RectInfo {
    double median = 0;
    double average = 0;
};

// What the worker measures, copied when the job starts. mode: a mask row (0 or more), -1 the
// calibration sample, -2 the sample.
struct MdJob {
    int mode = -1;
    int count1 = 1, count2 = 1;
    double time1 = 0, time2 = 0;
    double thl1 = 0, thl2 = 0;
    std::string fileName;
};

class ViewMaterialDecom : public QMainWindow
{
    Q_OBJECT
public:
    ViewMaterialDecom(QWidget* parent, zv::IZarvo* zarvo, Runbook* runbook, zv::IDev* device);
    ~ViewMaterialDecom() override;
    // Any thread, before the device goes: a running job ends and nothing calls it afterwards.
    void deviceRemoved();
    // Whether the measurement's worker still runs.
    bool jobsRunning() const;
    // GUI thread: whether a measured or loaded frame or a measured mask is held (the view then
    // outlives its device).
    bool keepsResultsAfterRemoval() const;

    void enableGui(bool running);
    void loadSettings();
    void saveSettings();
    // The grid's side file beside the view's settings store.
    QString gridFilePath() const;
    // Starts the worker; false (a warning shown, the view idle) when it cannot run.
    bool measureFrames(const MdJob& job);
    bool isMeasuring() const;
    // The frame the image choices select, with a new reference, or null.
    FrameRef getFrame() const;
    void showFrame();
    void loadFrameFromFile(const QString& path);
    QString onFrameTooltip(unsigned x, unsigned y, double value) const;
    static QString onFrameTooltipWrapper(unsigned x, unsigned y, intptr_t user, double value);

    // The computations over the held frames.
    double getAverageInFrameRegion(zv::IMpxFrame* frame, QRect& rect, double percent, double* median) const;
    void calculateCalibItems();
    void createMaterialFrames();
    void smoothMaterialFrames();
    static void smoothData(double* source, double* destination, int width, int height, int size);
    // False (a warning shown) when the file cannot be written.
    bool saveRectStatsToFile(const QList<QRect>& rects, const QString& fileName);
    // The masks into "<name>.bh.h5" (see bhFileName); false after a warning.
    bool saveBHFile(const QString& name);
    // Replaces the masks by those of the file; false (masks unchanged) after a warning.
    bool openBHFile(const QString& path);
    // Only an ending ".h5" becomes ".bh.h5" (one appended first when missing).
    static QString bhFileName(QString name);

signals:
    void sigProgress(int value);
    void sigProgressText(QString text);
    void sigBHMeasured(int row);
    void sigCalibMeasured();
    void sigSampleMeasured();
    void sigFinished();
    void sigErrorText(QString text);

public slots:
    void on_btStart_clicked();
    void on_btBrowse_clicked();
    void on_btDefine_clicked();
    void on_btSaveStats_clicked();
    void on_sbSmooth_valueChanged(int value);
    void on_rbCalib_clicked();
    void on_rbSample_clicked();
    void on_rbThl1_clicked();
    void on_rbThl2_clicked();
    void on_rbSelCalib_clicked();
    void on_rbSelSampleRaw_clicked();
    void on_rbSelSampleCorr_clicked();
    void on_rbSelSmoothed_clicked();
    void on_btAdd_clicked();
    void on_btRemove_clicked();
    void on_btMeasureBH_clicked();
    void on_btSave_clicked();
    void on_btOpen_clicked();

    void onBHMeasured(int row);
    void onCalibMeasured();
    void onSampleMeasured();
    void onFinished();
    void onProgress(int value);
    void onProgressText(QString text);
    void onErrorText(QString text);
    void onFrameClicked(unsigned x, unsigned y, unsigned screenX, unsigned screenY, Qt::MouseButton button);
    void onSelectionRectsChanged(QList<QRect> rects);
    void onDroppedFiles(QList<QString> files);
    void onLoadFiles();

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

public:
    Ui_ViewMaterialDecom* ui;
    QDevAcqPreviewMgr previewMgr;
    zv::IZarvo* mZarvo;
    zv::IDevMpx* mDev;
    Grid grid;
    BeamHardeningT<MeasBHMask>* bhThl1 = nullptr;
    BeamHardeningT<MeasBHMask>* bhThl2 = nullptr;
    QList<CalibItem> calibItems;
    QList<RectInfo> rectStats;
    QStringList pendingFiles;
    QFancyProgressBar* progressBar = nullptr;
    QLabel* statusLabel = nullptr;
    FrameRef measuredPair[2];
    FrameRef calibPair[2], samplePair[2], materialPair[2], smoothedPair[2];
    std::atomic<bool> abortRequested{false};
    std::atomic<bool> devGone{false};

private:
    static void threadFunc(void* view);
    void runJob();
    FrameRef measureFrame(int count, double time, const std::string& fileName);
    // The device's threshold of all chips in keV; false when it cannot be read or set.
    bool readThreshold(double* value);
    bool writeThreshold(double value);
    // Corrects the frame with the masks of its threshold (0 or 1); unchanged without masks.
    void applyBeamHardening(zv::IMpxFrame* frame, int threshold);
    // Both measured frames, corrected, into target[0] and target[1]; false without both.
    bool takeMeasuredPair(FrameRef* target);
    // Aborts (asking the device only while deviceExists) until the worker has ended or the
    // limit has passed; whether it has ended.
    bool awaitWorker(std::chrono::steady_clock::duration limit, bool deviceExists);
    int devWidth() const;
    int devHeight() const;
    void setRowMeasured(int row, double thickness, bool editable);

    MdJob mJob;
    // The grid's side file, found through the device when the settings were loaded.
    QString mGridFile;
    mutable std::mutex mEndLock;
    std::condition_variable mEndCond;
    bool mWorkerRunning = false;
    // The running measurement's hold on its device.
    zvwin::JobDeviceHold mJobHold;
};

} // namespace PluginAssaykit
