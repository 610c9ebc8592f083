/*
 * Implements a slider whose two handles bound a sub-range. Values and positions are kept as
 * separate pairs: a drag moves the positions, and with tracking on they are copied to the values
 * at once. A press records which handles are held and where they were grabbed, a move turns the
 * pointer into a slider value and passes it to setPositions, and a release clears the selection.
 * setValues and setPositions sort and clamp their arguments, so the lower number stays first and
 * both stay inside the slider's range. The style knows one handle, so hit tests and drawing run
 * once per handle with the option's position changed.
 */
#include "arangeslider.h"

#include <QApplication>
#include <QHelpEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QStylePainter>
#include <QToolTip>

#include <algorithm>
#include <cmath>

ARangeSliderPrivate::ARangeSliderPrivate(ARangeSlider& s) : slider(&s) {}

// Reads the slider's range, so it must run after the QSlider base is constructed. The selection
// starts as the whole range, and the connection clamps it again whenever the range changes.
void ARangeSliderPrivate::init()
{
    minimumValue = slider->minimum();
    maximumValue = slider->maximum();
    minimumPosition = slider->minimum();
    maximumPosition = slider->maximum();
    QObject::connect(slider, &QAbstractSlider::rangeChanged, slider, &ARangeSlider::onRangeChanged);
}

// Returns 0 for no handle, 1 for the minimum and 2 for the maximum. handleRect receives the
// rectangle of the hit handle; on a miss it receives the union of both, which mousePressEvent uses
// as the stretch between the handles.
int ARangeSliderPrivate::handleAtPos(QPoint point, QRect& handleRect) const
{
    QStyleOptionSlider option;
    slider->initStyleOption(&option);
    QStyle* style = slider->style();

    option.sliderPosition = minimumPosition;
    option.sliderValue = minimumValue;
    QStyle::SubControl minHit = style->hitTestComplexControl(QStyle::CC_Slider, &option, point, slider);
    QRect minRect = style->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);

    option.sliderPosition = maximumPosition;
    option.sliderValue = maximumValue;
    QStyle::SubControl maxHit = style->hitTestComplexControl(QStyle::CC_Slider, &option, point, slider);
    QRect maxRect = style->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);

    int handle = 0;
    if (minHit == QStyle::SC_SliderHandle && maxHit == QStyle::SC_SliderHandle) {
        // Overlapping handles: the nearer edge decides which one the user meant.
        bool minimum = slider->orientation() == Qt::Horizontal
            ? point.x() - minRect.left() < maxRect.right() - point.x()
            : minRect.bottom() - point.y() < point.y() - maxRect.top();
        handle = minimum ? 1 : 2;
    } else if (minHit == QStyle::SC_SliderHandle) {
        handle = 1;
    } else if (maxHit == QStyle::SC_SliderHandle) {
        handle = 2;
    }
    handleRect = handle == 1 ? minRect : handle == 2 ? maxRect : minRect.united(maxRect);
    return handle;
}

// pixel is the wanted left or top edge of a handle, not its centre, so the travel is the groove
// length less one handle. With a groove at 0 of width 210, a handle of 10 and a range of 0 to 100,
// the travel is 200 and pixel 50 gives 25. Pixels beyond the travel give the end values.
int ARangeSliderPrivate::pixelPosToRangeValue(int pixel) const
{
    QStyleOptionSlider option;
    slider->initStyleOption(&option);
    QStyle* style = slider->style();
    QRect groove = style->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, slider);
    QRect handle = style->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
    int start, span;
    if (slider->orientation() == Qt::Horizontal) {
        start = groove.x();
        span = groove.width() - handle.width();
    } else {
        start = groove.y();
        span = groove.height() - handle.height();
    }
    return QStyle::sliderValueFromPosition(slider->minimum(), slider->maximum(), pixel - start, span,
                                           option.upsideDown);
}

// The inverse of pixelPosToRangeValue, with the same travel: in that example value 25 gives pixel
// 50. Both must measure the groove alike, or a dragged span would jump at the first move.
int ARangeSliderPrivate::pixelPosFromRangeValue(int value) const
{
    QStyleOptionSlider option;
    slider->initStyleOption(&option);
    QStyle* style = slider->style();
    QRect groove = style->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, slider);
    QRect handle = style->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
    int start, span;
    if (slider->orientation() == Qt::Horizontal) {
        start = groove.x();
        span = groove.width() - handle.width();
    } else {
        start = groove.y();
        span = groove.height() - handle.height();
    }
    return QStyle::sliderPositionFromValue(slider->minimum(), slider->maximum(), value, span, option.upsideDown)
        + start;
}

