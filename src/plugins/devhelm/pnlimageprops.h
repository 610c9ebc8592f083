// The "Image Properties" panel (displayed value range, eight auto-range modes, the Timepix3
// time-window row) and the "Advanced Image Properties" panel (gamma, normalise by time).
#pragma once

#include <QWidget>

#include <algorithm>
#include <cmath>
#include <vector>

#include "threads.h"
#include "zv/IData.h"
#include "zv/IMpxFrame.h"

class QComboBox;
class QCheckBox;
class QMpxFrame;
class QRangeMgr;
class Ui_PnlImageProps;
class Ui_PnlImagePropsAdv;

namespace PluginDevhelm {

class DevCtrlMpx;
class DevCtrlTpx3;

// The smart range of one element type: a strided sample of at most count non-zero pixels of
// the frame (or of the region, clipped to the frame), sorted; low and high are the samples at
// the two fractions. No sample gives 0 and 1, one sample 0 and that value. NaN is not sampled.
// samples must hold count values.
template <typename T>
void calculateSmartRangeT(const T* data, double* samples, int width, int height, double lowFraction,
                          double highFraction, int count, const zv::Region* region, double* low, double* high)
{
    int k = 0;
    auto take = [&](const T& raw) {
        const double v = static_cast<double>(raw);
        if (v != 0 && !std::isnan(v))
            samples[k++] = v;
    };
    if (!region) {
        const long long n = static_cast<long long>(width) * height;
        if (n < 1 || count < 1) {
            *low = 0;
            *high = 1;
            return;
        }
        const long long step = n < count ? 1 : static_cast<long long>(std::ceil(double(n) / count));
        for (long long i = 0; i < n && k < count; i += step)
            take(data[i]);
    } else {
        // The part of the region inside the frame.
        const int x0 = std::max(0, region->x), y0 = std::max(0, region->y);
        const int x1 = std::min(width, region->x + std::max(0, region->w));
        const int y1 = std::min(height, region->y + std::max(0, region->h));
        const long long area = static_cast<long long>(region->w) * region->h;
        if (region->h < 1 || x1 <= x0 || y1 <= y0 || count < 1) {
            *low = 0;
            *high = 1;
            return;
        }
        const long long step = area < count ? 1 : std::max<long long>(1, area / count);
        for (int y = y0; y < y1 && k < count; ++y)
            for (long long x = x0; x < x1 && k < count; x += step)
                take(data[static_cast<long long>(y) * width + x]);
    }
    if (k == 0) {
        *low = 0;
        *high = 1;
    } else if (k == 1) {
        *low = 0;
        *high = samples[0];
    } else {
        std::sort(samples, samples + k);
        *low = samples[static_cast<int>(lowFraction * (k - 1))];
        *high = samples[static_cast<int>(highFraction * (k - 1))];
    }
}

class PnlImageProps : public QWidget
{
    Q_OBJECT
public:
    PnlImageProps(QWidget* parent, QMpxFrame* frame, DevCtrlMpx* ctrl);
    ~PnlImageProps() override;

    // With "Auto range:" checked: the range of the chosen mode for the frame and region.
    virtual void setAutoRange(zv::IMpxFrame* frame, zv::Region* region);

    // GUI thread: the shown frame (null allowed) and its region (null: the whole frame).
    void onFrameChanged(zv::IMpxFrame* frame, zv::Region* region);
    // The smart range of frames of 16-bit signed, 32- and 64-bit unsigned and double pixels;
    // other types leave low and high as they are.
    void calculateSmartRange(zv::IMpxFrame* frame, double lowFraction, double highFraction, int count,
                             zv::Region* region, double* low, double* high);
    // Any thread: new acquisition data (null when cleared); decides the time-window row.
    void onAcqDataChanged(zv::IData* data);
    void setRange(double minimum, double maximum);
    void setWindowAll(bool checked);
    // The values the sliders span; moves nothing.
    void setMinMax(double minimum, double maximum);
    double min() const;
    double max() const;
    void enableGui(bool enable, bool second);
    void onExit();
    void showTimeWindowPanel(bool show, bool force);
    QComboBox* autoRangeCombo();
    QCheckBox* autoRangeCheckBox();
    bool timeWindowFlag() const { return mTimeWindow; }
    Ui_PnlImageProps* form() const { return ui; }

signals:
    void rangeChanged(double minimum, double maximum);
    void sigAcqDataUpdate();

public slots:
    void onAcqDataUpdate();
    void onMinFocused(bool hasFocus);
    void onMaxFocused(bool hasFocus);
    void on_cmAutorange_currentIndexChanged(int index);
    void on_chbAutoRange_toggled(bool checked);
    void on_edTime_editingFinished();
    void on_chbAll_toggled(bool checked);
    void on_slMin_sliderMoved(int position);
    void on_slMax_sliderMoved(int position);

private:
    void autoRangeOff();

    Ui_PnlImageProps* ui;
    DevCtrlMpx* mCtrl;
    DevCtrlTpx3* mCtrlTpx3 = nullptr;
    QRangeMgr* mRangeMgr;
    zv::IMpxFrame* mFrame = nullptr;
    zv::Region* mRegion = nullptr;
    zv::IData* mData = nullptr;
    ThreadSyncObject mLock;
    std::vector<double> mSamples;
    bool mTimeWindow = false;
};

class PnlImagePropsAdv : public QWidget
{
    Q_OBJECT
public:
    PnlImagePropsAdv(QWidget* parent, QMpxFrame* frame, DevCtrlMpx* ctrl);
    ~PnlImagePropsAdv() override;
    Ui_PnlImagePropsAdv* form() const { return ui; }

public slots:
    void on_chbNormalize_clicked();
    void on_slGamma_valueChanged(int value);

private:
    Ui_PnlImagePropsAdv* ui;
    DevCtrlMpx* mCtrl;
    QMpxFrame* mFrame;
};

// Makes the side panels' pictures available (once).
void initPanelResources();

} // namespace PluginDevhelm
