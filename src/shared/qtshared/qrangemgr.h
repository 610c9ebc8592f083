// Couples the controls that set a frame's displayed value range: an edit and a slider for the
// minimum and for the maximum. Typing moves the slider, moving a slider writes the number,
// and every change is announced as one corrected range and passed to the frame. GUI thread
// only; the controls and the frame are not owned.
#pragma once

#include <QObject>
#include <QString>

#include <string>

class QLineEdit;
class QSlider;
class QMpxFrame;

class QRangeMgr : public QObject
{
    Q_OBJECT
public:
    // Sliders and frame may be null. Connects the controls and gives the sliders 0 ... steps.
    QRangeMgr(QObject* parent, QLineEdit* minEdit, QLineEdit* maxEdit, QSlider* minSlider, QSlider* maxSlider,
              QMpxFrame* frame);

    // The values at the slider ends; the sliders move at the next setMinMax.
    void setLimits(double low, double high);
    // Sets both values, moves the sliders, rewrites the edits not being typed in, and reports
    // the corrected range; with exact also the pair as given.
    void setMinMax(double minimum, double maximum, bool exact);
    // The value with 8 significant digits (format g); empty when the stream fails.
    static std::string doubleToStringNice(double value);

    QLineEdit* minEdit;
    QLineEdit* maxEdit;
    QSlider* minSlider;
    QSlider* maxSlider;
    QMpxFrame* frame;
    double minValue = 0;
    double maxValue = 1;
    double lowLimit = 0;
    double highLimit = 1;
    int32_t steps = 1000;
    double step = 0.001;
    // Set while the manager changes its own controls, so their signals are not fed back.
    bool updating = false;

signals:
    void rangeChanged(double minRange, double maxRange);

public slots:
    void onMinEditChanged(QString text);
    void onMaxEditChanged(QString text);
    void onMinSliderChanged(int value);
    void onMaxSliderChanged(int value);
    void onMpxFrameRangeChanged(double minimum, double maximum);

private:
    int sliderPosition(double value) const;
    // Emits the range (minValue, maxValue), or (maxValue, maxValue + 1) when not ascending,
    // and hands it to the frame.
    void reportCorrected();
    void report(double low, double high);
    void editChanged(const QString& text, double& value, QSlider* slider);
    void sliderChanged(int position, double& value, QLineEdit* edit);
};