static void drawHandle(const ARangeSlider* slider, QStylePainter* painter, QStyleOptionSlider& option,
                       bool down)
{
    option.subControls = QStyle::SC_SliderHandle;
    if (down) {
        option.activeSubControls = QStyle::SC_SliderHandle;
        option.state |= QStyle::State_Sunken;
    }
    QRect rect = slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
    // Keeps whatever the style paints inside this handle. The call replaces the former clip, so
    // the second handle is not cut to the rectangle of the first.
    painter->setClipRect(rect);
    painter->drawComplexControl(QStyle::CC_Slider, option);
}

void ARangeSliderPrivate::drawMinimumSlider(QStylePainter* painter) const
{
    QStyleOptionSlider option;
    slider->initMinimumSliderStyleOption(&option);
    option.sliderValue = minimumValue;
    option.sliderPosition = minimumPosition;
    // selectedHandles is a bit mask, so 3 draws both handles as pressed.
    drawHandle(slider, painter, option, selectedHandles & 1);
}

void ARangeSliderPrivate::drawMaximumSlider(QStylePainter* painter) const
{
    QStyleOptionSlider option;
    slider->initMaximumSliderStyleOption(&option);
    option.sliderValue = maximumValue;
    option.sliderPosition = maximumPosition;
    drawHandle(slider, painter, option, selectedHandles & 2);
}

ARangeSlider::ARangeSlider(QWidget* parent) : QSlider(parent), d(new ARangeSliderPrivate(*this))
{
    d->init();
}

ARangeSlider::ARangeSlider(Qt::Orientation orientation, QWidget* parent)
    : QSlider(orientation, parent), d(new ARangeSliderPrivate(*this))
{
    d->init();
}

// Takes ownership of impl, which the destructor deletes. Its slider pointer is redirected here
// before init uses it, so impl may have been built for another slider.
ARangeSlider::ARangeSlider(ARangeSliderPrivate* impl, QWidget* parent) : QSlider(parent), d(impl)
{
    d->slider = this;
    d->init();
}

ARangeSlider::ARangeSlider(ARangeSliderPrivate* impl, Qt::Orientation orientation, QWidget* parent)
    : QSlider(orientation, parent), d(impl)
{
    d->slider = this;
    d->init();
}

ARangeSlider::~ARangeSlider() { delete d; }

// The maximum is pushed along when v passes it: 20 to 50 with a new minimum of 70 becomes 70 to
// 70. Without std::max, setValues would sort the pair into 50 to 70.
void ARangeSlider::setMinimumValue(int v) { setValues(v, std::max(d->maximumValue, v)); }
void ARangeSlider::setMaximumValue(int v) { setValues(std::min(d->minimumValue, v), v); }
void ARangeSlider::setMinimumPosition(int p) { setPositions(p, std::max(d->maximumPosition, p)); }
void ARangeSlider::setMaximumPosition(int p) { setPositions(std::min(d->minimumPosition, p), p); }

// Sets values and positions together, so a position not yet taken over as a value is discarded.
// Arguments may come in either order: (150, -5) in a range of 0 to 100 becomes 0 to 100.
void ARangeSlider::setValues(int a, int b)
{
    int lo = std::clamp(std::min(a, b), minimum(), maximum());
    int hi = std::clamp(std::max(a, b), minimum(), maximum());
    // The changes are worked out before the fields are overwritten, and all four fields are stored
    // before the first signal, so a slot that reads the slider sees a complete state.
    bool minValueChanged = lo != d->minimumValue;
    bool maxValueChanged = hi != d->maximumValue;
    bool minPosChanged = lo != d->minimumPosition;
    bool maxPosChanged = hi != d->maximumPosition;
    d->minimumValue = d->minimumPosition = lo;
    d->maximumValue = d->maximumPosition = hi;
    // Position signals belong to a drag; a call while the slider is not held reports value changes
    // alone.
    if (isSliderDown()) {
        if (minPosChanged || maxPosChanged)
            emit positionsChanged(d->minimumPosition, d->maximumPosition);
        if (minPosChanged)
            emit minimumPositionChanged(d->minimumPosition);
        if (maxPosChanged)
            emit maximumPositionChanged(d->maximumPosition);
    }
    if (minValueChanged || maxValueChanged)
        emit valuesChanged(d->minimumValue, d->maximumValue);
    if (minValueChanged)
        emit minimumValueChanged(d->minimumValue);
    if (maxValueChanged)
        emit maximumValueChanged(d->maximumValue);
    if (minValueChanged || maxValueChanged || minPosChanged || maxPosChanged)
        update();
}

