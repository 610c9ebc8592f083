// The property tree: rows and their tree, the model's roles and flags, the editors of each
// kind with their limits, the delegate and the view.
#include "kithelpers.h"
#include "qproperty.h"
#include "qpropertymodel.h"
#include "qpropertytreeview.h"

#include <QComboBox>
#include <QFont>
#include <QLocale>
#include <QSignalSpy>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <limits>

namespace {

// The rows are created with new because a parent deletes its children: the last line deletes top,
// and a and b go with it, so the test frees neither of them itself.
TEST(PropertyRows, TreeOwnershipAndMoves)
{
    auto* top = new QProperty("top", true);
    auto* a = new QProperty("a", true);
    auto* b = new QProperty("b", true);
    EXPECT_EQ(top->addChild(a), 0);
    EXPECT_EQ(top->addChild(b), 1);
    EXPECT_EQ(top->addChild(a), 0) << "a second add keeps one entry";
    EXPECT_EQ(top->getRowCount(), 2);
    EXPECT_EQ(top->addChild(nullptr), -1);
    // No loops: a row cannot hold itself or an ancestor.
    EXPECT_EQ(top->addChild(top), -1);
    // a is already a child of top, so accepting this would make each row an ancestor of the other.
    // The refusal must also leave top without a parent, which the next check confirms.
    EXPECT_EQ(a->addChild(top), -1);
    EXPECT_EQ(top->getParent(), nullptr);

    // Moving b under a removes it from top.
    b->setParent(a);
    // setParent works on both lists: b leaves top and becomes child 0 of a. A position outside the
    // list, -1 included, gives a null pointer, and a row that is not a child is reported as row
    // -1.
    EXPECT_EQ(top->getChildren(), QList<QProperty*>({a}));
    EXPECT_EQ(a->getChild(0), b);
    EXPECT_EQ(a->getChild(1), nullptr);
    EXPECT_EQ(a->getChild(-1), nullptr);
    EXPECT_EQ(top->getChildRow(b), -1);

    // removeChild only detaches. a stays alive and keeps b as its child, but belongs to no row
    // until it is added to top again.
    top->removeChild(a);
    EXPECT_EQ(a->getParent(), nullptr);
    EXPECT_EQ(top->getRowCount(), 0);
    // Deleting a row deletes its children; deleting a child detaches it first.
    top->addChild(a);
    auto* c = new QProperty("c", true);
    a->addChild(c);
    // a's list must lose c while c is being destroyed. If the entry stayed, deleting top would
    // later delete c a second time.
    delete c;
    EXPECT_EQ(a->getChildren(), QList<QProperty*>({b}));
    delete top;
}

TEST(PropertyRows, DataRolesAndFlags)
{
    // Each entry is one call of data(column, role) on row. Column 0 is the name, 1 the value and 2
    // the description; an invalid QVariant stands for a role the cell does not answer.
    struct Case {
        const char* what;
        QProperty* row;
        int column;
        int role;
        QVariant expected;
    };
    // These rows live on the stack and stay without a parent, since a parent would delete them.
    QProperty plain("plain", true);
    plain.setValue(42);
    plain.setDescription("about plain");
    QBoolProperty yes("flag", "a flag", true, true);
    QEmptyProperty heading("Section");
    heading.setDescription("heading text");
    const Case cases[] = {
        {"name", &plain, 0, Qt::DisplayRole, "plain"},
        {"name has no edit role", &plain, 0, Qt::EditRole, QVariant()},
        {"value", &plain, 1, Qt::DisplayRole, 42},
        {"value edit", &plain, 1, Qt::EditRole, 42},
        {"description", &plain, 2, Qt::DisplayRole, "about plain"},
        {"tool tip anywhere", &plain, 0, Qt::ToolTipRole, "about plain"},
        {"other role", &plain, 1, Qt::FontRole, QVariant()},
        {"bool text", &yes, 1, Qt::DisplayRole, "Yes"},
        {"bool check", &yes, 1, Qt::CheckStateRole, int(Qt::Checked)},
        {"bool other", &yes, 1, Qt::UserRole, true},
        {"heading name", &heading, 0, Qt::DisplayRole, "Section"},
        {"heading value", &heading, 1, Qt::DisplayRole, QVariant()},
        {"heading background", &heading, 1, Qt::BackgroundRole, QBrush(QColor(217, 217, 217))},
        {"heading description", &heading, 2, Qt::EditRole, "heading text"},
    };
    for (const Case& c : cases) {
        const QVariant got = c.row->data(c.column, c.role);
        // An expected int is compared through toInt() when the row answers with another type,
        // because QVariant equality may depend on the type as well. The check state is such a
        // value: Qt::Checked is 2, and a row may hand it out as the enum or as an int.
        if (c.expected.typeId() == QMetaType::Int && got.typeId() != QMetaType::Int)
            EXPECT_EQ(got.toInt(), c.expected.toInt()) << c.what;
        else
            EXPECT_EQ(got, c.expected) << c.what;
    }
    // Only the weight is compared. Comparing the whole font would tie the check to the default
    // family and size of the machine running it.
    EXPECT_EQ(heading.data(0, Qt::FontRole).value<QFont>().weight(), QFont::Bold);

    QProperty fixed("fixed", false);
    QBoolProperty lockedFlag("locked", false, false);
    struct FlagCase {
        const char* what;
        QProperty* row;
        int column;
        Qt::ItemFlags expected;
    };
    const Qt::ItemFlags se = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    // A read-only value normally keeps the two base flags and merely lacks ItemIsEditable. The
    // bool row differs: it is toggled through its check box, so it has ItemIsUserCheckable in
    // place of ItemIsEditable, and once read-only its value cell has no flags at all.
    const FlagCase flagCases[] = {
        {"name", &plain, 0, se},
        {"value editable", &plain, 1, se | Qt::ItemIsEditable},
        {"value read-only", &fixed, 1, se},
        {"description", &plain, 2, se},
        {"beyond", &plain, 3, Qt::NoItemFlags},
        {"bool", &yes, 1, se | Qt::ItemIsUserCheckable},
        {"bool read-only", &lockedFlag, 1, Qt::NoItemFlags},
        {"heading value", &heading, 1, se},
    };
    for (const FlagCase& c : flagCases)
        EXPECT_EQ(c.row->flags(c.column), c.expected) << c.what;
}

TEST(PropertyRows, SetDataReportsChanges)
{
    QProperty plain("p", true);
    // The result tells whether something was written. The first 1 is new, the second equals the
    // stored value, and the 2 comes under a role that does not write, so the row ends with 1.
    EXPECT_TRUE(plain.setData(1, Qt::EditRole));
    EXPECT_FALSE(plain.setData(1, Qt::EditRole));
    EXPECT_FALSE(plain.setData(2, Qt::DisplayRole));
    EXPECT_EQ(plain.getValue(), 1);

    // A bool row is written through the check state role. Because it answers true even for a
    // repeated state, a caller cannot learn from the result whether the value differs from before.
    QBoolProperty flag("f", false, true);
    EXPECT_TRUE(flag.setData(Qt::Checked, Qt::CheckStateRole));
    EXPECT_TRUE(flag.setData(Qt::Checked, Qt::CheckStateRole)) << "a toggle is always a change";
    EXPECT_TRUE(flag.getValue().toBool());
    EXPECT_FALSE(flag.setData(true, Qt::DisplayRole));

    // Numeric rows take only numbers of their type within their limits.
    QIntegerProperty count("n", 5, 0, 10, true);
    // Text is accepted as long as it parses: "7" is stored and equals the number 7. "abc" does not
    // parse, and 11 is a number but lies above the maximum of 10.
    EXPECT_FALSE(count.setData(QStringLiteral("abc"), Qt::EditRole));
    EXPECT_FALSE(count.setData(11, Qt::EditRole));
    EXPECT_TRUE(count.setData(QStringLiteral("7"), Qt::EditRole));
    EXPECT_EQ(count.getValue(), 7);
    // 18446744073709551615 is 2 to the power 64 minus 1, too large for a signed 64-bit integer, so
    // the text has to be parsed as unsigned. "-1" must be refused instead of wrapping round to
    // that same maximum.
    QULongProperty big("u", 1, 0, std::numeric_limits<quint64>::max(), true);
    EXPECT_FALSE(big.setData(QStringLiteral("-1"), Qt::EditRole));
    EXPECT_TRUE(big.setData(QStringLiteral("18446744073709551615"), Qt::EditRole));
    EXPECT_EQ(big.getValue().toULongLong(), std::numeric_limits<quint64>::max());
    QDoubleProperty ratio("r", 0.5, 0, 1, 3, true);
    // "1,5" has to fail however the comma is read: as a decimal point it gives 1.5, which is above
    // the maximum of 1, and as a group separator it gives 15. 2.0 fails on the limit alone.
    EXPECT_FALSE(ratio.setData(QStringLiteral("1,5"), Qt::EditRole));
    EXPECT_FALSE(ratio.setData(2.0, Qt::EditRole));
    EXPECT_TRUE(ratio.setData(0.25, Qt::EditRole));
}

TEST(PropertyEditors, KindsAndLimits)
{
    // Declared first, parent is destroyed after the rows below. Editors still open at the end may
    // therefore outlive the rows that made them, and neither side's destructor may rely on the
    // other.
    QWidget parent;
    QStyleOptionViewItem option;

    QIntegerProperty count("n", 5, -3, 9, true);
    auto* spin = qobject_cast<QSpinBox*>(count.createEditor(&parent, option, nullptr));
    ASSERT_NE(spin, nullptr);
    EXPECT_EQ(spin->minimum(), -3);
    EXPECT_EQ(spin->maximum(), 9);
    EXPECT_EQ(spin->value(), 5);
    EXPECT_TRUE(spin->isEnabled());
    EXPECT_EQ(spin->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    spin->setValue(8);
    // getEditorData reads the widget it is given, so it returns the 8 just set and not the 5 the
    // row was built with. A widget that is no spin box gives 0, not an invalid value.
    EXPECT_EQ(count.getEditorData(spin), 8);
    EXPECT_EQ(count.getEditorData(&parent), 0);

    QIntegerProperty fixed("f", 1, 0, 2, false);
    // A read-only row still creates an editor when asked directly, only a disabled one. That no
    // editor opens for such a row is a matter of the view, tested further down.
    QWidget* disabled = fixed.createEditor(&parent, option, nullptr);
    EXPECT_FALSE(disabled->isEnabled());

    struct DoubleCase {
        double minimum;
        double step;
        int decimals;
    };
    // The step and the decimals follow from the minimum: 0.001 gives steps of 0.001 with 3
    // decimals, 0.5 gives steps of 0.5 with none. A minimum of zero or a huge negative one offers
    // no useful step, and the editor uses 0.0001 with 4 decimals.
    for (const DoubleCase& c : {DoubleCase{-1e100, 0.0001, 4}, DoubleCase{0, 0.0001, 4},
                                DoubleCase{0.001, 0.001, 3}, DoubleCase{0.5, 0.5, 0}}) {
        // With no decimals a minimum of 0.5 cannot be held exactly. Rounded to 1 it still lies
        // within the row's limits, while 0 would let the editor offer a number below them.
        QDoubleProperty d("d", 1.0, c.minimum, 100, 5, true);
        auto* dspin = qobject_cast<QPTVDoubleSpinBox*>(d.createEditor(&parent, option, nullptr));
        ASSERT_NE(dspin, nullptr);
        EXPECT_DOUBLE_EQ(dspin->singleStep(), c.step) << c.minimum;
        EXPECT_EQ(dspin->decimals(), c.decimals) << c.minimum;
        // Fewer decimals may round the lower limit up, never below the row's.
        EXPECT_GE(dspin->minimum(), c.minimum);
    }

    // A value the double editor cannot show in its decimals survives an untouched edit.
    QDoubleProperty tiny("t", 1.23456e-7, -1, 1, 5, true);
    auto* tspin = qobject_cast<QPTVDoubleSpinBox*>(tiny.createEditor(&parent, option, nullptr));
    // Rounded to the editor's decimals this number becomes zero, so simply reading the spin box
    // would replace the row's value with 0. An untouched editor must give back the original
    // number, and a changed one the new number.
    EXPECT_EQ(tiny.getEditorData(tspin).toDouble(), 1.23456e-7);
    tspin->setValue(0.5);
    EXPECT_EQ(tiny.getEditorData(tspin).toDouble(), 0.5);
    // It shows its numbers in its own locale and reads back what it shows.
    for (const QLocale& locale : {QLocale(QLocale::English), QLocale(QLocale::German, QLocale::Germany), QLocale::c()}) {
        tspin->setLocale(locale);
        const QString point = locale.decimalPoint();
        // The text starts with a padding space and uses the decimal point of the locale, so one
        // half reads " 0.5" in English and " 0,5" in German.
        EXPECT_EQ(tspin->textFromValue(0.5), " 0" + point + "5") << locale.name().toStdString();
        // There is no group separator; with one, the English text would be "1,234" and the German
        // "1.234".
        EXPECT_EQ(tspin->textFromValue(1234), "1234") << locale.name().toStdString();
        EXPECT_DOUBLE_EQ(tspin->valueFromText(tspin->textFromValue(0.25).trimmed()), 0.25) << locale.name().toStdString();
    }

    // 64-bit rows edit their whole range.
    QLongProperty wide("l", std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::min(),
                       std::numeric_limits<qint64>::max(), true);
    // QSpinBox holds an int, which is too small for these rows. QLongSpinBox hands out its value
    // as a QVariant, so the same class serves the signed and the unsigned row.
    auto* lspin = qobject_cast<QLongSpinBox*>(wide.createEditor(&parent, option, nullptr));
    ASSERT_NE(lspin, nullptr);
    EXPECT_EQ(lspin->text(), "-9223372036854775808");
    // The value already is the smallest qint64. The limit has to be applied without computing
    // minimum minus 1, as signed overflow is undefined behaviour.
    lspin->stepBy(-1);
    EXPECT_EQ(lspin->value().toLongLong(), std::numeric_limits<qint64>::min()) << "clamped at the limit";
    lspin->stepBy(3);
    EXPECT_EQ(wide.getEditorData(lspin).toLongLong(), std::numeric_limits<qint64>::min() + 3);

    QULongProperty uwide("u", 0, 10, 20, true);
    auto* uspin = qobject_cast<QLongSpinBox*>(uwide.createEditor(&parent, option, nullptr));
    EXPECT_EQ(uspin->value().toULongLong(), 10u) << "a value below the range is raised to it";
    struct TextCase {
        const char* text;
        QValidator::State state;
    };
    // With limits of 10 to 20, "1" may still grow into 15 and an empty text may still be filled,
    // so both are intermediate. "25" is past the maximum and more digits only make it larger. The
    // long row of nines does not fit into 64 bits and must be refused, not wrapped into the range.
    for (const TextCase& c : {TextCase{"15", QValidator::Acceptable}, TextCase{"1", QValidator::Intermediate},
                              TextCase{"25", QValidator::Invalid}, TextCase{"-1", QValidator::Invalid},
                              TextCase{"1x", QValidator::Invalid}, TextCase{"", QValidator::Intermediate},
                              TextCase{"99999999999999999999999", QValidator::Invalid}}) {
        // validate takes text and cursor position by non-const reference, so both have to be
        // variables.
        QString text = QString::fromLatin1(c.text);
        int pos = 0;
        EXPECT_EQ(uspin->validate(text, pos), c.state) << c.text;
    }

    QListProperty choice("c", true);
    choice.setList({"one", "two", "three"});
    choice.setValue("two");
    auto* combo = qobject_cast<QComboBox*>(choice.createEditor(&parent, option, nullptr));
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->count(), 3);
    EXPECT_EQ(combo->currentText(), "two");
    // While the combo box exists, the row and the box stay tied: setSelectedText moves the box,
    // and selectedText reads from it.
    choice.setSelectedText("three");
    EXPECT_EQ(combo->currentText(), "three");
    EXPECT_EQ(choice.getEditorData(combo), "three");
    // Picking an entry in the box changes what selectedText() answers but not the stored value.
    // "one" is never committed, so once the box is deleted the row falls back to "three", which
    // setSelectedText had stored.
    combo->setCurrentText("one");
    EXPECT_EQ(choice.selectedText(), "one");
    // Once the editor is gone the row answers from its value.
    delete combo;
    // The box is already destroyed at this call, so the row must have noticed that and must not
    // follow its old pointer.
    EXPECT_EQ(choice.selectedText(), "three");
    choice.setSelectedText("two");
    EXPECT_EQ(choice.getValue(), "two");

    QStringProperty text("s", "x", true);
    // Null means that the row brings no editor of its own. The view then opens a QLineEdit for it,
    // as the view test shows.
    EXPECT_EQ(text.createEditor(&parent, option, nullptr), nullptr);
}

TEST(PropertyModel, AddFindAndNavigate)
{
    QPropertyModel model;
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    auto* group = new QEmptyProperty("Group");
    EXPECT_TRUE(model.addProperty(group, "group"));
    auto* child = new QIntegerProperty("child", 1, 0, 5, true);
    // The third argument is the key of the parent row. It is looked up among the keys known so
    // far, so group has to be added before child.
    EXPECT_TRUE(model.addProperty(child, "child", "group"));
    EXPECT_FALSE(model.addProperty(child, "child", "group")) << "already a child of that parent";
    EXPECT_FALSE(model.addProperty(nullptr, "x"));
    EXPECT_FALSE(model.addProperty(group, "g2", "child")) << "a row cannot go under its own child";
    auto* stray = new QProperty("stray", true);
    EXPECT_TRUE(model.addProperty(stray, "stray", "no such key")) << "unknown parent key: top level";
    // Only successful additions may signal: group, child and stray make 3, while the three refused
    // calls leave no trace.
    EXPECT_EQ(inserted.count(), 3);
    EXPECT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.columnCount(), 2);

