/*
 * Keeps two number edits, two sliders and a frame on one minimum and maximum. A change in an edit
 * or slider updates minValue or maxValue, then the partner control, then goes out through
 * reportCorrected. Setting a control fires its signal at once, so updating is raised around such
 * changes to stop them from coming back as user input.
 */
#include "qrangemgr.h"

#include "qmpxaxis.h"
#include "qmpxframe.h"
#include "qtutils.h"

#include <QLineEdit>
#include <QSlider>

QRangeMgr::QRangeMgr(QObject* parent, QLineEdit* minEdit_, QLineEdit* maxEdit_, QSlider* minSlider_,
                     QSlider* maxSlider_, QMpxFrame* frame_)
    : QObject(parent)
    , minEdit(minEdit_)
    , maxEdit(maxEdit_)
    , minSlider(minSlider_)
    , maxSlider(maxSlider_)
    , frame(frame_)
{
    step = (highLimit - lowLimit) / steps;
    if (minEdit)
        connect(minEdit, &QLineEdit::textChanged, this, &QRangeMgr::onMinEditChanged);
    if (maxEdit)
        connect(maxEdit, &QLineEdit::textChanged, this, &QRangeMgr::onMaxEditChanged);
    for (QSlider* slider : {minSlider, maxSlider}) {
        // The range is set before the signals are connected, so a slider value clamped by it does
        // not reach the handlers.
        if (slider)
            slider->setRange(0, steps);
    }
    if (minSlider)
        connect(minSlider, &QSlider::valueChanged, this, &QRangeMgr::onMinSliderChanged);
    if (maxSlider)
        connect(maxSlider, &QSlider::valueChanged, this, &QRangeMgr::onMaxSliderChanged);
}

std::string QRangeMgr::doubleToStringNice(double value)
{
    return doubleToStringPrecision(value, 8);
}

void QRangeMgr::setLimits(double low, double high)
{
    lowLimit = low;
    highLimit = high;
    step = (high - low) / steps;
}

int QRangeMgr::sliderPosition(double value) const
{
    // Equal limits give a step of 0, and the division below would have no usable result.
    if (step == 0)
        return 0;
    // With limits 0 and 50 the step is 0.05, so 12.5 lands on position 250.
    double position = (value - lowLimit) / step;
    // The slider clamps to 0 ... steps; keep the conversion inside int for any value.
    if (!(position > -1))
        return -1;
    if (position > steps + 1.0)
        return steps + 1;
    return static_cast<int>(position);
}

void QRangeMgr::report(double low, double high)
{
    emit rangeChanged(low, high);
    if (frame)
        frame->setRange(low, high);
}

void QRangeMgr::reportCorrected()
{
    // Only the reported pair is corrected, the stored values stay as entered: 5 and 3 are reported
    // as 3 to 4, 2 and 2 as 2 to 3.
    if (minValue < maxValue)
        report(minValue, maxValue);
    else
        report(maxValue, maxValue + 1);
}

void QRangeMgr::editChanged(const QString& text, double& value, QSlider* slider)
{
    if (updating)
        return;
    bool ok = false;
    double number = decimalValue(text, &ok);
    // Text that is not a number yet changes nothing; the last good value stays in force while the
    // user types.
    if (!ok)
        return;
    // Without the flag the slider's signal would run sliderChanged, which would replace the text
    // being typed with the value of the nearest lower slider position.
    updating = true;
    value = number;
    if (slider)
        slider->setValue(sliderPosition(value));
    reportCorrected();
    updating = false;
}

void QRangeMgr::sliderChanged(int position, double& value, QLineEdit* edit)
{
    if (updating)
        return;
    updating = true;
    // The inverse of sliderPosition: position 250 with a step of 0.05 and a low limit of 0 gives
    // 12.5.
    value = position * step + lowLimit;
    if (edit)
        edit->setText(QString::fromStdString(doubleToStringNice(value)));
    reportCorrected();
    updating = false;
}

void QRangeMgr::onMinEditChanged(QString text)
{
    editChanged(text, minValue, minSlider);
}

void QRangeMgr::onMaxEditChanged(QString text)
{
    editChanged(text, maxValue, maxSlider);
}

void QRangeMgr::onMinSliderChanged(int value)
{
    sliderChanged(value, minValue, minEdit);
}

void QRangeMgr::onMaxSliderChanged(int value)
{
    sliderChanged(value, maxValue, maxEdit);
}

void QRangeMgr::onMpxFrameRangeChanged(double minimum, double maximum)
{
    setMinMax(minimum, maximum, false);
}

void QRangeMgr::setMinMax(double minimum, double maximum, bool exact)
{
    updating = true;
    minValue = minimum;
    maxValue = maximum;
    if (minSlider)
        minSlider->setValue(sliderPosition(minValue));
    if (maxSlider)
        maxSlider->setValue(sliderPosition(maxValue));
    // An edit with the focus keeps its text, so the user's typing and cursor are not disturbed;
    // its value is still taken over.
    if (minEdit && !minEdit->hasFocus())
        minEdit->setText(QString::fromStdString(doubleToStringNice(minValue)));
    if (maxEdit && !maxEdit->hasFocus())
        maxEdit->setText(QString::fromStdString(doubleToStringNice(maxValue)));
    updating = false;
    reportCorrected();
    // The pair as given is reported second, so it is the one that stays in the frame.
    if (exact)
        report(minimum, maximum);
}