void ARangeSlider::setPositions(int a, int b)
{
    int lo = std::clamp(std::min(a, b), minimum(), maximum());
    int hi = std::clamp(std::max(a, b), minimum(), maximum());
    // Returning here keeps repeated mouse moves on one value from sending signals.
    if (lo == d->minimumPosition && hi == d->maximumPosition)
        return;
    bool minChanged = lo != d->minimumPosition;
    bool maxChanged = hi != d->maximumPosition;
    d->minimumPosition = lo;
    d->maximumPosition = hi;
    // Without tracking the values stay as they are and setValues does not run, so the repaint has
    // to be requested here.
    if (!hasTracking())
        update();
    if (isSliderDown()) {
        if (minChanged)
            emit minimumPositionChanged(lo);
        if (maxChanged)
            emit maximumPositionChanged(hi);
        emit positionsChanged(lo, hi);
    }
    if (hasTracking()) {
        // Sends actionTriggered before the values follow. setValues then finds the positions
        // already equal and does not repeat the position signals.
        triggerAction(SliderMove);
        setValues(d->minimumPosition, d->maximumPosition);
    }
}

// Passing the current values through setValues clamps them: 20 to 80 becomes 20 to 50 when the
// range shrinks to 0 to 50. Widening the range later does not bring 80 back.
void ARangeSlider::onRangeChanged(int, int) { setValues(d->minimumValue, d->maximumValue); }

void ARangeSlider::initMinimumSliderStyleOption(QStyleOptionSlider* option) const { initStyleOption(option); }
void ARangeSlider::initMaximumSliderStyleOption(QStyleOptionSlider* option) const { initStyleOption(option); }

void ARangeSlider::mousePressEvent(QMouseEvent* e)
{
    // An empty range leaves nothing to select. The XOR is non-zero when another button is already
    // down, so a second button cannot restart a drag.
    if (minimum() == maximum() || (e->buttons() ^ e->button())) {
        e->ignore();
        return;
    }
    bool horizontal = orientation() == Qt::Horizontal;
    double pos = horizontal ? e->position().x() : e->position().y();
    QPoint point = e->position().toPoint();
    QRect handleRect;
    int handle = d->handleAtPos(point, handleRect);
    if (handle != 0) {
        // mouseMoveEvent returns to this position when the pointer strays too far from the slider.
        d->positionAtPress = handle == 1 ? d->minimumPosition : d->maximumPosition;
        // Distance from the handle's edge to the pointer. A handle at 40 pressed at 44 stores 4,
        // and a move to 64 then asks for edge 60, so the handle does not jump.
        d->clickOffset = int(std::lround(pos)) - (horizontal ? handleRect.left() : handleRect.top());
        setSliderDown(true);
        if (d->selectedHandles != handle) {
            d->selectedHandles = handle;
            update(handleRect);
        }
        e->accept();
        return;
    }
    QStyleOptionSlider option;
    initStyleOption(&option);
    QStyle::SubControl hit = style()->hitTestComplexControl(QStyle::CC_Slider, &option, point, this);
    int first = horizontal ? handleRect.left() : handleRect.top();
    int last = horizontal ? handleRect.right() : handleRect.bottom();
    // handleRect is the union of both handles here, so this accepts a press on the groove between
    // them and drags the whole span.
    if (hit == QStyle::SC_SliderGroove && pos > first && pos < last) {
        // For 20 to 60 the middle is 40 and halfWidth 20; a move shifts the middle and rebuilds
        // both ends from it.
        d->positionAtPress = int((d->maximumPosition + d->minimumPosition) * 0.5);
        d->clickOffset = int(pos) - d->pixelPosFromRangeValue(d->positionAtPress);
        d->halfWidth = (d->maximumPosition - d->minimumPosition) / 2;
        setSliderDown(true);
        if (d->selectedHandles != 3) {
            d->selectedHandles = 3;
            QRect groove = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
            update(handleRect.united(groove));
        }
        e->accept();
        return;
    }
    e->ignore();
}

void ARangeSlider::mouseMoveEvent(QMouseEvent* e)
{
    // No press was accepted, so there is nothing to drag.
    if (d->selectedHandles == 0) {
        e->ignore();
        return;
    }
    bool horizontal = orientation() == Qt::Horizontal;
    double pos = horizontal ? e->position().x() : e->position().y();
    int target = d->pixelPosToRangeValue(int(std::lround(pos)) - d->clickOffset);
    QStyleOptionSlider option;
    initStyleOption(&option);
    int m = style()->pixelMetric(QStyle::PM_MaximumDragDistance, &option, this);
    // A negative metric means the style sets no drag limit.
    if (m >= 0 && !rect().adjusted(-m, -m, m, m).contains(e->position().toPoint()))
        target = d->positionAtPress;
    if (d->selectedHandles == 1) {
        // Stops the handle at the other one. Otherwise setPositions would sort the pair and the
        // held handle would trade places with its neighbour.
        target = std::min(target, d->maximumPosition);
        // Symmetric moves shift the other end by the same amount the opposite way: minimum 20 to
        // 15 gives 5 and takes a maximum of 80 to 85.
        int delta = d->symmetricMoves ? d->minimumPosition - target : 0;
        setPositions(target, d->maximumPosition + delta);
    } else if (d->selectedHandles == 2) {
        target = std::max(target, d->minimumPosition);
        int delta = d->symmetricMoves ? target - d->maximumPosition : 0;
        setPositions(d->minimumPosition - delta, target);
    } else {
        // setPositions cuts what passes the range: target 10 with halfWidth 20 gives -10 to 30,
        // stored as 0 to 30. halfWidth keeps its size from the press, so target 50 later gives 30
        // to 70.
        setPositions(target - d->halfWidth, target + d->halfWidth);
    }
    e->accept();
}

