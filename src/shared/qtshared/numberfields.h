// Decimal fields take the decimal mark that the user's keyboard has. The program shows its
// numbers with "." whatever the user's locale, yet a German keyboard's number pad and many
// users type "," for the decimal point: a field that dropped that comma ("0,5" read as 5) or
// took it for a digit group ("12,5" read as 125) would store a value nobody meant. Every field
// for a decimal number (a QDoubleSpinBox, a line edit with a QDoubleValidator) reads both "."
// and "," as its decimal point, holds no digit groups, and says so in a tool tip when a second
// decimal mark is refused.
#pragma once

class QApplication;
class QLocale;
class QObject;
class QString;

// Whether object is such a field: a QDoubleSpinBox, its line edit, or a line edit whose
// validator is a QDoubleValidator.
bool isDecimalField(const QObject* object);

// Applies the rule to every window of the application (an event filter on the application).
// A second call, from another copy of this library in a plug-in, does nothing. GUI thread only.
void installDecimalFields(QApplication* application);

// The tool tip shown when a decimal mark is refused because the number has one already.
QString secondDecimalMarkText();

// The tool tip shown when a pasted text with a comma is no single number ("1,234.5").
QString notANumberText(const QString& pasted);

// value in the general number form with at most digits significant digits, right-aligned in
// width characters, in locale's form (its decimal mark, no digit groups, a small "e" before
// the exponent): a spin box that shows this reads its own text back in the same locale.
QString generalNumberText(const QLocale& locale, double value, int digits, int width);
