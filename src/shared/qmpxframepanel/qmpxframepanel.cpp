/*
 * Shows a matrix image in a QMpxFrame under a tool bar and works out the value range its colors
 * span. A range comes from the two limit edits or from an auto range mode, which looks at the last
 * selection, else the zoom rect, else the whole matrix. setAutoRange chooses the calculation,
 * setMinMax puts the result into the edits, and handRange announces it and passes it to the frame.
 * Between beginIntake and endIntake, handRange only stores the range in the image and color bar,
 * and endIntake decides what still has to be applied or redrawn.
 */
#include "qmpxframepanel.h"
#include "savefile.h"
#include "qtutils.h"

#include <QBoxLayout>
#include <QDebug>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QTextStream>
#include <QToolBar>

#include <algorithm>
#include <sstream>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The icon bundle registers itself when its object file is loaded; this reference makes the
// linker keep that object file in every program or plug-in that links the panel.
extern int qInitResources_qmpxframepanel();
[[gnu::used]] static int (*const kKeepIconBundle)() = &qInitResources_qmpxframepanel;

namespace {

// Size of the buffer that the constructor allocates for calculateSmartRange. It must stay at least
// kSmartSampleCount, since that count is the only limit the sampling loops check before they
// write.
constexpr int kSmartSampleRoom = 2000;
constexpr int kSmartSampleCount = 1000;
// A target, not a cap: the sampling step is rounded down, so a whole matrix can give somewhat more
// values than this.
constexpr int kFractileSamples = 4000;

// Checks the matrix, not the pointer to the image, which must not be null. Callers rely on it
// before they index data or work with the last row and column.
bool holdsMatrix(const QMpxImage* image)
{
    return image->data && image->dataWidth > 0 && image->dataHeight > 0;
}

QIcon panelIcon(const char* name)
{
    return QIcon(QStringLiteral(":/qmpxframepanel/") + QLatin1String(name));
}

} // namespace

// The number stored in the action is what the menu handlers read back, as a color map or as an
// auto range mode. The menu owns the action; a null group leaves it outside any exclusive choice.
QAction* createAction(const QIcon& icon, QString text, QMenu* menu, QActionGroup* group, int data)
{
    QAction* action = menu->addAction(icon, text);
    action->setCheckable(true);
    if (group)
        group->addAction(action);
    action->setData(QVariant(data));
    return action;
}

QAction* createActionNoIcon(QString text, QMenu* menu, QActionGroup* group, int data)
{
    QAction* action = menu->addAction(text);
    action->setCheckable(true);
    if (group)
        group->addAction(action);
    action->setData(QVariant(data));
    return action;
}

QMpxFramePanel::QMpxFramePanel(QWidget* parent)
    : QWidget(parent)
{
    mFractileRect = QRect();
    mZoomRect = QRect();
    // Creates mFrame and the edits, which nearly all the other methods use without a null check.
    setupGui();
    mSmartSamples = new double[kSmartSampleRoom]();
}

QMpxFramePanel::~QMpxFramePanel()
{
    delete[] mSmartSamples;
}

void QMpxFramePanel::setupGui()
{
    // Created without a parent; it becomes a child of the panel when the box holding it is added
    // to the grid installed on this widget.
    mFrame = new QMpxFrame(nullptr);
    mFrame->xAxis.hide();
    mFrame->yAxis.hide();
    if (mFrame->barSpacer)
        mFrame->barSpacer->setMinimumHeight(mFrame->colorBar.isHidden() ? 0 : 5);

    QWidget* toolbar = createToolbar();
    auto* box = new QVBoxLayout();
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    box->addWidget(toolbar, 0);
    box->addWidget(mFrame, 1);
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->addLayout(box, 0, 0, 1, 7);

    // Connected only now because createToolbar creates the edits, and their starting texts "0" and
    // "1" must not be taken as a typed range.
    connect(mMinEdit, &QLineEdit::textChanged, this, &QMpxFramePanel::onMinEditChanged);
    connect(mMaxEdit, &QLineEdit::textChanged, this, &QMpxFramePanel::onMaxEditChanged);
    connect(mFrame, &QMpxFrame::zoomRectChanged, this, &QMpxFramePanel::onFrameZoomRectChanged);
    connect(mFrame, &QMpxFrame::selectionRectsChanged, this, &QMpxFramePanel::onFrameSelectionRectsChanged);
}

