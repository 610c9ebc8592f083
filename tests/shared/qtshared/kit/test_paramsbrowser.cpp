// The parameter browser over a real parameter list of the core: rows and limits per type,
// edits written into the parameters and read back, refusals, refreshes and lists that change.
#include "kithelpers.h"
#include "qparamsbrowser.h"
#include "qproperty.h"
#include "qpropertymodel.h"

#include "params/parammgr.h"

#include <QLocale>
#include <QPainter>
#include <QSignalSpy>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

// Refuses any write above 100 and counts the writes it sees.
struct Gate {
    // Refused writes are counted as well, because the counter goes up before the value is checked.
    int writes = 0;
};

// Change callback of the "limited" and "bool" parameters. It runs when the new value is already in
// the parameter, so it judges what getI32 returns. Zero accepts the value; any other result
// refuses it, and the parameter goes back to the old one, as 500 falls back to 10 in the refusal
// test.
int gateChange(zv::IParam* param, bool read, long user)
{
    auto* gate = reinterpret_cast<Gate*>(user);
    if (read)
        return 0;
    ++gate->writes;
    // The limit applies to type 4 only, the type whose value getI32 reads here, so the bool that
    // shares this callback is never refused.
    if (param->type() == 4 && param->getI32() > 100)
        return -1018;
    return 0;
}

// Fixture with a real list of 15 parameters: the value types, then a read-only, a hidden and an
// aliased one. The tests change values either through the browser or directly in the list, and
// compare both sides.
class ParamsBrowserTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The callback receives its user data as a long, so the gate's address is passed in that
        // form and cast back in gateChange.
        const long user = reinterpret_cast<long>(&gate);
        mgr.createChar("char", "a char", -5, nullptr, 0, 0);
        mgr.createByte("byte", "a byte", 200, nullptr, 0, 0);
        mgr.createI16("i16", "", -300, nullptr, 0, 0);
        mgr.createU16("u16", "", 60000, nullptr, 0, 0);
        mgr.createI32("limited", "refuses above 100", 10, &gateChange, user, 0);
        mgr.createU32("u32", "", 4000000000u, nullptr, 0, 0);
        // The 64-bit parameters start at the ends of their ranges, where a detour through double
        // or a signed type would change the value.
        mgr.createI64("i64", "", std::numeric_limits<int64_t>::min(), nullptr, 0, 0);
        mgr.createU64("u64", "", std::numeric_limits<uint64_t>::max(), nullptr, 0, 0);
        mgr.createFloat("float", "", 1.5f, nullptr, 0, 0);
        mgr.createDouble("double", "", 2.25, nullptr, 0, 0);
        mgr.createBOOL("bool", "", 1, &gateChange, user, 0);
        mgr.createString("text", "a text", "hello", nullptr, 0, 0);
        mgr.createI32("fixed", "read-only", 7, nullptr, 0, ZV_PAR_READONLY);
        mgr.createI32("hidden", "", 3, nullptr, 0, ZV_PAR_GUI_HIDDEN);
        zv::IParam* mode = mgr.createU32("mode", "with aliases", 2, nullptr, 0, ZV_PAR_HAS_ALIASES);
        // The aliases are deliberately not in the order of their values: "Off" is third in the
        // list but stands for 0. A mix-up of list position and value therefore shows.
        mode->addAliasValue("Fast", 1);
        mode->addAliasValue("Slow", 2);
        mode->addAliasValue("Off", 0);
        browser.resize(600, 500);
        // The rows are built from the list as it is now. Parameters created later need
        // refreshParams.
        browser.setParams(&mgr);
        browser.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&browser));
    }

    QPropertyModel* model() const { return browser.propertyModel(); }
    // Looks the row up by name on each call and gives null when there is none. Rows can be
    // replaced when the list is reloaded, so tests should fetch them again rather than keep the
    // pointer.
    QProperty* row(const char* name) const { return model()->getProperty(QString::fromLatin1(name)); }
    // Column 1 holds the value, between the name in column 0 and the description in column 2.
    QModelIndex valueIndex(const char* name) const { return model()->getIndexFromProperty(row(name), 1); }
    // Goes the way of a user: opens the editor, types, presses Return. The assertion ends only
    // this helper, so the calling test continues after a failure.
    void edit(const char* name, const QString& text)
    {
        QWidget* editor = openEditor(browser, valueIndex(name));
        ASSERT_NE(editor, nullptr) << name;
        typeAndCommit(editor, text);
    }

    // The order of these members matters. They are destroyed in reverse: first the browser, which
    // points to the list, then the list, whose callbacks point to the gate.
    Gate gate;
    zv::ParamMgr mgr;
    QParamsBrowser browser;
};

