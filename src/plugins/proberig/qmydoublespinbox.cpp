#include "qmydoublespinbox.h"

namespace {
// Known by name from the start, so that forms can put it in place of a QDoubleSpinBox.
[[maybe_unused]] const int registeredSpinBox = qRegisterMetaType<QMyDoubleSpinBox*>("QMyDoubleSpinBox*");
} // namespace

QString QMyDoubleSpinBox::textFromValue(double value) const
{
    return QStringLiteral("%1").arg(value, 4, 'g', decimals(), QChar(' '));
}