void ARangeSlider::mouseReleaseEvent(QMouseEvent* e)
{
    QSlider::mouseReleaseEvent(e);
    // Slots on sliderReleased run inside this call and can still ask which handles were held,
    // because selectedHandles is cleared afterwards.
    setSliderDown(false);
    d->selectedHandles = 0;
    update();
}

void ARangeSlider::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);

    QStyleOptionSlider option;
    initStyleOption(&option);
    option.subControls = QStyle::SC_SliderGroove;
    // A position outside the range keeps the style from drawing its own single handle.
    option.sliderPosition = option.sliderValue = minimum() - maximum();
    painter.drawComplexControl(QStyle::CC_Slider, option);

    // Positions, not values, place the handles, so a drag is visible even while the values lag
    // behind.
    option.sliderPosition = d->minimumPosition;
    QRect lr = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
    option.sliderPosition = d->maximumPosition;
    QRect ur = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
    QRect sr = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);

    // The selected stretch, four pixels thick, from one handle centre to the other. The smaller
    // coordinate is looked up because a vertical or inverted slider can put the minimum on the far
    // side.
    QRect box;
    QPoint lc = lr.center(), uc = ur.center();
    if (orientation() == Qt::Horizontal)
        box = QRect(QPoint(std::min(lc.x(), uc.x()), sr.center().y() - 2),
                    QPoint(std::max(lc.x(), uc.x()), sr.center().y() + 1));
    else
        box = QRect(QPoint(sr.center().x() - 2, std::min(lc.y(), uc.y())),
                    QPoint(sr.center().x() + 1, std::max(lc.y(), uc.y())));
    QRect groove = sr.adjusted(0, 0, -1, 0);

    QColor highlight = palette().color(QPalette::Active, QPalette::Highlight);
    // The gradient runs across the groove's thickness, not along its length.
    QLinearGradient gradient = orientation() == Qt::Horizontal
        ? QLinearGradient(groove.center().x(), groove.top(), groove.center().x(), groove.bottom())
        : QLinearGradient(groove.left(), groove.center().y(), groove.right(), groove.center().y());
    gradient.setColorAt(0.0, highlight.darker(120));
    gradient.setColorAt(1.0, highlight.lighter(160));
    painter.setPen(QPen(highlight.darker(150), 0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.setBrush(gradient);
    painter.drawRect(box.intersected(groove));

    // The handle drawn last lies on top, so a held minimum handle stays visible when the two
    // overlap.
    if (isMinimumSliderDown()) {
        d->drawMaximumSlider(&painter);
        d->drawMinimumSlider(&painter);
    } else {
        d->drawMinimumSlider(&painter);
        d->drawMaximumSlider(&painter);
    }
}

bool ARangeSlider::event(QEvent* e)
{
    if (e->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(e);
        QStyleOptionSlider option;
        initStyleOption(&option);
        bool shown = false;
        if (!d->handleToolTip.isEmpty()) {
            option.sliderPosition = d->minimumPosition;
            option.sliderValue = d->minimumValue;
            // The minimum is tested first, so overlapping handles show the minimum value.
            if (style()->hitTestComplexControl(QStyle::CC_Slider, &option, help->pos(), this)
                == QStyle::SC_SliderHandle) {
                // The text is a QString::arg pattern: "%1 ms" with 20 shows "20 ms".
                QToolTip::showText(help->globalPos(), d->handleToolTip.arg(d->minimumValue));
                shown = true;
            } else {
                option.sliderPosition = d->maximumPosition;
                option.sliderValue = d->maximumValue;
                if (style()->hitTestComplexControl(QStyle::CC_Slider, &option, help->pos(), this)
                    == QStyle::SC_SliderHandle) {
                    QToolTip::showText(help->globalPos(), d->handleToolTip.arg(d->maximumValue));
                    shown = true;
                }
            }
        }
        if (shown) {
            e->accept();
            return true;
        }
    }
    // Tool tip events that hit no handle, or come while the pattern is empty, get the normal
    // QSlider treatment.
    return QSlider::event(e);
}