TEST_F(ParamsBrowserTest, EveryTypeGetsItsRowAndLimits)
{
    struct Case {
        const char* name;
        QVariant value;
        QVariant minimum;
        QVariant maximum;
    };
    using LL = qlonglong;
    using ULL = qulonglong;
    // The variants also fix the type in which a row carries its number: u32 needs a 64-bit signed
    // one, since 4000000000 does not fit an int, and u64 an unsigned one. The signed 8 and 16-bit
    // rows have symmetric limits, so they start at -127 and -32767, one above the type's real
    // minimum.
    const Case cases[] = {
        {"char", -5, -127, 127},
        {"byte", 200, 0, 255},
        {"i16", -300, -32767, 32767},
        {"u16", 60000, 0, 65535},
        {"limited", 10, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()},
        {"u32", LL(4000000000), LL(0), LL(4294967295)},
        {"i64", LL(std::numeric_limits<int64_t>::min()), LL(std::numeric_limits<int64_t>::min()),
         LL(std::numeric_limits<int64_t>::max())},
        {"u64", ULL(std::numeric_limits<uint64_t>::max()), ULL(0), ULL(std::numeric_limits<uint64_t>::max())},
        {"float", 1.5, -1e100, 1e100},
        {"double", 2.25, -1e300, 1e300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProperty* r = row(c.name);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->getValue(), c.value);
        // The delegate is asked directly, without the view, so nothing else fills the editor: the
        // value checked below must come from createEditor itself. The caller owns the result and
        // deletes it at the end of the loop.
        QWidget* editor = browser.delegate->createEditor(browser.viewport(), QStyleOptionViewItem(), valueIndex(c.name));
        ASSERT_NE(editor, nullptr);
        if (auto* spin = qobject_cast<QSpinBox*>(editor)) {
            EXPECT_EQ(spin->minimum(), c.minimum.toInt());
            EXPECT_EQ(spin->maximum(), c.maximum.toInt());
            EXPECT_EQ(spin->value(), c.value.toInt());
        } else if (auto* dspin = qobject_cast<QPTVDoubleSpinBox*>(editor)) {
            EXPECT_EQ(dspin->minimum(), c.minimum.toDouble());
            EXPECT_EQ(dspin->maximum(), c.maximum.toDouble());
            EXPECT_EQ(dspin->decimals(), 4);
            // One step changes the last of the four decimals.
            EXPECT_DOUBLE_EQ(dspin->singleStep(), 0.0001);
        } else if (auto* lspin = qobject_cast<QLongSpinBox*>(editor)) {
            EXPECT_EQ(lspin->minimum(), c.minimum);
            EXPECT_EQ(lspin->maximum(), c.maximum);
            EXPECT_EQ(lspin->value(), c.value);
        } else {
            // Without this branch, an editor of another class would pass with nothing checked.
            ADD_FAILURE() << "unexpected editor " << editor->metaObject()->className();
        }
        delete editor;
    }
    // Bool, text and alias rows have no numeric limits, so they are checked by row class and shown
    // text instead of in the table.
    EXPECT_NE(dynamic_cast<QBoolProperty*>(row("bool")), nullptr);
    EXPECT_EQ(row("bool")->data(1, Qt::DisplayRole).toString(), "Yes");
    EXPECT_NE(dynamic_cast<QStringProperty*>(row("text")), nullptr);
    EXPECT_EQ(row("text")->getValue().toString(), "hello");
    EXPECT_EQ(row("text")->data(2, Qt::DisplayRole).toString(), "a text");
    // Hidden parameters are shown like any other.
    EXPECT_NE(row("hidden"), nullptr);

    auto* mode = dynamic_cast<QListProperty*>(row("mode"));
    ASSERT_NE(mode, nullptr);
    // The choices keep the order in which the aliases were added, not that of their values 1, 2
    // and 0.
    EXPECT_EQ(mode->list, QStringList({"Fast", "Slow", "Off"}));
    EXPECT_EQ(mode->selectedText(), "Slow");

    // The rows keep the list's order, and the description column is shown.
    EXPECT_EQ(model()->rowCount(), 15);
    EXPECT_EQ(model()->columnCount(), 3);
    EXPECT_EQ(model()->index(0, 0).data().toString(), "char");
    EXPECT_EQ(model()->index(14, 0).data().toString(), "mode");
}