QWidget* QMpxFramePanel::createToolbar()
{
    auto* bar = new QToolBar(this);
    bar->setIconSize(QSize(16, 16));

    mAcSave = bar->addAction(panelIcon("save"), "Save...");
    connect(mAcSave, &QAction::triggered, this, &QMpxFramePanel::onAcSaveTriggered);
    mAcGrid = bar->addAction(panelIcon("grid"), "Show Grid");
    mAcGrid->setCheckable(true);
    connect(mAcGrid, &QAction::triggered, this, &QMpxFramePanel::onAcGridTriggered);
    mAcRotate = bar->addAction(panelIcon("rotdata"), "Rotate clockwise");
    connect(mAcRotate, &QAction::triggered, this, &QMpxFramePanel::onAcRotateTriggered);

    auto* cmMenu = new QMenu(this);
    auto* cmGroup = new QActionGroup(this);
    cmGroup->setExclusive(true);
    // The last argument is cast straight to ColorMap::DefaultColorMap in onCmMenuTriggered, so
    // these numbers have to follow that enum's values.
    createAction(panelIcon("cm_gray"), "Gray", cmMenu, cmGroup, 0)->setChecked(true);
    createAction(panelIcon("cm_jet"), "Jet", cmMenu, cmGroup, 1);
    createAction(panelIcon("cm_jet"), "Jet White", cmMenu, cmGroup, 2);
    createAction(panelIcon("cm_hot"), "Hot", cmMenu, cmGroup, 3);
    createAction(panelIcon("cm_cool"), "Cool", cmMenu, cmGroup, 4);
    createAction(panelIcon("cm_hsl"), "HSL", cmMenu, cmGroup, 5);
    createAction(panelIcon("cm_cool"), "Cool Warm", cmMenu, cmGroup, 6);
    createAction(panelIcon("cm_invgray"), "Inverted Gray", cmMenu, cmGroup, 7);
    connect(cmGroup, &QActionGroup::triggered, this, &QMpxFramePanel::onCmMenuTriggered);
    mBtColorMap = new QToolButton(bar);
    mBtColorMap->setIcon(panelIcon("cm_color"));
    mBtColorMap->setMenu(cmMenu);
    mBtColorMap->setPopupMode(QToolButton::InstantPopup);
    bar->addWidget(mBtColorMap);

    mAcUnderWarn = bar->addAction(panelIcon("underwarn"), "Under warning");
    mAcUnderWarn->setCheckable(true);
    connect(mAcUnderWarn, &QAction::triggered, this, &QMpxFramePanel::onAcUnderTriggered);
    mAcOverWarn = bar->addAction(panelIcon("overwarn"), "Over warning");
    mAcOverWarn->setCheckable(true);
    connect(mAcOverWarn, &QAction::triggered, this, &QMpxFramePanel::onAcOverTriggered);
    bar->addSeparator();

    mMinEdit = new QLineEdit("0", bar);
    mMinEdit->setMinimumWidth(70);
    bar->addWidget(mMinEdit);
    bar->addWidget(new QLabel(" - ", bar));
    mMaxEdit = new QLineEdit("1", bar);
    mMaxEdit->setMinimumWidth(70);
    bar->addWidget(mMaxEdit);

    auto* arMenu = new QMenu(this);
    auto* arGroup = new QActionGroup(this);
    arGroup->setExclusive(true);
    // The position of a text is its mode number in setAutoRange. A new mode needs a text here, a
    // higher loop bound below, and a wider check and a branch in setAutoRange.
    static const char* const kModeTexts[] = {"None",
                                             "Min-Max",
                                             "Min-Max Non Zero",
                                             "Min-Max Non Zero Margin",
                                             "0.001 - 0.999 Fractile",
                                             "0.005 - 0.995 Fractile",
                                             "0.01 - 0.99 Fractile",
                                             "0.05 - 0.95 Fractile",
                                             "Smart"};
    for (int mode = 0; mode < 9; ++mode)
        mAutoRangeActions.append(createActionNoIcon(kModeTexts[mode], arMenu, arGroup, mode));
    mAutoRangeActions[0]->setChecked(true);
    arMenu->addSeparator();
    // Left out of arGroup, so toggling it neither unchecks the current mode nor reaches
    // onArMenuTriggered.
    mAcKeepAspectRatio = arMenu->addAction("Keep Aspect Ratio");
    mAcKeepAspectRatio->setCheckable(true);
    connect(mAcKeepAspectRatio, &QAction::triggered, this, &QMpxFramePanel::onKeepAspectRatio);
    connect(arGroup, &QActionGroup::triggered, this, &QMpxFramePanel::onArMenuTriggered);
    mBtAutoRange = new QToolButton(bar);
    mBtAutoRange->setIcon(panelIcon("magnet"));
    mBtAutoRange->setMenu(arMenu);
    mBtAutoRange->setPopupMode(QToolButton::InstantPopup);
    bar->addWidget(mBtAutoRange);
    return bar;
}

