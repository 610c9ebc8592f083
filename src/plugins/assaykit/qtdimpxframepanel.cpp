/*
 * Keeps the blocks of a scan and copies a window of them into the matrix of the frame's image, one
 * below the other. Appending, scrolling and setVisibleFrameIndex all end in updateVisibleFrames,
 * which fills the matrix, takes its statistics, re-applies the automatic range and then brings the
 * slider into line. The range modes read those statistics or the matrix itself, so they have to
 * run after the copy. The panel owns the blocks and frees them in clear and in the destructor.
 */
#include "qtdimpxframepanel.h"

#include <QActionGroup>
#include <QGridLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QVBoxLayout>

#include <vector>

#include "qmpximage.h"

QTDIMpxFramePanel::QTDIMpxFramePanel(QWidget* parent) : QMpxFramePanel(parent)
{
    mFrame->setRotation(90);
    mFrame->setMirrored(true);

    mSlider = new QScrollBar(Qt::Horizontal, this);
    mSlider->setRange(0, 0);
    mSlider->hide();
    // The slider gets a place in the layout only if the frame panel has a vertical box in cell (0,
    // 0); otherwise it is just a child widget.
    if (auto* grid = qobject_cast<QGridLayout*>(layout()))
        if (QLayoutItem* item = grid->itemAtPosition(0, 0))
            if (auto* box = qobject_cast<QVBoxLayout*>(item->layout()))
                box->addWidget(mSlider, 2);
    connect(mSlider, &QScrollBar::valueChanged, this, &QTDIMpxFramePanel::onSliderChanged);

    // The automatic range of a scan window: seven modes, no aspect entry.
    QMenu* old = mBtAutoRange->menu();
    // Emptied before the new entries are added, because setAutoRange uses the mode as the index
    // into this list.
    mAutoRangeActions.clear();
    mAcKeepAspectRatio = nullptr;
    auto* menu = new QMenu(this);
    auto* group = new QActionGroup(this);
    group->setExclusive(true);
    static const char* const kModeTexts[] = {"None",
                                             "Min-Max",
                                             "Min-Max Non Zero",
                                             "0.001 - 0.999 Fractile",
                                             "0.005 - 0.995 Fractile",
                                             "0.01 - 0.99 Fractile",
                                             "0.05 - 0.95 Fractile"};
    // The position of a text is its mode and is stored as the action's data. Modes 3 to 6 must
    // keep the order of kFractions in setAutoRange.
    for (int mode = 0; mode < 7; ++mode)
        mAutoRangeActions.append(createActionNoIcon(kModeTexts[mode], menu, group, mode));
    mAutoRangeActions[0]->setChecked(true);
    connect(group, &QActionGroup::triggered, this, &QTDIMpxFramePanel::onTdiArMenuTriggered);
    mBtAutoRange->setMenu(menu);
    // Deleted only after the button has its new menu.
    delete old;

    // Zoom and selection re-apply this panel's modes, not the frame panel's.
    disconnect(mFrame, &QMpxFrame::zoomRectChanged, this, &QMpxFramePanel::onFrameZoomRectChanged);
    disconnect(mFrame, &QMpxFrame::selectionRectsChanged, this, &QMpxFramePanel::onFrameSelectionRectsChanged);
    connect(mFrame, &QMpxFrame::zoomRectChanged, this, &QTDIMpxFramePanel::onTdiZoomRectChanged);
    connect(mFrame, &QMpxFrame::selectionRectsChanged, this, &QTDIMpxFramePanel::onTdiSelectionRectsChanged);
}

QTDIMpxFramePanel::~QTDIMpxFramePanel()
{
    for (float* block : mBlocks)
        delete[] block;
    mBlocks.clear();
    mBlockSizes.clear();
}

void QTDIMpxFramePanel::appendBlock(float* block, quint64 count)
{
    // The panel takes over the block and later frees it with delete[], so it must come from new[].
    mBlocks.append(block);
    mBlockSizes.append(count);
}

// With 12 blocks and a window of 5 the last start is 7; with fewer blocks than the window holds it
// is 0.
int QTDIMpxFramePanel::lastFirstVisible() const { return std::max(0, int(mBlocks.size()) - mVisibleCount); }

void QTDIMpxFramePanel::blankWindow()
{
    // A window of 5 blocks, each 256 x 100, becomes a matrix 256 wide and 500 high. Before the
    // first block the size is 0 and the frame is left alone.
    const quint64 rows = quint64(std::max(mVisibleCount, 0)) * mBlockHeight;
    std::vector<float> zeros(size_t(mBlockWidth) * rows, 0.0f);
    if (!zeros.empty())
        mFrame->setData(zeros.data(), mBlockWidth, unsigned(rows));
}

