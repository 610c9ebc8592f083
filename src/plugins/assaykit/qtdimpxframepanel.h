// The frame panel of a TDI scan: the scan arrives as equally sized blocks (one per device
// frame), the panel keeps every block and shows a window of mVisibleCount consecutive blocks
// stacked into one tall matrix, moved along the scan by a scroll bar. The toolbar, colour
// maps, range edits, saving and fractiles are those of the frame panel; the automatic range
// has seven modes over the window (no aspect entry, no shortcut) and the frame shows the
// window turned by 90 degrees and mirrored. GUI thread only.
#pragma once

#include <QList>
#include <QScrollBar>

#include "qmpxframepanel.h"

class QTDIMpxFramePanel : public QMpxFramePanel
{
    Q_OBJECT
public:
    explicit QTDIMpxFramePanel(QWidget* parent = nullptr);
    ~QTDIMpxFramePanel() override;

    // Appends one block of width x height values and shows the window (at the end of the
    // scan with scrollToEnd).
    template <typename T>
    void addData(T* data, unsigned width, unsigned height, bool scrollToEnd);
    void clear();
    void updateVisibleFrames();
    void setVisibleFrameIndex(int index);
    // 0 none, 1 min-max of the window, 2 its non-zero min-max, 3-6 the fractiles 0.001,
    // 0.005, 0.01, 0.05 of the range region; -1 re-applies the current mode.
    void setAutoRange(int mode);
    void setMinMax(double min, double max, bool emitSignal);

public slots:
    void onSliderChanged(int value);
    void onTdiArMenuTriggered(QAction* action);
    void onTdiZoomRectChanged(QRect zoomRect);
    void onTdiSelectionRectsChanged(QList<QRect> rects);

protected:
    void keyPressEvent(QKeyEvent* event) override;

public:
    QList<float*> mBlocks;
    // Sizes of each block of mBlocks, so that a block of another size is never read past.
    QList<quint64> mBlockSizes;
    QScrollBar* mSlider = nullptr;
    int mVisibleCount = 5;
    int mFirstVisible = 0;
    unsigned mBlockWidth = 0;
    unsigned mBlockHeight = 0;

private:
    void appendBlock(float* block, quint64 count);
    void blankWindow();
    int lastFirstVisible() const;
};

template <typename T>
void QTDIMpxFramePanel::addData(T* data, unsigned width, unsigned height, bool scrollToEnd)
{
    mBlockWidth = width;
    mBlockHeight = height;
    const quint64 count = quint64(width) * height;
    auto* block = new float[count ? count : 1];
    for (quint64 i = 0; i < count; ++i)
        block[i] = float(data[i]);
    appendBlock(block, count);
    if (scrollToEnd)
        mFirstVisible = std::max(0, int(mBlocks.size()) - mVisibleCount);
    updateVisibleFrames();
}
