#include "qmydoublespinbox.h"

QString QMyDoubleSpinBox::textFromValue(double value) const
{
    return QStringLiteral("%1").arg(value, 4, 'g', decimals(), QChar(' '));
}
