#include "numberfields.h"

#include <QApplication>
#include <QClipboard>
#include <QDoubleSpinBox>
#include <QDoubleValidator>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QToolTip>

#include "qtutils.h"

namespace {

// Set on the application once a filter is installed: every plug-in carries its own copy of
// this library, and one filter is enough.
constexpr const char* kInstalled = "zvDecimalFieldsInstalled";

constexpr QLocale::NumberOptions kNoGroups = QLocale::OmitGroupSeparator | QLocale::RejectGroupSeparator;

struct Field {
    QWidget* widget = nullptr;           // what shows the tool tip
    QLineEdit* edit = nullptr;           // where the text is
    QDoubleSpinBox* spin = nullptr;      // set for a spin box
    QDoubleValidator* validator = nullptr; // set for a line edit with a validator
};

Field fieldOf(QObject* object)
{
    Field f;
    if (auto* spin = qobject_cast<QDoubleSpinBox*>(object)) {
        f.spin = spin;
        f.widget = spin;
        f.edit = spin->findChild<QLineEdit*>(QString(), Qt::FindDirectChildrenOnly);
        return f;
    }
    auto* edit = qobject_cast<QLineEdit*>(object);
    if (!edit)
        return f;
    if (auto* spin = qobject_cast<QDoubleSpinBox*>(edit->parentWidget())) {
        f.spin = spin;
        f.widget = spin;
        f.edit = edit;
        return f;
    }
    // A validator is const to its edit; the filter only adjusts its locale's options.
    if (auto* validator = qobject_cast<QDoubleValidator*>(const_cast<QValidator*>(edit->validator()))) {
        f.validator = validator;
        f.widget = edit;
        f.edit = edit;
    }
    return f;
}

// A digit group typed or pasted would be taken for thousands ("12,5" as 125): refused instead.
void dropDigitGroups(const Field& f)
{
    if (f.spin) {
        QLocale locale = f.spin->locale();
        if ((locale.numberOptions() & kNoGroups) != kNoGroups) {
            locale.setNumberOptions(locale.numberOptions() | kNoGroups);
            f.spin->setLocale(locale);
        }
        f.spin->setGroupSeparatorShown(false);
    } else if (f.validator) {
        QLocale locale = f.validator->locale();
        if ((locale.numberOptions() & kNoGroups) != kNoGroups) {
            locale.setNumberOptions(locale.numberOptions() | kNoGroups);
            f.validator->setLocale(locale);
        }
    }
}

QString decimalPointOf(const Field& f)
{
    return f.spin ? f.spin->locale().decimalPoint() : f.validator->locale().decimalPoint();
}

bool isDecimalMark(const QKeyEvent* key)
{
    const Qt::KeyboardModifiers held = key->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier);
    if (held != Qt::NoModifier)
        return false;
    return key->text() == QLatin1String(",") || key->text() == QLatin1String(".");
}

} // namespace

QString notANumberText(const QString& pasted);

namespace {

class DecimalFieldFilter : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        if (type != QEvent::KeyPress && type != QEvent::Polish)
            return false;
        const Field f = fieldOf(watched);
        if (!f.widget || !f.edit)
            return false;
        dropDigitGroups(f);
        if (type != QEvent::KeyPress || mDelivering)
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->matches(QKeySequence::Paste))
            return pasteInto(f);
        if (!isDecimalMark(key))
            return false;
        // Either mark becomes the field's own decimal point; the key goes to the field as if
        // it had been that one.
        const QString point = decimalPointOf(f);
        const int code = point == QLatin1String(",") ? Qt::Key_Comma : Qt::Key_Period;
        QKeyEvent typed(QEvent::KeyPress, code, key->modifiers(), point, key->isAutoRepeat(), key->count());
        const QString before = f.edit->text();
        const bool replacesSelection = f.edit->hasSelectedText();
        QPointer<QWidget> widget = f.widget;
        QPointer<QLineEdit> edit = f.edit;
        mDelivering = true;
        QCoreApplication::sendEvent(watched, &typed);
        mDelivering = false;
        if (widget && edit && !replacesSelection && edit->text() == before && before.contains(point))
            QToolTip::showText(widget->mapToGlobal(QPoint(0, 5)), secondDecimalMarkText(), widget, QRect(), 2000);
        key->setAccepted(typed.isAccepted());
        return true;
    }

private:
    // A pasted number with a decimal comma ("12,5" from a spreadsheet) would be read as digit
    // groups by a spin box: it goes in with the field's decimal point. Other texts paste as
    // before, and a pasted comma that is no decimal point is refused with a word.
    static bool pasteInto(const Field& f)
    {
        if (f.edit->isReadOnly() || (f.spin && f.spin->isReadOnly()))
            return false;
        const QString pasted = QGuiApplication::clipboard()->text().trimmed();
        if (!pasted.contains(QLatin1Char(',')))
            return false;
        bool ok = false;
        decimalValue(pasted, &ok);
        if (!ok) {
            QToolTip::showText(f.widget->mapToGlobal(QPoint(0, 5)), notANumberText(pasted), f.widget, QRect(), 2000);
            return true;
        }
        QString text = pasted;
        text.replace(QLatin1Char(','), decimalPointOf(f));
        f.edit->insert(text);
        return true;
    }

    bool mDelivering = false;
};

} // namespace

QString generalNumberText(const QLocale& locale, double value, int digits, int width)
{
    QLocale plain = locale;
    plain.setNumberOptions(plain.numberOptions() | QLocale::OmitGroupSeparator);
    QString text = plain.toString(value, 'g', digits);
    const QString exponent = plain.exponential();
    if (exponent != QLatin1String("e"))
        text.replace(exponent, QStringLiteral("e"));
    return text.rightJustified(width, QLatin1Char(' '));
}

QString secondDecimalMarkText()
{
    return QStringLiteral("The number has its decimal point already (\",\" and \".\" are both read as the decimal "
                          "point; digit groups are not written)");
}

QString notANumberText(const QString& pasted)
{
    return QStringLiteral("\"%1\" is not one number: a decimal comma is read as the decimal point, and digit "
                          "groups are not written").arg(pasted);
}

bool isDecimalField(const QObject* object)
{
    const Field f = fieldOf(const_cast<QObject*>(object));
    return f.widget && f.edit;
}

void installDecimalFields(QApplication* application)
{
    if (!application || application->property(kInstalled).toBool())
        return;
    application->setProperty(kInstalled, true);
    auto* filter = new DecimalFieldFilter(application);
    filter->setObjectName(QStringLiteral("zvDecimalFields"));
    application->installEventFilter(filter);
}