    const QModelIndex groupIndex = model.index(0, 0);
    EXPECT_EQ(model.getProperty(groupIndex), group);
    EXPECT_EQ(model.rowCount(groupIndex), 1);
    EXPECT_EQ(model.rowCount(model.index(0, 1)), 1);
    const QModelIndex childIndex = model.index(0, 1, groupIndex);
    EXPECT_EQ(childIndex.data().toInt(), 1);
    // Parent indexes are given in column 0. childIndex lies in column 1, yet its parent equals
    // groupIndex, which was taken at column 0.
    EXPECT_EQ(model.parent(childIndex), groupIndex);
    EXPECT_FALSE(model.parent(groupIndex).isValid());
    EXPECT_FALSE(model.index(5, 0).isValid());
    EXPECT_FALSE(model.index(0, 2).isValid());
    EXPECT_EQ(model.getProperty("child"), child);
    EXPECT_EQ(model.getProperty("none"), nullptr);
    // The root is the row behind the invalid index, and the reverse agrees: asking for the index
    // of the root gives an invalid one, as checked a few lines below.
    EXPECT_EQ(model.getProperty(QModelIndex()), model.rootProperty());
    EXPECT_EQ(model.getIndexFromProperty(child, 1), childIndex);
    EXPECT_FALSE(model.getIndexFromProperty(child, 2).isValid());
    EXPECT_FALSE(model.getIndexFromProperty(nullptr, 0).isValid());
    EXPECT_FALSE(model.getIndexFromProperty(model.rootProperty(), 0).isValid());

