/*
 * Controls which range of pixel values a frame is shown with, by hand or by an automatic rule.
 * onFrameChanged takes a reference to the new frame, sets the limits from it and lets setAutoRange
 * choose the shown range, which mRangeMgr passes on to the edits, sliders and frame view. Touching
 * a limit by hand switches the automatic range off. onAcqDataChanged may come from another thread:
 * it stores the data under mLock and leaves the widgets to onAcqDataUpdate on the GUI thread. The
 * advanced panel handles normalization and gamma.
 */
#include "pnlimageprops.h"

#include <QApplication>
#include <QDoubleValidator>
#include <QThread>

#include "devctrlmpx.h"
#include "qmpxframe.h"
#include "qrangemgr.h"
#include "ui_pnlimageprops.h"
#include "ui_pnlimagepropsadv.h"
#include "zv/IDataMgr.h"
#include "zv/IDev.h"

#if __has_include("devctrltpx3.h")
#include "devctrltpx3.h"
#include "qtutils.h"
#define DEVHELM_TPX3_CTRL 1
#endif

// Stands outside the namespace because Q_INIT_RESOURCE cannot be used inside one.
static void initPanelsQrc() { Q_INIT_RESOURCE(panels); }

namespace PluginDevhelm {

void initPanelResources()
{
    // The static's initializer runs once, however many panels call this.
    static const bool done = (initPanelsQrc(), true);
    (void)done;
}

namespace {
constexpr int kSmartCount = 1000;
} // namespace

PnlImageProps::PnlImageProps(QWidget* parent, QMpxFrame* frame, DevCtrlMpx* ctrl)
    : QWidget(parent), ui(new Ui_PnlImageProps), mCtrl(ctrl)
{
    ui->setupUi(this);
    ui->wTimeWindows->hide();
    mRangeMgr = new QRangeMgr(nullptr, ui->edMin, ui->edMax, ui->slMin, ui->slMax, frame);
    const double maxRange = ctrl ? ctrl->frameMaxRange() : 1.0;
    const double minRange = ctrl ? ctrl->frameMinRange() : 0.0;
    mRangeMgr->setLimits(0, maxRange);
    mRangeMgr->setMinMax(minRange, maxRange, false);
    ui->edTime->setValidator(new QDoubleValidator(0, 1e30, 5, ui->edTime));
#ifdef DEVHELM_TPX3_CTRL
    // Null for any other controller, which turns the time window slots into no-ops.
    mCtrlTpx3 = dynamic_cast<DevCtrlTpx3*>(ctrl);
#endif
    connect(ui->edMin, &QFocusLineEdit::focused, this, &PnlImageProps::onMinFocused);
    connect(ui->edMax, &QFocusLineEdit::focused, this, &PnlImageProps::onMaxFocused);
    connect(this, &PnlImageProps::sigAcqDataUpdate, this, &PnlImageProps::onAcqDataUpdate);
    connect(mRangeMgr, &QRangeMgr::rangeChanged, this, &PnlImageProps::rangeChanged);
}

PnlImageProps::~PnlImageProps()
{
    // Goes before the form, since it works on the form's widgets; it was created without a parent,
    // so nothing else deletes it.
    delete mRangeMgr;
    delete ui;
    mLock.lock(ZV_TIMEOUT_INFINITE);
    if (mData)
        mData->decRefCount();
    mData = nullptr;
    mLock.unlock();
    if (mFrame)
        mFrame->decRefCount();
}

void PnlImageProps::onFrameChanged(zv::IMpxFrame* frame, zv::Region* region)
{
    // The new reference is taken before the old one is dropped, so passing the same frame again
    // cannot destroy it in between.
    if (frame)
        frame->incRefCount();
    if (mFrame)
        mFrame->decRefCount();
    mFrame = frame;
    // The region is kept as a bare pointer without a reference and is used again when the
    // automatic mode changes, so it must stay valid until the next call.
    mRegion = region;
    if (!frame)
        return;
    // The limits must be set before setAutoRange, whose mode 0 reads them back when there is no
    // region.
    mRangeMgr->setLimits(frame->min(nullptr), frame->max(nullptr));
    setAutoRange(frame, region);
}

void PnlImageProps::setAutoRange(zv::IMpxFrame* frame, zv::Region* region)
{
    if (!ui->chbAutoRange->isChecked() || !frame)
        return;
    double low = 0;
    double high = 1;
    const int mode = ui->cmAutorange->currentIndex();
    switch (mode) {
    case 0:
        if (region) {
            low = frame->min(region);
            high = frame->max(region);
        } else {
            // The limits already hold the minimum and maximum of the whole frame, which saves a
            // second pass over the pixels.
            low = mRangeMgr->lowLimit;
            high = mRangeMgr->highLimit;
        }
        break;
    case 1:
    case 2: {
        const double n = frame->minNonZero(region);
        const double x = frame->max(region);
        const double m = frame->min(region);
        // Puts the lower end 1/256 of the span below the smallest non-zero value, or 20/256 in
        // mode 2. With values from 10 to 266 that gives 9 or -10; the -10 becomes 0 if the frame
        // has no negative pixels.
        const double t = n + (x - n) * (-1.0 / 256.0) * (mode == 2 ? 20 : 1);
        low = (m >= 0 && t < 0) ? 0 : t;
        high = x;
        break;
    }
    case 3:
    case 4:
    case 5:
    case 6: {
        // Lower and upper fractions for modes 3 to 6; mode 5, for example, uses row 2 and cuts 1 %
        // at each end.
        static const double fractions[4][2] = {{0.001, 0.999}, {0.005, 0.995}, {0.01, 0.99}, {0.05, 0.95}};
        low = frame->fractile(fractions[mode - 3][0], 256, region);
        high = frame->fractile(fractions[mode - 3][1], 256, region);
        break;
    }
    case 7:
        // If the frame type is not handled or its data pointer is null, low and high keep their
        // starting values 0 and 1.
        calculateSmartRange(frame, 0.01, 0.99, kSmartCount, region, &low, &high);
        break;
    default:
        // Also reached with no mode selected (-1); the shown range stays as it is.
        return;
    }
    mRangeMgr->setMinMax(low, high, false);
}

void PnlImageProps::calculateSmartRange(zv::IMpxFrame* frame, double lowFraction, double highFraction, int count,
                                        zv::Region* region, double* low, double* high)
{
    if (!frame || count < 1)
        return;
    // A member buffer, so its storage can be reused from frame to frame. It holds 100 values more
    // than count, 1100 for the smart mode.
    mSamples.resize(static_cast<size_t>(count) + 100);
    const int w = static_cast<int>(frame->width());
    const int h = static_cast<int>(frame->height());
    double* s = mSamples.data();
    switch (frame->frameType()) {
    case ZV_FRAMETYPE_I16:
        if (const int16_t* d = frame->dataI16(0))
            calculateSmartRangeT(d, s, w, h, lowFraction, highFraction, count, region, low, high);
        break;
    case ZV_FRAMETYPE_U32:
        if (const uint32_t* d = frame->dataU32(0))
            calculateSmartRangeT(d, s, w, h, lowFraction, highFraction, count, region, low, high);
        break;
    case ZV_FRAMETYPE_U64:
        if (const uint64_t* d = frame->dataU64(0))
            calculateSmartRangeT(d, s, w, h, lowFraction, highFraction, count, region, low, high);
        break;
    case ZV_FRAMETYPE_DOUBLE:
        if (const double* d = frame->dataDouble(0))
            calculateSmartRangeT(d, s, w, h, lowFraction, highFraction, count, region, low, high);
        break;
    default:
        break;
    }
}

void PnlImageProps::onAcqDataChanged(zv::IData* data)
{
    zv::IDev* dev = mCtrl ? mCtrl->dev() : nullptr;
    if (!dev || dev->deviceType() != ZV_DEVTYPE_TPX3)
        return;
    // Guards mData and its reference count against the destructor and against calls from other
    // threads.
    mLock.lock(ZV_TIMEOUT_INFINITE);
    if (data)
        data->incRefCount();
    if (mData)
        mData->decRefCount();
    mData = data;
    if (data) {
        const int format = data->dataFormat();
        mTimeWindow = format == ZV_DATAFORMAT_TPX3_PIXELS || format == ZV_DATAFORMAT_TPX3_CLUSTERS;
    }
    mLock.unlock();
    // Null only releases the held data; the time window controls stay as they are.
    if (!data)
        return;
    // Widgets may be touched only on the GUI thread. From another thread the signal is queued to
    // this object's thread.
    if (QThread::currentThread() != qApp->thread())
        emit sigAcqDataUpdate();
    else
        onAcqDataUpdate();
}

void PnlImageProps::onAcqDataUpdate()
{
    if (mTimeWindow)
        ui->wTimeWindows->show();
    else if (ui->wTimeWindows->isVisible())
        ui->wTimeWindows->hide();
}

void PnlImageProps::setRange(double minimum, double maximum) { mRangeMgr->setMinMax(minimum, maximum, false); }

void PnlImageProps::setWindowAll(bool checked) { ui->chbAll->setChecked(checked); }

// Sets the limits within which the range can be chosen, despite the name; the shown range itself
// is set by setRange.
void PnlImageProps::setMinMax(double minimum, double maximum) { mRangeMgr->setLimits(minimum, maximum); }

double PnlImageProps::min() const { return mRangeMgr->minValue; }
double PnlImageProps::max() const { return mRangeMgr->maxValue; }

void PnlImageProps::enableGui(bool enable, bool second) { ui->edTime->setEnabled(enable || second); }

void PnlImageProps::onExit()
{
    if (mCtrl)
        mCtrl->setFrameRange(min(), max());
}

void PnlImageProps::showTimeWindowPanel(bool show, bool force)
{
    if (show)
        ui->wTimeWindows->show();
    else if (ui->wTimeWindows->isVisible() || force)
        ui->wTimeWindows->hide();
}

QComboBox* PnlImageProps::autoRangeCombo() { return ui->cmAutorange; }
QCheckBox* PnlImageProps::autoRangeCheckBox() { return ui->chbAutoRange; }

void PnlImageProps::autoRangeOff()
{
    // Unchecking runs setAutoRange through the toggled slot, but that returns at once as the box
    // is now off, so the range the user is editing stays.
    if (ui->chbAutoRange->isChecked())
        ui->chbAutoRange->setChecked(false);
}

void PnlImageProps::onMinFocused(bool) { autoRangeOff(); }
void PnlImageProps::onMaxFocused(bool) { autoRangeOff(); }
// sliderMoved comes only from dragging, so sliders moved by the program do not switch the
// automatic range off.
void PnlImageProps::on_slMin_sliderMoved(int) { autoRangeOff(); }
void PnlImageProps::on_slMax_sliderMoved(int) { autoRangeOff(); }

void PnlImageProps::on_cmAutorange_currentIndexChanged(int)
{
    if (mFrame)
        setAutoRange(mFrame, mRegion);
}

void PnlImageProps::on_chbAutoRange_toggled(bool)
{
    if (mFrame)
        setAutoRange(mFrame, mRegion);
}

void PnlImageProps::on_edTime_editingFinished()
{
#ifdef DEVHELM_TPX3_CTRL
    if (mCtrlTpx3)
        mCtrlTpx3->setFadeWindowSize(decimalValue(ui->edTime->text()));
#endif
}

void PnlImageProps::on_chbAll_toggled(bool checked)
{
#ifdef DEVHELM_TPX3_CTRL
    if (mCtrlTpx3)
        mCtrlTpx3->setFrameType(checked ? 0 : 1);
#else
    (void)checked;
#endif
}

// ---------------------------------------------------------------------------------------

PnlImagePropsAdv::PnlImagePropsAdv(QWidget* parent, QMpxFrame* frame, DevCtrlMpx* ctrl)
    : QWidget(parent), ui(new Ui_PnlImagePropsAdv), mCtrl(ctrl), mFrame(frame)
{
    ui->setupUi(this);
    // setChecked does not emit clicked, so the controller is not asked to normalize again.
    if (ctrl && ctrl->isNormalizedByTime())
        ui->chbNormalize->setChecked(true);
}

PnlImagePropsAdv::~PnlImagePropsAdv() { delete ui; }

void PnlImagePropsAdv::on_chbNormalize_clicked()
{
    if (mCtrl)
        mCtrl->normalizeByTime(ui->chbNormalize->isChecked());
}

void PnlImagePropsAdv::on_slGamma_valueChanged(int value)
{
    // Slider position 19 is gamma 0; position 0 gives -19 and position 25 gives 6.
    const int g = value - 19;
    ui->lGamma->setText(QString::number(g));
    if (mFrame && mFrame->image) {
        mFrame->image->gamma = g;
        mFrame->image->redraw();
    }
}

} // namespace PluginDevhelm
