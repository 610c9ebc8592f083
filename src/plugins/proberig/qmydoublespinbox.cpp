#include "qmydoublespinbox.h"

#include "numberfields.h"

namespace {
// Known by name from the start, so that forms can put it in place of a QDoubleSpinBox.
[[maybe_unused]] const int registeredSpinBox = qRegisterMetaType<QMyDoubleSpinBox*>("QMyDoubleSpinBox*");
} // namespace

QString QMyDoubleSpinBox::textFromValue(double value) const
{
    return generalNumberText(locale(), value, decimals(), 4);
}