QSize QMpxFramePanel::sizeHint() const
{
    return QSize(400, 400);
}

// Cuts a rect down to the pixels that exist: on a 100 x 80 matrix, a 20 x 20 rect at (90, 70)
// becomes 10 x 10. The result is invalid when there is no matrix, the rect is invalid or the two
// do not meet, and callers take that to mean the whole matrix.
QRect QMpxFramePanel::clipToMatrix(const QRect& rect) const
{
    const QMpxImage* img = mFrame->image;
    if (!holdsMatrix(img) || !rect.isValid())
        return QRect();
    // Capping the unsigned sizes keeps them from turning negative as int.
    const QRect whole(0, 0, int(std::min<unsigned>(img->dataWidth, INT32_MAX)),
                      int(std::min<unsigned>(img->dataHeight, INT32_MAX)));
    return rect.intersected(whole);
}

// The last selection wins over the zoom rect. An invalid result stands for the whole matrix.
QRect QMpxFramePanel::rangeRegion() const
{
    const QRect region = mSelectionRects.isEmpty() ? mZoomRect : mSelectionRects.last();
    return region;
}

// Selects and applies a mode from 0 to 8; -1 applies the current one again after the data or
// region has changed. The mode is remembered and checked in the menu even when there is no data
// yet, so a later call with -1 can use it. Mode 0 leaves the range as it is.
void QMpxFramePanel::setAutoRange(int mode)
{
    if (mode < -1 || mode > 8)
        return;
    if (mode == -1)
        mode = mAutoRangeMode;
    mAutoRangeMode = mode;
    // setChecked does not emit triggered, so this does not come back through onArMenuTriggered.
    if (mode >= 0 && mode < mAutoRangeActions.size())
        mAutoRangeActions[mode]->setChecked(true);
    if (!holdsMatrix(mFrame->image) || !mHasData || mode == 0)
        return;

    QRect region = rangeRegion();
    // A region outside the matrix reads only the part inside it; none inside means the whole.
    const bool regionValid = clipToMatrix(region).isValid();
    if (!regionValid)
        region = QRect();

    if (mode == 1) {
        double lo, hi, loNz;
        getMinMaxInRect(region, lo, hi, loNz);
        setMinMax(lo, hi, true);
    } else if (mode == 2 || mode == 3) {
        double lo, hi, loNz;
        getMinMaxInRect(region, lo, hi, loNz);
        const double span = hi - loNz;
        // Puts the lower bound a little under the smallest nonzero value, by 1/256 of the span or
        // by 20/256 with the margin. With loNz 10 and hi 266 the span is 256, giving 9 in mode 2
        // and -10 in mode 3; the latter is raised to 0 if the data has no negative values.
        double lower = loNz - span * (mode == 2 ? 1.0 : 20.0) / 256.0;
        if (lo >= 0 && lower < 0)
            lower = 0;
        setMinMax(lower, hi, true);
    } else if (mode >= 4 && mode <= 7) {
        static const double kFractions[] = {0.001, 0.005, 0.01, 0.05};
        const double p = kFractions[mode - 4];
        // The first call fills and sorts the sample cache for this region, and the second reads
        // the other end from the same samples.
        const double lower = fractile(p, region);
        const double upper = fractile(1 - p, region);
        setMinMax(lower, upper, true);
    } else if (mode == 8) {
        double lower = 0, upper = 1;
        calculateSmartRange(0.01, 0.99, region, &lower, &upper);
        setMinMax(lower, upper, true);
    }
}

