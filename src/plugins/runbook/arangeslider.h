// A slider with two handles that selects a sub-range of its own range.
#pragma once

#include <QSlider>
#include <QString>

class QStylePainter;
class QStyleOptionSlider;
class ARangeSlider;

// State and geometry helpers of one ARangeSlider. The fields are written directly by the slider,
// whose setters keep minimum at or below maximum, so new code should change values and positions
// through those setters.
class ARangeSliderPrivate {
public:
    explicit ARangeSliderPrivate(ARangeSlider& slider);
    // Virtual because the slider deletes a derived object through this type.
    virtual ~ARangeSliderPrivate() = default;
    void init();
    int handleAtPos(QPoint point, QRect& handleRect) const;
    int pixelPosToRangeValue(int pixel) const;
    int pixelPosFromRangeValue(int value) const;
    void drawMinimumSlider(QStylePainter* painter) const;
    void drawMaximumSlider(QStylePainter* painter) const;

    ARangeSlider* slider;
    // These four defaults last until init replaces them with the slider's range.
    int maximumValue = 100;
    int minimumValue = 0;
    int maximumPosition = 100;
    int minimumPosition = 0;
    // Pixels between the pointer and the grabbed edge, subtracted on each move.
    int clickOffset = 0;
    // Position of the held handle, or the middle of the span when both are held, at the press.
    int positionAtPress = 0;
    // Half the span at the press; used when both handles move together.
    int halfWidth = 0;
    // Bit mask: 1 minimum, 2 maximum, 3 both, 0 no drag.
    int selectedHandles = 0;
    // When set, dragging one handle moves the other by the same amount in the opposite direction.
    bool symmetricMoves = false;
    QString handleToolTip;
};

class ARangeSlider : public QSlider {
    Q_OBJECT
    Q_PROPERTY(int minimumValue READ minimumValue WRITE setMinimumValue)
    Q_PROPERTY(int maximumValue READ maximumValue WRITE setMaximumValue)
    Q_PROPERTY(int minimumPosition READ minimumPosition WRITE setMinimumPosition)
    Q_PROPERTY(int maximumPosition READ maximumPosition WRITE setMaximumPosition)
    Q_PROPERTY(bool symmetricMoves READ symmetricMoves WRITE setSymmetricMoves)
    Q_PROPERTY(QString handleToolTip READ handleToolTip WRITE setHandleToolTip)
public:
    explicit ARangeSlider(QWidget* parent = nullptr);
    ARangeSlider(Qt::Orientation orientation, QWidget* parent = nullptr);
    // The slider takes ownership of impl, which must not be null or shared with another slider.
    ARangeSlider(ARangeSliderPrivate* impl, QWidget* parent = nullptr);
    ARangeSlider(ARangeSliderPrivate* impl, Qt::Orientation orientation, QWidget* parent = nullptr);
    ~ARangeSlider() override;

    int minimumValue() const { return d->minimumValue; }
    int maximumValue() const { return d->maximumValue; }
    int minimumPosition() const { return d->minimumPosition; }
    int maximumPosition() const { return d->maximumPosition; }
    bool symmetricMoves() const { return d->symmetricMoves; }
    QString handleToolTip() const { return d->handleToolTip; }
    // Also true while the whole span is dragged, since both bits are set then.
    bool isMinimumSliderDown() const { return d->selectedHandles & 1; }
    bool isMaximumSliderDown() const { return d->selectedHandles & 2; }

    void setMinimumPosition(int p);
    void setMaximumPosition(int p);
    void setPositions(int a, int b);
    void setSymmetricMoves(bool on) { d->symmetricMoves = on; }
    void setHandleToolTip(const QString& text) { d->handleToolTip = text; }

    // An override can style the minimum handle on its own. The drawing code sets sliderValue and
    // sliderPosition afterwards, so changes to those two are lost.
    virtual void initMinimumSliderStyleOption(QStyleOptionSlider* option) const;
    virtual void initMaximumSliderStyleOption(QStyleOptionSlider* option) const;

public slots:
    void setMinimumValue(int v);
    void setMaximumValue(int v);
    void setValues(int a, int b);
    void onRangeChanged(int minimum, int maximum);

signals:
    void minimumValueChanged(int);
    void maximumValueChanged(int);
    void valuesChanged(int minimum, int maximum);
    // The three position signals are sent only while the slider is held down.
    void minimumPositionChanged(int);
    void maximumPositionChanged(int);
    void positionsChanged(int minimum, int maximum);

protected:
    bool event(QEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    friend class ARangeSliderPrivate;
    // Owned; deleted in the destructor.
    ARangeSliderPrivate* d;
};