    model.setShowDescription(true);
    EXPECT_EQ(model.columnCount(), 3);
    // Children are reported under the name and value columns, where group counted 1 above, but not
    // under the description column.
    EXPECT_EQ(model.rowCount(model.index(0, 2)), 0);
    EXPECT_EQ(model.headerData(0, Qt::Horizontal, Qt::DisplayRole), "Property");
    EXPECT_EQ(model.headerData(2, Qt::Horizontal, Qt::DisplayRole), "Description");
    EXPECT_FALSE(model.headerData(3, Qt::Horizontal, Qt::DisplayRole).isValid());
    // A vertical header shows the section number itself and does not compare it with the number of
    // rows, which is 2 here.
    EXPECT_EQ(model.headerData(4, Qt::Vertical, Qt::DisplayRole), 4);

    // A row moved under another parent leaves its old place.
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    // Adding child again under its own parent was refused, but here the parent differs, so the
    // call is a move. The top level goes from 2 rows to 1 and group from 1 to 2.
    EXPECT_TRUE(model.addProperty(stray, "stray", "group"));
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.rowCount(groupIndex), 2);

    // This only touches the lookup by key. child stays alive and can be registered again under
    // another key.
    model.deletePropertyFromMaps(child);
    EXPECT_EQ(model.getProperty("child"), nullptr);
    model.addPropertyToMaps(child, "again");
    EXPECT_EQ(model.getProperty("again"), child);

    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    // The keys have to go together with the rows; a key left behind would still lead to a row that
    // is no longer in the tree.
    model.clear();
    EXPECT_EQ(reset.count(), 1);
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(model.getProperty("again"), nullptr);
    // The model can be filled again after clear(). createProperty builds the row and adds it in
    // one call, so its value 3 is found at row 0, column 1.
    EXPECT_NE(model.createProperty("k", "made", QString(), 3), nullptr);
    EXPECT_EQ(model.index(0, 1).data(), 3);
}

