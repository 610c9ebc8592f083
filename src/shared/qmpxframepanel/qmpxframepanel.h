// The frame panel every pixel view embeds: a frame display under a toolbar that saves the
// matrix as a picture or as numbers, switches grid and range warnings, rotates, picks a colour
// map, shows and edits the range and picks an automatic range over the visible part or the
// last selection. Its members are public: other views hide toolbar entries and change flags
// directly. GUI thread only.
#pragma once

#include "qmpxframe.h"

#include <QAction>
#include <QActionGroup>
#include <QIcon>
#include <QLineEdit>
#include <QList>
#include <QMenu>
#include <QRect>
#include <QString>
#include <QToolButton>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>

class QKeyEvent;

// A checkable menu action carrying an integer (colour map or range mode number); a null group
// leaves the action in none.
QAction* createAction(const QIcon& icon, QString text, QMenu* menu, QActionGroup* group, int data);
QAction* createActionNoIcon(QString text, QMenu* menu, QActionGroup* group, int data);

class QMpxFramePanel : public QWidget
{
    Q_OBJECT
public:
    explicit QMpxFramePanel(QWidget* parent = nullptr);
    ~QMpxFramePanel() override;

    // Shows a row-major width x height matrix (the caller keeps it) and re-applies the
    // automatic range; the first matrix after construction keeps the range in force.
    template <typename T>
    void setData(T* data, unsigned int width, unsigned int height);

    // Selects a mode (0-8) and applies it; -1 re-applies the current one; others are ignored.
    void setAutoRange(int mode);
    void setMinMax(double min, double max, bool emitSignal);
    void keepAspectRatio(bool keep);
    void updateRange();
    // Smallest, largest and smallest non-zero value of rect (clipped to the matrix); the
    // statistics of the last matrix when rect is not valid or nothing is shown.
    void getMinMaxInRect(const QRect& rect, double& min, double& max, double& minNonZero);
    double fractile(double fraction, const QRect& rect) const;
    void calculateFractileData(int count, const QRect& rect) const;
    void calculateSmartRange(double lowFraction, double highFraction, QRect& rect, double* lower,
                             double* upper) const;
    static std::string doubleToStringNice(double value);
    // Smallest, largest, smallest non-zero and largest non-zero of n doubles into out (which
    // holds the start values); a NaN never becomes one of them.
    static void matrixStatistics(const double* values, size_t n, double out[4]);

    QSize sizeHint() const override;

signals:
    void rangeChanged(double minRange, double maxRange);

public slots:
    void onMinEditChanged(const QString& text);
    void onMaxEditChanged(const QString& text);
    void onKeepAspectRatio(bool keep);
    void onFrameZoomRectChanged(QRect zoomRect);
    void onFrameSelectionRectsChanged(QList<QRect> rects);
    void onCmMenuTriggered(QAction* action);
    void onArMenuTriggered(QAction* action);
    void onAcSaveTriggered(bool triggered);
    void onAcGridTriggered(bool triggered);
    void onAcUnderTriggered(bool triggered);
    void onAcOverTriggered(bool triggered);
    void onAcRotateTriggered(bool triggered);

protected:
    void keyPressEvent(QKeyEvent* event) override;

public:
    QMpxFrame* mFrame = nullptr;
    QLineEdit* mMinEdit = nullptr;
    QLineEdit* mMaxEdit = nullptr;
    QAction* mAcSave = nullptr;
    QAction* mAcGrid = nullptr;
    QAction* mAcRotate = nullptr;
    QAction* mAcUnderWarn = nullptr;
    QAction* mAcOverWarn = nullptr;
    QAction* mAcKeepAspectRatio = nullptr;
    QToolButton* mBtAutoRange = nullptr;
    QToolButton* mBtColorMap = nullptr;
    double* mSmartSamples = nullptr;
    double mMin = 0;
    double mMax = 1;
    double mDataMin = 0;
    double mDataMax = 0;
    double mDataMinNonZero = 1e300;
    double mDataMaxNonZero = -1e300;
    int mAutoRangeMode = 0;
    int mRotation = 0;
    bool mRangeFromSelection = true;
    bool mHasData = false;
    bool mAspectKeyState = false;
    mutable QList<double> mFractileData;
    mutable QRect mFractileRect;
    QList<QRect> mSelectionRects;
    QList<QAction*> mAutoRangeActions;
    QRect mZoomRect;

private:
    void setupGui();
    QWidget* createToolbar();
    // The range region clipped to the matrix; invalid when there is none or nothing is shown.
    QRect rangeRegion() const;
    QRect clipToMatrix(const QRect& rect) const;
    void handRange(double min, double max);
    // While the frame takes a new matrix, a range chosen from its report is only stored on the
    // image: the frame paints it right after (or endIntake does, when the frame re-lays out
    // after painting). Without a report the mode is applied when the frame is done.
    void beginIntake();
    void endIntake(bool repaintsLate);
    bool mInIntake = false;
    bool mIntakeApplied = false;
};

template <typename T>
void QMpxFramePanel::setData(T* data, unsigned int width, unsigned int height)
{
    double stats[4] = {1e300, -1e300, 1e300, -1e300};
    if (data) {
        if constexpr (std::is_same_v<std::remove_cv_t<T>, double>) {
            matrixStatistics(data, size_t(width) * height, stats);
        } else {
            // Selections without branches; zeros leave the non-zero bounds as they are.
            const size_t n = size_t(width) * height;
            for (size_t i = 0; i < n; ++i) {
                const double v = static_cast<double>(data[i]);
                stats[0] = v < stats[0] ? v : stats[0];
                stats[1] = v > stats[1] ? v : stats[1];
                const bool nz = v != 0;
                stats[2] = (nz && v < stats[2]) ? v : stats[2];
                stats[3] = (nz && v > stats[3]) ? v : stats[3];
            }
        }
    }
    const double lo = stats[0], hi = stats[1], loNz = stats[2], hiNz = stats[3];
    // The statistics describe the new matrix before the frame reports its view of it, so the
    // report applies the mode once, to the new values, before the frame paints them.
    mDataMin = lo;
    mDataMax = hi;
    mDataMinNonZero = loNz;
    mDataMaxNonZero = hiNz;
    mMinEdit->setToolTip(QString::number(mDataMin, 'g', 6));
    mMaxEdit->setToolTip(QString::number(mDataMax, 'g', 6));
    mFractileData.clear();
    mFractileRect = QRect();
    const bool repaintsLate = mFrame->keepAspect && (width != mFrame->image->dataWidth ||
                                                     height != mFrame->image->dataHeight);
    beginIntake();
    mFrame->setData(static_cast<const T*>(data), width, height);
    endIntake(repaintsLate);
    mHasData = true;
}