TEST_F(ParamsBrowserTest, EditsAreWrittenAndReadBack)
{
    edit("char", "-100");
    // Plain char is unsigned on some platforms, where -100 would read as 156; the cast gives the
    // same result everywhere.
    EXPECT_EQ(static_cast<signed char>(mgr.get("char")->getChar()), -100);
    edit("u16", "65535");
    EXPECT_EQ(mgr.get("u16")->getU16(), 65535);
    edit("u32", "4294967295");
    EXPECT_EQ(mgr.get("u32")->getU32(), 4294967295u);
    EXPECT_EQ(row("u32")->getValue().toLongLong(), 4294967295LL);
    // One below the maximum, because the parameter already starts at the maximum and a lost edit
    // would otherwise go unnoticed. The i64 edit below likewise stays one above its starting
    // value.
    edit("u64", "18446744073709551614");
    EXPECT_EQ(mgr.get("u64")->getU64(), 18446744073709551614ull);
    edit("i64", "-9223372036854775807");
    EXPECT_EQ(mgr.get("i64")->getI64(), -9223372036854775807LL);
    // Typed in the editor's locale, the default one.
    edit("double", QLocale().toString(0.5));
    EXPECT_DOUBLE_EQ(mgr.get("double")->getDouble(), 0.5);
    edit("text", "world");
    EXPECT_EQ(mgr.get("text")->getString(), "world");
    EXPECT_TRUE(browser.lastError().isEmpty());
}

TEST_F(ParamsBrowserTest, EditorsRefuseValuesOutsideTheRowLimits)
{
    // -128 does not fit the char row, a 21st digit not the 64-bit one: the editor keeps the
    // text it can hold and the parameter never sees a value outside the limits.
    edit("char", "-128");
    // Only the bound is checked, since what is left of the typed text is up to the editor.
    EXPECT_GE(static_cast<signed char>(mgr.get("char")->getChar()), -127);
    // This is the 64-bit maximum with a 9 appended. Dropping the last digit leaves exactly
    // 18446744073709551615.
    edit("u64", "184467440737095516159");
    EXPECT_EQ(mgr.get("u64")->getU64(), 18446744073709551615ull);
    edit("byte", "256");
    EXPECT_LE(mgr.get("byte")->getByte(), 255);
    // Whatever number the editor settled on, the row and the parameter must agree on it.
    EXPECT_EQ(row("byte")->getValue().toInt(), mgr.get("byte")->getByte());
}

TEST_F(ParamsBrowserTest, RefusedValueShowsTheOldValueAndTheReason)
{
    QSignalSpy refused(&browser, &QParamsBrowser::paramRefused);
    // 500 is well inside the row's own limits, which are those of int, so the editor lets it
    // through and the refusal comes from gateChange.
    edit("limited", "500");
    EXPECT_EQ(mgr.get("limited")->getI32(), 10);
    EXPECT_EQ(row("limited")->getValue().toInt(), 10);
    // Read through the model as well, because that is what the view paints.
    EXPECT_EQ(valueIndex("limited").data().toInt(), 10);
    ASSERT_EQ(refused.count(), 1);
    EXPECT_EQ(refused[0][0].toString(), "limited");
    EXPECT_EQ(browser.lastError(), "Cannot set parameter \"limited\" to \"500\" (error -1018)");

    edit("limited", "50");
    EXPECT_EQ(mgr.get("limited")->getI32(), 50);
    // A successful write clears the message of the earlier refusal.
    EXPECT_TRUE(browser.lastError().isEmpty());
}

TEST_F(ParamsBrowserTest, SeveralItemsShowZeroAndRefuseSingleValues)
{
    const int32_t items[3] = {4, 5, 6};
    // Type 4 as for the other I32 parameters, but with three items. It has no callback, so the
    // error further down comes from the parameter list itself.
    mgr.create("array", "three items", 4, 3, items, nullptr, 0, 0);
    browser.refreshParams();
    ASSERT_NE(row("array"), nullptr);
    EXPECT_EQ(row("array")->getValue().toInt(), 0);
    edit("array", "9");
    EXPECT_EQ(browser.lastError(), "Cannot set parameter \"array\" to \"9\" (error -1023)");
    EXPECT_EQ(row("array")->getValue().toInt(), 0);
    // All three items are unchanged. The text form puts a space after each item, the last one
    // included.
    EXPECT_EQ(mgr.get("array")->getString(), "4 5 6 ");
}