TEST(PropertyModel, SetDataSignalsAndRowsWithoutParent)
{
    QPropertyModel model;
    auto* group = new QProperty("group", true);
    auto* child = new QProperty("child", true);
    // With this setting one write to child emits dataChanged twice, for its parent group as well
    // as for child.
    child->setUpdateBehaviour(true, false);
    model.addProperty(group, "group");
    model.addProperty(child, "child", "group");
    QSignalSpy byEditor(&model, &QPropertyModel::onDataChangedByEditor);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

    EXPECT_TRUE(model.setData(child, 5));
    ASSERT_EQ(byEditor.count(), 1);
    EXPECT_EQ(byEditor[0][0].value<QProperty*>(), child);
    ASSERT_EQ(changed.count(), 2) << "the parent first, then the row";
    EXPECT_EQ(changed[0][0].value<QModelIndex>(), model.getIndexFromProperty(group, 1));
    EXPECT_EQ(changed[1][0].value<QModelIndex>(), model.getIndexFromProperty(child, 1));

    // Other columns and unchanged values: nothing written, still true.
    EXPECT_TRUE(model.setData(model.getIndexFromProperty(child, 0), 9));
    EXPECT_TRUE(model.setData(child, 5));
    // True from the model's setData does not mean that something was written: after both calls the
    // editor signal still stands at 1 and the value at 5. The row's own setData differs, answering
    // false to an unchanged value.
    EXPECT_EQ(byEditor.count(), 1);
    EXPECT_EQ(child->getValue(), 5);
    EXPECT_TRUE(model.setData(QStringLiteral("child"), 6));
    EXPECT_FALSE(model.setData(QStringLiteral("nobody"), 6));

    // Rows without parent, and rows of no model, are not written through the model.
    QProperty loose("loose", true);
    EXPECT_FALSE(model.getIndexFromProperty(&loose, 1).isValid());
    EXPECT_FALSE(model.setData(&loose, 1));
    EXPECT_FALSE(model.setData(QModelIndex(), 1));
    EXPECT_FALSE(loose.getValue().isValid());
    model.addPropertyToMaps(&loose, "loose");
    // Being found by key is not enough. loose has no place in the tree and so no index, and the
    // write is refused.
    EXPECT_FALSE(model.setData(QStringLiteral("loose"), 1));
    // The key leads to loose, but a row outside the tree cannot bring the new one into the model.
    // It becomes the second top-level row next to group.
    EXPECT_TRUE(model.addProperty(new QProperty("under loose", true), "x", "loose")) << "goes to the top";
    EXPECT_EQ(model.rowCount(), 2);
    // loose is declared after model and destroyed before it, so its key must be taken out now, or
    // the map would keep a pointer to a dead row.
    model.deletePropertyFromMaps(&loose);

    changed.clear();
    // setValue goes straight to the row, and onDataChangedByModel then tells the views. One signal
    // is expected in all: the parent is not announced as it was for an edit, and loose has no
    // index to announce.
    child->setValue(8);
    model.onDataChangedByModel(child);
    model.onDataChangedByModel(&loose);
    EXPECT_EQ(changed.count(), 1);
}

