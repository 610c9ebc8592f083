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

#include <cmath>
#include <string>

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
};

template <typename T>
void QMpxFramePanel::setData(T* data, unsigned int width, unsigned int height)
{
    mFrame->setData(static_cast<const T*>(data), width, height);
    double lo = 1e300, hi = -1e300, loNz = 1e300, hiNz = -1e300;
    if (data) {
        const size_t n = size_t(width) * height;
        for (size_t i = 0; i < n; ++i) {
            const double v = static_cast<double>(data[i]);
            // Comparisons with NaN are false, so a NaN never becomes a bound.
            if (v < lo)
                lo = v;
            if (v > hi)
                hi = v;
            if (v != 0 && !std::isnan(v)) {
                if (v < loNz)
                    loNz = v;
                if (v > hiNz)
                    hiNz = v;
            }
        }
    }
    mDataMin = lo;
    mDataMax = hi;
    mDataMinNonZero = loNz;
    mDataMaxNonZero = hiNz;
    mMinEdit->setToolTip(QString::number(mDataMin, 'g', 6));
    mMaxEdit->setToolTip(QString::number(mDataMax, 'g', 6));
    mFractileData.clear();
    mFractileRect = QRect();
    setAutoRange(-1);
    mHasData = true;
}
