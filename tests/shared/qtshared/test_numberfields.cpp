// A decimal typed into a number field keeps its value whichever decimal mark the keyboard
// gave: "0,25" and "0.25" are both a quarter in every kind of decimal field and in every
// locale a field may have, a comma is never dropped nor taken for a digit group, and a second
// decimal mark is refused with a tool tip.
#include <QApplication>
#include <QClipboard>
#include <QDoubleSpinBox>
#include <QDoubleValidator>
#include <QLineEdit>
#include <QLocale>
#include <QSpinBox>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "numberfields.h"
#include "qsmallwidgets.h"
#include "qtutils.h"

namespace {

// One field of a kind, with the locale its numbers are shown in, and how its value is read.
struct Field {
    std::unique_ptr<QWidget> widget;
    std::function<double()> value;
    std::function<QString()> text;
};

Field makeField(const std::string& kind, const QLocale& locale)
{
    Field f;
    if (kind == "spin box") {
        auto* spin = new QDoubleSpinBox;
        spin->setLocale(locale);
        spin->setRange(-1e7, 1e7);
        spin->setDecimals(4);
        spin->setValue(0);
        f.widget.reset(spin);
        f.value = [spin] { return spin->value(); };
        f.text = [spin] { return spin->text(); };
        return f;
    }
    QLineEdit* edit = nullptr;
    if (kind == "double line edit") {
        auto* own = new QDoubleLineEdit;
        own->validator->setLocale(locale);
        edit = own;
        f.value = [own] { return own->value(); };
    } else {
        edit = new QLineEdit;
        auto* validator = new QDoubleValidator(-1e7, 1e7, 6, edit);
        validator->setLocale(locale);
        edit->setValidator(validator);
        f.value = [edit] { return decimalValue(edit->text()); };
    }
    f.widget.reset(edit);
    f.text = [edit] { return edit->text(); };
    return f;
}

// Types text into the field as a user would: everything selected, then key by key.
void typeInto(QWidget* widget, const QString& text)
{
    widget->setFocus();
    QTest::keyClick(widget, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(widget, Qt::Key_Delete);
    QTest::keyClicks(widget, text);
}

} // namespace

TEST(DecimalFields, EitherMarkIsTheDecimalPointInEveryFieldAndLocale)
{
    installDecimalFields(qApp);
    const QLocale locales[] = {QLocale(QLocale::English, QLocale::AnyScript, QLocale::AnyCountry),
                               QLocale(QLocale::English, QLocale::UnitedStates), QLocale(QLocale::German, QLocale::Germany),
                               QLocale::c()};
    struct Case {
        const char* typed;
        double value;
    };
    const Case cases[] = {
        {"0,25", 0.25}, {"12,5", 12.5}, {"1.5", 1.5}, {"-0,5", -0.5}, {"1234,5", 1234.5}, {"7", 7},
    };
    for (const char* kind : {"spin box", "line edit with a validator", "double line edit"}) {
        for (const QLocale& locale : locales) {
            for (const Case& c : cases) {
                Field f = makeField(kind, locale);
                f.widget->show();
                typeInto(f.widget.get(), QString::fromLatin1(c.typed));
                EXPECT_DOUBLE_EQ(f.value(), c.value)
                    << kind << " in " << locale.name().toStdString() << ", typed " << c.typed << ", shows "
                    << f.text().toStdString();
            }
        }
    }
}

TEST(DecimalFields, ASecondMarkIsRefusedWithAToolTipAndNoDigitGroupIsRead)
{
    installDecimalFields(qApp);
    for (const char* kind : {"spin box", "line edit with a validator", "double line edit"}) {
        for (const QLocale& locale : {QLocale(QLocale::English, QLocale::UnitedStates), QLocale(QLocale::German)}) {
            Field f = makeField(kind, locale);
            f.widget->show();
            QToolTip::hideText();
            typeInto(f.widget.get(), "1,234");
            EXPECT_FALSE(QToolTip::isVisible()) << kind;
            // The point of an English digit group: the number has its decimal point already.
            QTest::keyClicks(f.widget.get(), ".");
            EXPECT_TRUE(QToolTip::isVisible()) << kind << " in " << locale.name().toStdString();
            EXPECT_EQ(QToolTip::text(), secondDecimalMarkText()) << kind;
            QTest::keyClicks(f.widget.get(), "5");
            // Never 1234.5 read from a group nor 12345 from a dropped mark: the first mark was the point.
            EXPECT_DOUBLE_EQ(f.value(), 1.2345) << kind << " in " << locale.name().toStdString();
        }
    }
    // Digit groups are never shown, and a pasted comma is the decimal point or refused.
    QDoubleSpinBox spin;
    spin.setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    spin.setRange(0, 1e6);
    spin.show();
    typeInto(&spin, "3");
    EXPECT_FALSE(spin.isGroupSeparatorShown());
    spin.setValue(1234.5);
    EXPECT_EQ(spin.text(), QStringLiteral("1234.50"));
    struct Paste {
        const char* text;
        double value;
        bool refused;
    };
    for (const Paste& p : {Paste{"12,5", 12.5, false}, Paste{" 0,25 ", 0.25, false}, Paste{"1.5", 1.5, false},
                           Paste{"1,234.5", 0, true}}) {
        QApplication::clipboard()->setText(QString::fromLatin1(p.text));
        QToolTip::hideText();
        spin.setValue(0);
        typeInto(&spin, "");
        QTest::keyClick(&spin, Qt::Key_V, Qt::ControlModifier);
        EXPECT_DOUBLE_EQ(spin.value(), p.value) << p.text;
        EXPECT_EQ(QToolTip::isVisible(), p.refused) << p.text;
    }
    // A field that takes no input takes no paste either.
    spin.setValue(3);
    spin.setReadOnly(true);
    QApplication::clipboard()->setText("12,5");
    QTest::keyClick(&spin, Qt::Key_V, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(spin.value(), 3);
}

TEST(DecimalFields, OnlyDecimalFieldsAreTouched)
{
    installDecimalFields(qApp);
    QLineEdit plain;
    QSpinBox whole;
    whole.setRange(0, 100000);
    QLineEdit validated;
    validated.setValidator(new QDoubleValidator(&validated));
    QDoubleSpinBox real;
    EXPECT_FALSE(isDecimalField(&plain));
    EXPECT_FALSE(isDecimalField(&whole));
    EXPECT_TRUE(isDecimalField(&validated));
    EXPECT_TRUE(isDecimalField(&real));
    // A text field keeps its commas, a shortcut with a mark is no decimal.
    plain.show();
    typeInto(&plain, "a,b.c");
    EXPECT_EQ(plain.text(), QStringLiteral("a,b.c"));
    QTest::keyClick(&plain, Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_EQ(plain.text(), QStringLiteral("a,b.c"));
}

TEST(DecimalFields, TypedTextIsReadWithEitherMark)
{
    struct Case {
        const char* text;
        bool ok;
        double value;
    };
    const Case cases[] = {
        {"0,25", true, 0.25}, {" 12,5 ", true, 12.5}, {"1.5", true, 1.5}, {"-1e-3", true, -0.001},
        {"1,234.5", false, 0}, {"1.234,5", false, 0}, {"1,2,3", false, 0}, {"1 234", false, 0},
        {"", false, 0}, {"abc", false, 0}, {"0.5s", false, 0},
    };
    for (const Case& c : cases) {
        bool ok = !c.ok;
        EXPECT_DOUBLE_EQ(decimalValue(QString::fromLatin1(c.text), &ok), c.value) << c.text;
        EXPECT_EQ(ok, c.ok) << c.text;
    }
    double value = -1;
    QString error;
    EXPECT_TRUE(finiteNumberInRange("0,5", "Time", 0, 10, &value, &error));
    EXPECT_DOUBLE_EQ(value, 0.5);
    EXPECT_FALSE(finiteNumberInRange("1,234.5", "Time", 0, 1e6, &value, &error));
    EXPECT_EQ(error, QStringLiteral("Time: \"1,234.5\" is not a number from 0 to 1000000"));
}