// With no usable rect it returns the stored bounds of the whole matrix without a scan. Otherwise
// it reads every pixel of the clipped rect. minNonZero is the lowest value that is not 0, so it
// can be negative; if all values are 0 it equals min.
void QMpxFramePanel::getMinMaxInRect(const QRect& rect, double& min, double& max, double& minNonZero)
{
    const QRect r = clipToMatrix(rect);
    if (!r.isValid()) {
        min = mDataMin;
        max = mDataMax;
        minNonZero = mDataMinNonZero;
        return;
    }
    const QMpxImage* img = mFrame->image;
    const double* values = img->data.get();
    const size_t width = img->dataWidth;
    double lo = 1e300, hi = -1e300, loNz = 1e300;
    bool nonZero = false;
    for (int y = r.top(); y <= r.bottom(); ++y) {
        const double* row = values + size_t(y) * width;
        for (int x = r.left(); x <= r.right(); ++x) {
            // A NaN fails each of the comparisons below, so it never becomes a bound.
            const double v = row[x];
            if (v < lo)
                lo = v;
            if (v > hi)
                hi = v;
            if (v != 0 && v < loNz) {
                loNz = v;
                nonZero = true;
            }
        }
    }
    min = lo;
    max = hi;
    minNonZero = nonZero ? loNz : lo;
}

// Returns the sample at the given rank, sampling again only when the cache is empty or the rect
// differs. The rect is the whole key: after a change of matrix values, mFractileData has to be
// emptied or the old samples answer.
double QMpxFramePanel::fractile(double fraction, const QRect& rect) const
{
    if (mFractileData.isEmpty() || mFractileRect != rect) {
        calculateFractileData(kFractileSamples, rect);
        mFractileRect = rect;
    }
    const qsizetype n = mFractileData.size();
    // No samples are left when the region holds nothing but NaN; the stored data bounds then stand
    // in.
    if (n == 0)
        return fraction < 0.5 ? mDataMin : mDataMax;
    // Rounds to the nearest index: 4096 samples and fraction 0.001 give 4.596, so index 4. A
    // fraction of 1 would give n itself, which the clamp brings back to the last sample.
    qsizetype index = qsizetype(int(double(n) * fraction + 0.5));
    index = std::clamp<qsizetype>(index, 0, n - 1);
    return mFractileData[index];
}

void QMpxFramePanel::calculateFractileData(int count, const QRect& rect) const
{
    mFractileData.clear();
    mFractileData.reserve(count);
    const QMpxImage* img = mFrame->image;
    if (!holdsMatrix(img))
        return;
    const double* values = img->data.get();
    const size_t width = img->dataWidth;
    // NaN samples are left out: they have no place in the order (sorting them is undefined)
    // and would otherwise become a range bound.
    const QRect r = clipToMatrix(rect);
    if (!r.isValid()) {
        // Multiplying as double avoids overflow of the 32-bit product of the two sizes. For 512 x
        // 512 the total is 262144, the step 65, and 4033 values are looked at.
        const long long total = (long long)(double(img->dataWidth) * double(img->dataHeight));
        const long long step = std::max(1LL, total / std::max(1, count));
        for (long long i = 0; i < total; i += step)
            if (!std::isnan(values[i]))
                mFractileData.append(values[i]);
    } else {
        const long long area = (long long)r.width() * r.height();
        // The step is used for rows and columns alike: a 200 x 100 region has step 5 and gives 40
        // x 20 = 800 values.
        const int step = int(std::max(1LL, area / std::max(1, count)));
        for (long long y = r.top(); y <= r.bottom(); y += step)
            for (long long x = r.left(); x <= r.right(); x += step)
                if (!std::isnan(values[size_t(y) * width + size_t(x)]))
                    mFractileData.append(values[size_t(y) * width + size_t(x)]);
    }
    // fractile takes an index as a rank, which holds only in sorted data.
    std::sort(mFractileData.begin(), mFractileData.end());
}