TEST_F(ParamsBrowserTest, ReadOnlyParametersStayUnchanged)
{
    // Here the flag was already set when the row was built, so the model does not even offer an
    // editor.
    EXPECT_FALSE(model()->flags(valueIndex("fixed")) & Qt::ItemIsEditable);
    // A flag set after loading still blocks writing, and the row shows the value again.
    mgr.get("double")->setFlags(ZV_PAR_READONLY);
    QSignalSpy refused(&browser, &QParamsBrowser::paramRefused);
    // True means that the row handled the edit, not that the parameter took the value. Callers
    // learn of a refusal from paramRefused or lastError.
    EXPECT_TRUE(model()->setData(valueIndex("double"), 7.0));
    EXPECT_DOUBLE_EQ(mgr.get("double")->getDouble(), 2.25);
    EXPECT_DOUBLE_EQ(row("double")->getValue().toDouble(), 2.25);
    ASSERT_EQ(refused.count(), 1);
    EXPECT_EQ(browser.lastError(), "Parameter \"double\" is read-only");
}

TEST_F(ParamsBrowserTest, BoolIsWrittenAtEveryToggle)
{
    // The box is toggled through the check state role, so no editor is involved and each setData
    // call writes immediately.
    const QModelIndex index = valueIndex("bool");
    EXPECT_TRUE(model()->flags(index) & Qt::ItemIsUserCheckable);
    EXPECT_EQ(index.data(Qt::CheckStateRole).toInt(), Qt::Checked);
    model()->setData(index, Qt::Unchecked, Qt::CheckStateRole);
    EXPECT_FALSE(mgr.get("bool")->getBOOL());
    // Exactly one, so neither creating the parameter nor loading the rows counted as a write.
    EXPECT_EQ(gate.writes, 1);
    // The same state again is still a write.
    model()->setData(index, Qt::Unchecked, Qt::CheckStateRole);
    EXPECT_EQ(gate.writes, 2);
    model()->setData(index, Qt::Checked, Qt::CheckStateRole);
    EXPECT_TRUE(mgr.get("bool")->getBOOL());
    EXPECT_EQ(index.data().toString(), "Yes");
}

TEST_F(ParamsBrowserTest, AliasesAreChosenByName)
{
    auto* editor = qobject_cast<QComboBox*>(openEditor(browser, valueIndex("mode")));
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->count(), 3);
    EXPECT_EQ(editor->currentText(), "Slow");
    // This only selects the entry; the parameter is written when Return commits the editor.
    editor->setCurrentText("Off");
    QTest::keyClick(editor, Qt::Key_Return);
    QCoreApplication::processEvents();
    // "Off" is at position 2 of the list but has the value 0. Had the position been written, the
    // parameter would still read 2, which is "Slow".
    EXPECT_EQ(mgr.get("mode")->getU32(), 0u);
    EXPECT_EQ(mgr.get("mode")->getAliasValue(), "Off");
    EXPECT_EQ(dynamic_cast<QListProperty*>(row("mode"))->selectedText(), "Off");
}

TEST_F(ParamsBrowserTest, RefreshUpdatesExactlyTheRowsThatDiffer)
{
    // These writes bypass the browser, so its rows are out of date until the refresh.
    mgr.get("u64")->setU64(5);
    mgr.get("i64")->setI64(-6);
    mgr.get("text")->setString("changed");
    mgr.get("mode")->setU32(1);
    // The spy is set up after the writes and before the refresh, so it records the refresh alone.
    // The names arrive in row order, i64 before u64, although u64 was written first.
    QSignalSpy changed(model(), &QAbstractItemModel::dataChanged);
    browser.refreshParams();
    QStringList names;
    for (const QList<QVariant>& args : changed)
        names << args[0].value<QModelIndex>().siblingAtColumn(0).data().toString();
    // Alias rows are always repainted; the others only when their value differs.
    EXPECT_EQ(names, QStringList({"i64", "u64", "text", "mode"}));
    EXPECT_EQ(row("u64")->getValue().toULongLong(), 5u);
    EXPECT_EQ(row("i64")->getValue().toLongLong(), -6);
    EXPECT_EQ(row("text")->getValue().toString(), "changed");
    EXPECT_EQ(dynamic_cast<QListProperty*>(row("mode"))->selectedText(), "Fast");
}