TEST(PropertyView, EditingThroughTheView)
{
    QPropertyModel model;
    auto* count = new QIntegerProperty("count", 1, 0, 50, true);
    auto* name = new QStringProperty("name", "abc", true);
    auto* fixed = new QIntegerProperty("fixed", 3, 0, 5, false);
    model.addProperty(count, "count");
    model.addProperty(name, "name");
    model.addProperty(fixed, "fixed");
    QPropertyTreeView view(&model);
    view.resize(400, 300);
    view.show();
    // Editors and row rectangles are only meaningful once the view is laid out on screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_TRUE(view.alternatingRowColors());
    EXPECT_EQ(view.selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(view.itemDelegate(), view.delegate);

    QSignalSpy byEditor(&model, &QPropertyModel::onDataChangedByEditor);
    QWidget* editor = openEditor(view, model.getIndexFromProperty(count, 1));
    ASSERT_NE(qobject_cast<QSpinBox*>(editor), nullptr);
    typeAndCommit(editor, "42");
    EXPECT_EQ(count->getValue(), 42);
    editor = openEditor(view, model.getIndexFromProperty(count, 1));
    typeAndCommit(editor, "99");
    // 99 lies above the maximum of 50. The check leaves open which number remains after typing it,
    // as long as the limit holds.
    EXPECT_LE(count->getValue().toInt(), 50);

    editor = openEditor(view, model.getIndexFromProperty(name, 1));
    ASSERT_NE(qobject_cast<QLineEdit*>(editor), nullptr);
    typeAndCommit(editor, "xyz");
    EXPECT_EQ(name->getValue(), "xyz");
    // The edits to 42 and to "xyz" account for two signals. The attempt with 99 may add another,
    // depending on what the spin box makes of it, hence no exact count.
    EXPECT_GE(byEditor.count(), 2);

    // A read-only row opens no editor from the view.
    EXPECT_EQ(openEditor(view, model.getIndexFromProperty(fixed, 1)), nullptr);

    // With false the number is the height itself, and with true it is added to the standard
    // height. An absolute 0 brings the standard height back, so it is set before standard is
    // measured and the final 10 gives standard + 10.
    view.setRowHeight(25, false);
    EXPECT_EQ(view.visualRect(model.index(1, 0)).height(), 25);
    view.setRowHeight(0, false);
    const int standard = view.visualRect(model.index(1, 0)).height();
    view.setRowHeight(10, true);
    EXPECT_EQ(view.visualRect(model.index(1, 0)).height(), standard + 10);

    // Clearing the model while an editor is open closes the editor.
    editor = openEditor(view, model.index(0, 1));
    ASSERT_NE(editor, nullptr);
    // A QPointer becomes null when its widget is destroyed. Views release editors with
    // deleteLater, and no event loop runs here to carry that out, so the pending deletions are
    // delivered by hand after clear().
    QPointer<QWidget> watch(editor);
    model.clear();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(watch.isNull());
}

} // namespace