// Estimates the range from at most kSmartSampleCount values, leaving out zeros and NaN so that an
// empty background does not pull the bounds down. The outputs stay untouched when there is no
// matrix, so the caller sets them beforehand.
void QMpxFramePanel::calculateSmartRange(double lowFraction, double highFraction, QRect& rect, double* lower,
                                         double* upper) const
{
    const QMpxImage* img = mFrame->image;
    if (!holdsMatrix(img))
        return;
    const double* values = img->data.get();
    const size_t width = img->dataWidth;
    int count = 0;
    const QRect r = clipToMatrix(rect);
    if (!r.isValid()) {
        const size_t n = size_t(img->dataWidth) * img->dataHeight;
        // Rounded up so that the samples reach the end of the matrix before the limit is met:
        // 262144 values give step 263 and at most 997 samples.
        const size_t step = n < size_t(kSmartSampleCount) ? 1 : (n + kSmartSampleCount - 1) / kSmartSampleCount;
        for (size_t i = 0; i < n && count < kSmartSampleCount; i += step)
            if (values[i] != 0 && !std::isnan(values[i]))
                mSmartSamples[count++] = values[i];
    } else {
        const long long area = (long long)r.width() * r.height();
        // Here the step runs along x only and every row is visited: 200 x 100 gives step 20, so 10
        // values in each of 100 rows.
        const int step = area < kSmartSampleCount ? 1 : int(area / kSmartSampleCount);
        for (int y = r.top(); y <= r.bottom() && count < kSmartSampleCount; ++y) {
            const double* row = values + size_t(y) * width;
            for (long long x = r.left(); x <= r.right() && count < kSmartSampleCount; x += step)
                if (row[x] != 0 && !std::isnan(row[x]))
                    mSmartSamples[count++] = row[x];
        }
    }
    // Nothing but zeros or NaN was sampled, so a plain 0 to 1 range is used.
    if (count == 0) {
        *lower = 0;
        *upper = 1;
        return;
    }
    if (count == 1) {
        *lower = 0;
        *upper = mSmartSamples[0];
        return;
    }
    // The ranks are cut to whole numbers: with 1000 samples, 0.01 and 0.99 give indexes 9 and 989,
    // which drops the outliers at both ends.
    std::sort(mSmartSamples, mSmartSamples + count);
    *lower = mSmartSamples[int(lowFraction * (count - 1))];
    *upper = mSmartSamples[int(highFraction * (count - 1))];
}

// Widens the bounds already in out: minimum, maximum, lowest nonzero and highest nonzero value.
// The caller must fill in starting values, with out[2] no higher than 1e300 and out[3] no lower
// than -1e300, because those two numbers replace zeros in the paired scan and would otherwise show
// up as results.
void QMpxFramePanel::matrixStatistics(const double* values, size_t n, double out[4])
{
    size_t i = 0;
#if defined(__SSE2__)
    // Live views hand a matrix many times a second; the scan must cost far less than the
    // frame's own copy and painting. minpd and maxpd return their second operand when the
    // first is NaN, so a NaN value never replaces a bound.
    __m128d lo = _mm_set1_pd(out[0]), hi = _mm_set1_pd(out[1]);
    __m128d loNz = _mm_set1_pd(out[2]), hiNz = _mm_set1_pd(out[3]);
    const __m128d zero = _mm_setzero_pd(), big = _mm_set1_pd(1e300), small = _mm_set1_pd(-1e300);
    for (; i + 2 <= n; i += 2) {
        const __m128d v = _mm_loadu_pd(values + i);
        lo = _mm_min_pd(v, lo);
        hi = _mm_max_pd(v, hi);
        // NaN compares unequal to 0, passes here and is then dropped by minpd and maxpd.
        const __m128d nz = _mm_cmpneq_pd(v, zero);
        // The mask keeps a nonzero value and swaps a zero for a number that cannot win: the pair
        // (0, 7) becomes (1e300, 7) for the minimum.
        loNz = _mm_min_pd(_mm_or_pd(_mm_and_pd(nz, v), _mm_andnot_pd(nz, big)), loNz);
        hiNz = _mm_max_pd(_mm_or_pd(_mm_and_pd(nz, v), _mm_andnot_pd(nz, small)), hiNz);
    }
    double l[2], h[2], ln[2], hn[2];
    _mm_storeu_pd(l, lo);
    _mm_storeu_pd(h, hi);
    _mm_storeu_pd(ln, loNz);
    _mm_storeu_pd(hn, hiNz);
    // Each register holds two separate running bounds, which are merged into one here.
    for (int k = 0; k < 2; ++k) {
        out[0] = l[k] < out[0] ? l[k] : out[0];
        out[1] = h[k] > out[1] ? h[k] : out[1];
        out[2] = ln[k] < out[2] ? ln[k] : out[2];
        out[3] = hn[k] > out[3] ? hn[k] : out[3];
    }
#endif
    // Takes the odd last value after the paired loop, or all the values where SSE2 is not
    // available.
    for (; i < n; ++i) {
        const double v = values[i];
        out[0] = v < out[0] ? v : out[0];
        out[1] = v > out[1] ? v : out[1];
        const bool nz = v != 0;
        out[2] = (nz && v < out[2]) ? v : out[2];
        out[3] = (nz && v > out[3]) ? v : out[3];
    }
}

