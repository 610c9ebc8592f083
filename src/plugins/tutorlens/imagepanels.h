// The side panels of the frame on display: image properties (the display range, typed,
// following the sliders through fractiles of each new frame, or fixed from 0 in tracking
// mode), image information (cursor, statistics of the region, track counts) and the
// histogram of the region between the display limits. GUI thread only.
#pragma once

#include <QWidget>

#include <QString>

#include "refdata.h"
#include "zv/IMpxFrame.h"

class QMpxFrame;
class QLabelWithIcon;
class QFocusLineEdit;
class QSlider;
class QTableWidget;
class QTabWidget;
class QPlot;

namespace PluginTutorlens {

class DevCtrlMpx;

enum AutoRangeMode : int32_t { AutoRangeImaging = 0, AutoRangeTracking = 1 };

// The dark-red header look of every education panel.
void styleHeader(QLabelWithIcon* header);

class PnlImageProps : public QWidget
{
    Q_OBJECT
public:
    PnlImageProps(QWidget* parent, QMpxFrame* frameView, DevCtrlMpx* controller);
    ~PnlImageProps() override;

    virtual void setAutoRange(zv::IMpxFrame* frame, zv::Region* region, int minPosition, int maxPosition);
    void onFrameChanged(zv::IMpxFrame* frame, zv::Region* region);
    void setMode(AutoRangeMode mode);
    QString doubleToStringNice(double value);
    void setTextFieldBg(bool set);
    void loadSettings();
    void saveSettings() {}
    void onExit() {}
    double minRange() const { return mMin; }
    double maxRange() const { return mMax; }
    bool isSliderDriven() const { return mSliderDriven; }

    QLabelWithIcon* lImageProperties = nullptr;
    QFocusLineEdit* edMin = nullptr;
    QFocusLineEdit* edMax = nullptr;
    QSlider* slMin = nullptr;
    QSlider* slMax = nullptr;

signals:
    void sigRangeChanged(double minRange, double maxRange);

public slots:
    void onMinFocused(bool hasFocus);
    void onMaxFocused(bool hasFocus);
    void on_slMax_sliderMoved(int position);
    void on_slMin_sliderMoved(int position);
    void onMinEditChanged(QString text);
    void onMaxEditChanged(QString text);

private:
    void applyRange();

    DevCtrlMpx* mCtrl = nullptr;
    QMpxFrame* mFrameView = nullptr;
    AutoRangeMode mMode = AutoRangeImaging;
    zv::RefData<zv::IMpxFrame> mFrame;
    // The controller's region, copied (a null pointer means the whole frame).
    zv::Region mRegion{0, 0, 0, 0};
    zv::Region* mRegionPtr = nullptr;
    bool mSliderDriven = false;
    double mMin = 0.0;
    double mMax = 1.0;
    double mTrackingSliderMax = 1000.0;
    double mTrackingMax = 1000.0;
    int mSavedMinPos = 0;
    int mSavedMaxPos = 1000;
    double mSavedMin = 0.0;
    double mSavedMax = 1000.0;
    bool mSavedSliderDriven = false;
};

class PnlImageInfo : public QWidget
{
    Q_OBJECT
public:
    PnlImageInfo(QWidget* parent, DevCtrlMpx* controller);

    void updateStatistics(zv::IMpxFrame* frame, zv::Region* region);
    void updateCoordinates(int x, int y, double value);
    void onMpxFrameMouseLeave();
    void onModeChange(int mode);
    QTableWidget* imageInfo() { return tbImageInfo; }

    QLabelWithIcon* lImgInfo = nullptr;
    QTabWidget* tabWidget = nullptr;
    QTableWidget* tbImageInfo = nullptr;
    QTableWidget* tbCounts = nullptr;

private:
    DevCtrlMpx* mCtrl = nullptr;
    unsigned int mCounts[5] = {0, 0, 0, 0, 0};
};

class PnlHistogram : public QWidget
{
    Q_OBJECT
public:
    explicit PnlHistogram(QWidget* parent);

    void updateHistogram(zv::IMpxFrame* frame, double min, double max, zv::Region* region);
    QPlot* plot() { return plotHistogram; }

    QLabelWithIcon* lHistogram = nullptr;
    QPlot* plotHistogram = nullptr;
};

} // namespace PluginTutorlens
