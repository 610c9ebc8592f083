// The TDI window of one Medipix2/Timepix device: frame and total time, output file and
// encoder options, Start/Abort of TDI scans with the image scrolling in the TDI panel, images
// saved and loaded, the table of beam-hardening masks (add, remove, measure, open, save), the
// corrected image ("Apply BH") and region statistics with signal- and contrast-to-noise ratios
// in the image's tooltip. GUI thread only; the manager's signals from its threads arrive
// queued.
#pragma once

#include <QLabel>
#include <QList>
#include <QMainWindow>
#include <QRect>
#include <QString>
#include <QTimer>

#include <cstdint>

#include "devicejobs.h"
#include "loadedfile.h"

class QCloseEvent;
class QFancyProgressBar;

namespace zv {
class IZarvo;
class IDev;
} // namespace zv

namespace PluginAssaykit {

class Runbook;
class TdiMgr;
class Ui_ViewTdi;

class ViewTdi : public QMainWindow
{
    Q_OBJECT
public:
    struct Stats {
        double sum = 0, min = 0, max = 0;
        uint64_t count = 0;
        double mean = 0, stdDev = 0;
    };

    ViewTdi(QWidget* parent, zv::IZarvo* core, Runbook* runbook, zv::IDev* device);
    ~ViewTdi() override;

    void refreshImage();
    QString onFrameTooltip(unsigned x, unsigned y, double value);
    static QString onFrameTooltipWrapper(unsigned x, unsigned y, intptr_t user, double value);
    // Statistics of the rectangle (x1, y1)-(x2, y2), both corners inclusive, of a W x H matrix;
    // the area counts the whole rectangle, also where it lies outside the matrix.
    static Stats calcStats(const double* values, unsigned width, unsigned height, const QRect& rect);

    // What the file buttons do once a name is chosen.
    bool saveImageTo(const QString& path);
    bool loadImageFrom(const QString& path);
    bool loadFramesFrom(const QString& path);
    void openBHFrom(const QString& path);
    bool saveBHTo(const QString& path);
    // The status bar's current message.
    QString statusText() const;
    // Any thread, before the device goes: the manager's work on it ends.
    void deviceRemoved();
    // Whether the measurement's worker still runs.
    bool jobsRunning() const;
    // GUI thread: whether a measured image or a mask is held (the view then outlives its
    // device).
    bool keepsResultsAfterRemoval() const;

public slots:
    void onNewFrame();
    void onMeasStart();
    void onMeasStop();
    void onError(QString text);
    void onTimer();
    void onSelectionRectsChanged(QList<QRect> rects);

    void on_btMeasure_clicked();
    void on_btSave_clicked();
    void on_btLoad_clicked();
    void on_acLoadFromFrames_triggered();
    void on_chbApplyBH_clicked();
    void on_btBHAdd_clicked();
    void on_btBHRemove_clicked();
    void on_btBHOpen_clicked();
    void on_btBHSave_clicked();
    void on_btBHMeas_clicked();

protected:
    void closeEvent(QCloseEvent* event) override;

public:
    Ui_ViewTdi* ui;
    TdiMgr* mgr;
    QTimer timer;
    QList<QRect> selectionRects;
    QFancyProgressBar* progressBar;
    QLabel* timeLabel;
    QLabel* acqLabel;
    // The image file or frames file loaded, while the panel shows its image.
    loadedfile::Label* fileLabel = nullptr;
    // The scan as the device window shows it.
    devicejobs::Reporter job;
    bool measuring = false;
    bool bhMode = false;
    double startTime = 0;

private:
    void updateProgress();
    void setMaskButtonsEnabled(bool enabled);
    void setMeasIcon(bool stop);
    void rebuildMaskTable();
    // Aborts a running measurement and waits (bounded) for its end.
    void stopAndWait();
};

} // namespace PluginAssaykit