// Five significant digits for display: 1234.567 becomes 1234.6 and 1234567 becomes 1.2346e+06. The
// exact limits stay in mMin and mMax.
std::string QMpxFramePanel::doubleToStringNice(double value)
{
    std::ostringstream out;
    out.precision(5);
    out << value;
    if (!out)
        return std::string();
    return out.str();
}

// Every range goes out through here. Listeners of rangeChanged run before the frame has the new
// values. During an intake the image is not redrawn; the range is only stored and mIntakeApplied
// tells endIntake that this happened.
void QMpxFramePanel::handRange(double min, double max)
{
    emit rangeChanged(min, max);
    if (mInIntake) {
        mFrame->image->minimum = min;
        mFrame->image->maximum = max;
        mFrame->colorBar.minimum = min;
        mFrame->colorBar.maximum = max;
        mFrame->colorBar.update();
        mIntakeApplied = true;
        return;
    }
    mFrame->setRange(min, max);
}

void QMpxFramePanel::beginIntake()
{
    mInIntake = true;
    mIntakeApplied = false;
}

// Closes what beginIntake opened. If no range was handed over in between, the current auto range
// mode is applied now; otherwise the stored range is already in place, and a redraw follows only
// when the caller asks for it.
void QMpxFramePanel::endIntake(bool repaintsLate)
{
    // Cleared first, so that a range found by setAutoRange below goes to the frame through
    // setRange instead of just being stored.
    mInIntake = false;
    if (!mIntakeApplied)
        setAutoRange(-1);
    else if (repaintsLate)
        mFrame->image->redraw();
    mIntakeApplied = false;
}

void QMpxFramePanel::setMinMax(double min, double max, bool emitSignal)
{
    mMin = min;
    mMax = max;
    // An edit with the focus keeps its text, so a new range does not overwrite what the user is
    // typing. Signals are blocked because the shown text is rounded: 1234.567 would come back
    // through textChanged as a typed 1234.6.
    if (!mMinEdit->hasFocus()) {
        mMinEdit->blockSignals(true);
        mMinEdit->setText(QString::fromStdString(doubleToStringNice(min)));
        mMinEdit->blockSignals(false);
    }
    if (!mMaxEdit->hasFocus()) {
        mMaxEdit->blockSignals(true);
        mMaxEdit->setText(QString::fromStdString(doubleToStringNice(max)));
        mMaxEdit->blockSignals(false);
    }
    if (emitSignal)
        handRange(mMin, mMax);
}

void QMpxFramePanel::keepAspectRatio(bool keep)
{
    mAcKeepAspectRatio->setChecked(keep);
    mFrame->keepAspectRatio(keep);
}

// Hands over the current limits again. The range must not be empty or reversed, so limits 5 and 3
// are sent as 3 to 4, while mMin and mMax keep their values.
void QMpxFramePanel::updateRange()
{
    if (mMin >= mMax)
        handRange(mMax, mMax + 1);
    else
        handRange(mMin, mMax);
}

void QMpxFramePanel::onMinEditChanged(const QString& text)
{
    bool ok = false;
    const double value = decimalValue(text, &ok);
    if (!ok)
        return;
    // The typed value is kept even when it cannot be used yet. With a maximum of 10, typing 12
    // hands over 10 to 11; typing 20 as the maximum afterwards gives 12 to 20.
    mMin = value;
    if (value >= mMax)
        handRange(mMax, mMax + 1);
    else
        handRange(value, mMax);
}

