/*
 * Restricts typing to 32-bit signed integers and reads the text back as an int. The validator
 * judges the text while it is edited; value() parses and checks the range on its own, so a
 * half-typed "-" reads as 0.
 */
#include "qintlineedit.h"

#include <QPoint>
#include <QToolTip>

#include <cstdint>
#include <limits>

MyIntValidator::MyIntValidator(QWidget* edit)
    : QIntValidator(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), edit)
    , edit(edit)
{
}

QValidator::State MyIntValidator::validate(QString& text, int& /*position*/) const
{
    // Refusing these would block the keystroke, and no negative number could be typed.
    if (text.isEmpty() || text == QStringLiteral("-"))
        return Intermediate;
    bool ok = false;
    // Read as 64 bits, so that a number just beyond the range is refused instead of wrapping.
    const qlonglong v = locale().toLongLong(text, &ok);
    // 2147483647 passes; 2147483648 still parses as 64 bits but exceeds top().
    if (ok && v >= bottom() && v <= top())
        return Acceptable;
    if (edit)
        QToolTip::showText(edit->mapToGlobal(QPoint(0, 5)),
                           QStringLiteral("The number must be in range %1 to %2").arg(bottom()).arg(top()), edit,
                           QRect(), 2000);
    return Invalid;
}

QIntLineEdit::QIntLineEdit(QWidget* parent) : QLineEdit(parent), validator(new MyIntValidator(this))
{
    setValidator(validator);
}

int QIntLineEdit::value() const
{
    bool ok = false;
    const qlonglong v = text().toLongLong(&ok, 10);
    if (!ok || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        return 0;
    return int(v);
}
