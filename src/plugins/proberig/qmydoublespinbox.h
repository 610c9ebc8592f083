// A double spin box that shows its value in the general number format with as many
// significant digits as its decimals, right-aligned in four characters, so that small and
// large values keep a short readable text.
#pragma once

#include <QDoubleSpinBox>
#include <QMetaType>

class QMyDoubleSpinBox : public QDoubleSpinBox
{
    Q_OBJECT

public:
    Q_INVOKABLE explicit QMyDoubleSpinBox(QWidget* parent = nullptr) : QDoubleSpinBox(parent) {}

    // Typed text is read as QDoubleSpinBox reads it.
    QString textFromValue(double value) const override;
};

Q_DECLARE_METATYPE(QMyDoubleSpinBox*)