TEST_F(ParamsBrowserTest, NullListKeepsTheRows)
{
    // A null list is ignored: the browser keeps the list it has, along with all its rows.
    browser.setParams(nullptr);
    EXPECT_EQ(browser.params(), &mgr);
    EXPECT_EQ(model()->rowCount(), 15);
}

TEST_F(ParamsBrowserTest, ListThatChangesWhileShown)
{
    // A parameter removed underneath: an edit of its row is refused with a clear text, and
    // the rows follow the list once the edit is over.
    QProperty* gone = row("i16");
    ASSERT_EQ(mgr.remove(mgr.get("i16")), 0);
    // The row still exists at this point, since nothing has told the browser about the removal.
    // The edit itself brings it to light.
    EXPECT_TRUE(model()->setData(model()->getIndexFromProperty(gone, 1), 5));
    EXPECT_EQ(browser.lastError(), "Parameter \"i16\" does not exist any more");
    // The row is not removed inside setData, which is still working on it, but later from the
    // event loop, hence the waiting check.
    QTRY_COMPARE(model()->rowCount(), 14);
    EXPECT_EQ(row("i16"), nullptr);

    // A parameter added underneath appears at the next refresh.
    mgr.createI32("late", "", 1, nullptr, 0, 0);
    browser.refreshParams();
    EXPECT_EQ(model()->rowCount(), 15);
    EXPECT_NE(row("late"), nullptr);
}

TEST_F(ParamsBrowserTest, RowRemovedWhileItsEditorIsOpen)
{
    QWidget* editor = openEditor(browser, valueIndex("limited"));
    ASSERT_NE(editor, nullptr);
    QPointer<QWidget> watch(editor);
    // Rebuilds all rows while the editor of one of them is still open.
    browser.loadParams();
    // Objects given to deleteLater are deleted when this event is delivered. processEvents would
    // not do that here, so the events are sent explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(watch.isNull());
    // The editor went away without committing anything.
    EXPECT_EQ(mgr.get("limited")->getI32(), 10);
    // The rebuilt row edits as before.
    edit("limited", "20");
    EXPECT_EQ(mgr.get("limited")->getI32(), 20);
}

TEST_F(ParamsBrowserTest, TextThatDoesNotParseIsRefusedByTheRow)
{
    // The text cannot be turned into an int, so the row drops it before the parameter is touched.
    // That is why the gate counts no write, whereas a value refused by gateChange would count as
    // one.
    EXPECT_TRUE(model()->setData(valueIndex("limited"), QStringLiteral("twelve")));
    EXPECT_EQ(mgr.get("limited")->getI32(), 10);
    EXPECT_EQ(gate.writes, 0);
    EXPECT_TRUE(model()->setData(valueIndex("u64"), QStringLiteral("-1")));
    EXPECT_EQ(mgr.get("u64")->getU64(), std::numeric_limits<uint64_t>::max());
}

TEST(ParamsBrowser, CustomDelegatePaintsComparisonsAndStripes)
{
    QPropertyModel model;
    model.addProperty(new QStringProperty("a", "x > 1", true), "a");
    model.addProperty(new QStringProperty("b", "x < 1", true), "b");
    model.addProperty(new QStringProperty("c", "x = 1", true), "c");
    model.addProperty(new QStringProperty("d", "plain", true), "d");
    CustomDelegate delegate;
    QImage image(60, 30, QImage::Format_ARGB32);
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, 60, 30);
    // A fixed base colour keeps the expected stripe independent of the desktop's palette.
    option.palette.setColor(QPalette::Base, Qt::white);
    // One colour each for ">", "<" and "=", in the order of the rows. The last row has no
    // comparison sign and gets the base colour slightly darkened.
    const QColor expected[] = {QColor(255, 200, 200), QColor(255, 223, 186), QColor(200, 255, 200),
                               QColor(Qt::white).darker(110)};
    for (int r = 0; r < 4; ++r) {
        // Wipes the previous row's picture, so a delegate that paints nothing fails instead of
        // passing on old pixels.
        image.fill(Qt::black);
        QPainter painter(&image);
        delegate.paint(&painter, option, model.index(r, 1));
        painter.end();
        // The pixel lies near the top right corner, away from where left-aligned text as short as
        // this is drawn, so it shows the background.
        EXPECT_EQ(image.pixelColor(57, 1).rgb(), expected[r].rgb()) << r;
    }
}

} // namespace