void QTDIMpxFramePanel::updateVisibleFrames()
{
    // The view may append blocks itself: blocks without a recorded size have the current one.
    while (mBlockSizes.size() < mBlocks.size())
        mBlockSizes.append(quint64(mBlockWidth) * mBlockHeight);
    const quint64 blockSize = quint64(mBlockWidth) * mBlockHeight;
    const quint64 windowSize = quint64(std::max(mVisibleCount, 0)) * blockSize;
    QMpxImage* image = mFrame->image;
    // The frame gets a new matrix only when the window does not fit the present one. Otherwise the
    // values are written straight into the image, which is why redraw() is called below.
    if (double(windowSize) > double(image->dataWidth) * double(image->dataHeight) || !image->data)
        blankWindow();
    // Still null when the window has no size; the copy and the statistics are then skipped.
    double* matrix = image->data.get();
    const quint64 matrixSize = quint64(image->dataWidth) * image->dataHeight;
    const int end = std::min(mFirstVisible + mVisibleCount, int(mBlocks.size()));
    for (int i = std::max(mFirstVisible, 0); matrix && i < end; ++i) {
        // Places are counted from the window's start: with mFirstVisible 5, block 7 begins at 2 *
        // blockSize.
        const quint64 at = quint64(i - mFirstVisible) * blockSize;
        // A block of another size contributes what it holds, at most one block's place.
        const quint64 n = std::min({blockSize, mBlockSizes[i], matrixSize > at ? matrixSize - at : 0});
        const float* block = mBlocks[i];
        for (quint64 k = 0; k < n; ++k)
            matrix[at + k] = double(block[k]);
        // Zeroes the rest of a short block's place, or values of the block shown there before
        // would remain.
        for (quint64 k = n; k < blockSize && at + k < matrixSize; ++k)
            matrix[at + k] = 0.0;
    }
    double stats[4] = {1e300, -1e300, 1e300, -1e300};
    if (matrix)
        matrixStatistics(matrix, size_t(std::min(windowSize, matrixSize)), stats);
    mDataMin = stats[0];
    mDataMax = stats[1];
    mDataMinNonZero = stats[2];
    mDataMaxNonZero = stats[3];
    // Reset before setAutoRange(-1), whose fractile modes evaluate the new window.
    mFractileData.clear();
    mFractileRect = QRect();
    setAutoRange(-1);
    mMinEdit->setToolTip(QString::number(mDataMin, 'g', 6));
    mMaxEdit->setToolTip(QString::number(mDataMax, 'g', 6));
    image->redraw();

    // Without the block, a changed value would call onSliderChanged and run this method again from
    // within itself.
    mSlider->blockSignals(true);
    mSlider->setMaximum(lastFirstVisible());
    mSlider->setValue(mFirstVisible);
    mSlider->blockSignals(false);
    mSlider->setVisible(mBlocks.size() > mVisibleCount);
}

void QTDIMpxFramePanel::onSliderChanged(int value) { setVisibleFrameIndex(value); }

void QTDIMpxFramePanel::setVisibleFrameIndex(int index)
{
    // With 12 blocks and a window of 5, index 10 becomes 7 and -3 becomes 0.
    mFirstVisible = std::max(0, std::min(index, lastFirstVisible()));
    updateVisibleFrames();
}

void QTDIMpxFramePanel::clear()
{
    for (float* block : mBlocks)
        delete[] block;
    mBlocks.clear();
    mBlockSizes.clear();
    blankWindow();
}

void QTDIMpxFramePanel::setAutoRange(int mode)
{
    if (mode < -1 || mode > 6)
        return;
    if (mode == -1)
        mode = mAutoRangeMode;
    // The mode is stored and ticked even while there is no picture, so it takes effect when the
    // first block arrives. Mode 0 leaves the range as it stands.
    mAutoRangeMode = mode;
    if (mode >= 0 && mode < mAutoRangeActions.size())
        mAutoRangeActions[mode]->setChecked(true);
    if (mode == 0 || !mFrame->image->data || mFrame->image->dataWidth == 0 || mFrame->image->dataHeight == 0)
        return;
    if (mode == 1) {
        setMinMax(mDataMin, mDataMax, true);
    } else if (mode == 2) {
        setMinMax(mDataMinNonZero, mDataMaxNonZero, true);
    } else {
        static const double kFractions[] = {0.001, 0.005, 0.01, 0.05};
        // Mode 4 gives p = 0.005, hence the range from the 0.005 to the 0.995 fractile.
        const double p = kFractions[mode - 3];
        // The last selection takes precedence over the zoomed area.
        QRect region = mSelectionRects.isEmpty() ? mZoomRect : mSelectionRects.last();
        const double lower = fractile(p, region);
        const double upper = fractile(1 - p, region);
        setMinMax(lower, upper, true);
    }
}

void QTDIMpxFramePanel::setMinMax(double min, double max, bool emitSignal)
{
    mMin = min;
    mMax = max;
    // The edits' own slots read the texts back (and hand the pair on) when a text changes.
    if (!mMinEdit->hasFocus())
        mMinEdit->setText(QString::fromStdString(doubleToStringNice(min)));
    if (!mMaxEdit->hasFocus())
        mMaxEdit->setText(QString::fromStdString(doubleToStringNice(max)));
    if (emitSignal) {
        emit rangeChanged(mMin, mMax);
        mFrame->setRange(mMin, mMax);
    }
}

void QTDIMpxFramePanel::onTdiArMenuTriggered(QAction* action) { setAutoRange(action->data().toInt()); }

void QTDIMpxFramePanel::onTdiZoomRectChanged(QRect zoomRect)
{
    // Only the fractile modes depend on the region; modes 1 and 2 set the same window statistics
    // again.
    mZoomRect = zoomRect;
    setAutoRange(-1);
}

void QTDIMpxFramePanel::onTdiSelectionRectsChanged(QList<QRect> rects)
{
    if (!mRangeFromSelection)
        return;
    mSelectionRects = rects;
    setAutoRange(-1);
}

// Goes straight to QWidget, past the frame panel's own key handling.
void QTDIMpxFramePanel::keyPressEvent(QKeyEvent* event) { QWidget::keyPressEvent(event); }