// Mirrors onMinEditChanged, but here the typed maximum becomes the lower end when it does not
// exceed the minimum. The auto range mode stays selected, so unless it is 0, the next
// setAutoRange(-1) with data replaces typed limits.
void QMpxFramePanel::onMaxEditChanged(const QString& text)
{
    bool ok = false;
    const double value = decimalValue(text, &ok);
    if (!ok)
        return;
    mMax = value;
    if (value <= mMin)
        handRange(value, value + 1);
    else
        handRange(mMin, value);
}

void QMpxFramePanel::onKeepAspectRatio(bool keep)
{
    mFrame->keepAspectRatio(keep);
}

// The rect is stored even while a selection takes precedence, so it is ready once the selections
// are gone.
void QMpxFramePanel::onFrameZoomRectChanged(QRect zoomRect)
{
    mZoomRect = zoomRect;
    setAutoRange(-1);
}

// While mRangeFromSelection is off, the stored selections stay as they were. An empty list hands
// the choice of region back to the zoom rect.
void QMpxFramePanel::onFrameSelectionRectsChanged(QList<QRect> rects)
{
    if (!mRangeFromSelection)
        return;
    mSelectionRects = rects;
    setAutoRange(-1);
}

void QMpxFramePanel::onCmMenuTriggered(QAction* action)
{
    mFrame->setColorMap(static_cast<ColorMap::DefaultColorMap>(action->data().toInt()));
}

void QMpxFramePanel::onArMenuTriggered(QAction* action)
{
    setAutoRange(action->data().toInt());
}

void QMpxFramePanel::onAcSaveTriggered(bool)
{
    const QString fileName = QFileDialog::getSaveFileName(this, "Save Image", QString(),
                                                          "ASCII Matrix (*.txt);;PNG Image (*.png)");
    if (fileName.isEmpty())
        return;
    QMpxImage* img = mFrame->image;
    QString reason;
    // The ending of the name alone decides the format: "png" saves the image area at one pixel per
    // matrix value, and any other name gets the text matrix, one line per row.
    if (fileName.endsWith("png")) {
        const QByteArray name = fileName.toUtf8();
        if (!mFrame->saveToFile(name.constData(), img->dataWidth, img->dataHeight, QMpxFrame::ImageAreaSize, false,
                                false, false))
            reason = zv::lastSaveError();
    } else {
        QByteArray text;
        QTextStream out(&text, QIODevice::WriteOnly);
        if (holdsMatrix(img)) {
            const double* values = img->data.get();
            for (unsigned y = 0; y < img->dataHeight; ++y) {
                for (unsigned x = 0; x < img->dataWidth; ++x)
                    out << values[size_t(y) * img->dataWidth + x] << ' ';
                out << '\n';
            }
        }
        // The stream buffers its output; without the flush, text could lack the end of the matrix
        // when it is saved.
        out.flush();
        reason = zv::saveFileData(fileName, text);
    }
    // Both branches leave the reason empty on success, so this one test covers them.
    if (!reason.isEmpty()) {
        qDebug() << "Cannot save image:" << fileName << reason;
        QMessageBox::warning(this, "Save Image", zv::saveFailedText(fileName, reason));
    }
}

void QMpxFramePanel::onAcGridTriggered(bool)
{
    mFrame->image->showGrid = mAcGrid->isChecked();
    mFrame->image->redraw();
}

void QMpxFramePanel::onAcUnderTriggered(bool)
{
    mFrame->image->showUnderRange = mAcUnderWarn->isChecked();
    mFrame->image->redraw();
}

void QMpxFramePanel::onAcOverTriggered(bool)
{
    mFrame->image->showOverRange = mAcOverWarn->isChecked();
    mFrame->image->redraw();
}

void QMpxFramePanel::onAcRotateTriggered(bool)
{
    // Steps through 0, 90, 180, 270 and back to 0: 180 is still below 181 and moves on to 270,
    // which then wraps.
    mRotation = mRotation < 181 ? mRotation + 90 : 0;
    mFrame->setRotation(mRotation);
}

void QMpxFramePanel::keyPressEvent(QKeyEvent* event)
{
    if ((event->modifiers() & Qt::ControlModifier) && event->key() == Qt::Key_B) {
        mAspectKeyState = !mAspectKeyState;
        mFrame->keepAspectRatio(mAspectKeyState);
    }
    // Accepts every key that arrives here, not just Ctrl+B, so none of them goes on to the parent
    // widget.
    event->accept();
}
