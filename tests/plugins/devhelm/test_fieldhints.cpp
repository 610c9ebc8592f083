// What the device window tells a user about its fields and how the keyboard walks it: every
// number field says what it holds (a tool tip) and in which unit, and Tab leaves each table.
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTableView>
#include <QTest>
#include <QValidator>
#include <gtest/gtest.h>

#include <memory>

#include "devhelmhost.h"
#include "devview.h"
#include "dlgdevstgmpx2.h"
#include "dlgdevstgmpx3.h"
#include "dlgdevstgtpx3.h"
#include "mainwindow.h"
#include "qsmallwidgets.h"
#include "thresholdrule.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevMpx3.h"
#include "zv/IDevTpx3.h"

using namespace devhelmtest;
using namespace PluginDevhelm;

namespace {

// A field a user types a number into: spin boxes, and line edits that take numbers only
// (the line edit inside a spin box or a combo box is the box's own).
bool isNumberField(QWidget* w)
{
    if (qobject_cast<QAbstractSpinBox*>(w))
        return !static_cast<QAbstractSpinBox*>(w)->isReadOnly();
    auto* edit = qobject_cast<QLineEdit*>(w);
    if (!edit || edit->isReadOnly())
        return false;
    if (qobject_cast<QAbstractSpinBox*>(edit->parentWidget()) || qobject_cast<QComboBox*>(edit->parentWidget()))
        return false;
    return qobject_cast<QDoubleLineEdit*>(edit) || edit->validator();
}

// A unit in brackets in a label's text ("Time [s]:"), or empty.
QString bracketedUnit(const QWidget* w)
{
    auto* label = qobject_cast<const QLabel*>(w);
    if (!label)
        return QString();
    const QString text = label->text();
    const int open = text.indexOf('['), close = text.indexOf(']');
    return open >= 0 && close > open + 1 ? text.mid(open + 1, close - open - 1) : QString();
}

// The unit a field shows: its suffix, or a bracketed unit in the label beside it or above it
// in its grid.
QString unitOf(QWidget* field)
{
    if (auto* spin = qobject_cast<QSpinBox*>(field); spin && !spin->suffix().trimmed().isEmpty())
        return spin->suffix().trimmed();
    if (auto* spin = qobject_cast<QDoubleSpinBox*>(field); spin && !spin->suffix().trimmed().isEmpty())
        return spin->suffix().trimmed();
    QWidget* parent = field->parentWidget();
    auto* grid = parent ? qobject_cast<QGridLayout*>(parent->layout()) : nullptr;
    const int index = grid ? grid->indexOf(field) : -1;
    if (index < 0)
        return QString();
    int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
    grid->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
    for (auto [r, c] : {std::pair{row, column - 1}, std::pair{row - 1, column}}) {
        QLayoutItem* item = r >= 0 && c >= 0 ? grid->itemAtPosition(r, c) : nullptr;
        if (item && item->widget() && !bracketedUnit(item->widget()).isEmpty())
            return bracketedUnit(item->widget());
    }
    return QString();
}

// Fields that hold a plain number of things (frames, repeats, an index, a pixel value), whose
// tool tip says what is counted.
bool isPlainNumber(const QWidget* field)
{
    static const QStringList names{"spCount", "spRepeat", "sbCount", "sbFrame", "sbMaskValue", "sbThlShift"};
    return names.contains(field->objectName());
}

std::unique_ptr<MainWindow> shownWindow()
{
    auto window = std::make_unique<MainWindow>(nullptr, core(), false);
    window->onInitialize();
    window->show();
    for (int round = 0; round < 5; ++round)
        QApplication::processEvents();
    return window;
}

} // namespace

TEST(FieldHints, EveryNumberFieldOfEveryViewHasAToolTipAndAUnit)
{
    auto window = shownWindow();
    ASSERT_FALSE(window->allViews().isEmpty());
    int fields = 0;
    for (DevView* view : window->allViews()) {
        SCOPED_TRACE(view->fullName().toStdString());
        for (QWidget* w : view->findChildren<QWidget*>()) {
            if (!isNumberField(w))
                continue;
            ++fields;
            EXPECT_FALSE(w->toolTip().trimmed().isEmpty()) << w->objectName().toStdString() << " has no tool tip";
            if (w->parentWidget() && w->parentWidget()->objectName() == "wgDacs") {
                // The DAC boxes under their DAC's name.
                EXPECT_TRUE(w->toolTip().contains("DAC steps")) << w->toolTip().toStdString();
            } else if (!isPlainNumber(w)) {
                EXPECT_FALSE(unitOf(w).isEmpty()) << w->objectName().toStdString() << " shows no unit";
            }
        }
    }
    EXPECT_GT(fields, 10);
    window->onExit();
}

TEST(FieldHints, ThresholdBoxesShowTheUnitTheirValueIsSentIn)
{
    struct Case {
        bool calibrated;
        unsigned chips;
        const char* suffix;
        const char* tip;
    } cases[] = {{true, 1, " keV", "Thl in keV"},
                 {true, 3, " keV", "Thl in keV"},
                 {false, 1, " DAC", "Thl in DAC steps (no energy"},
                 {false, 3, " DAC", "Thl in DAC steps, relative"}};
    for (const Case& c : cases) {
        QDoubleSpinBox box;
        showThresholdUnit(&box, c.calibrated, c.chips, "Thl");
        EXPECT_EQ(box.suffix().toStdString(), c.suffix) << c.calibrated << " " << c.chips;
        EXPECT_TRUE(box.toolTip().startsWith(c.tip)) << box.toolTip().toStdString();
        // A box with a tool tip of its own keeps it.
        box.setToolTip("own");
        showThresholdUnit(&box, c.calibrated, c.chips, "Thl", true);
        EXPECT_EQ(box.toolTip(), "own");
    }

    // In the window each threshold box's suffix agrees with the label beside it.
    auto window = shownWindow();
    int boxes = 0;
    for (DevView* view : window->allViews())
        for (const char* name : {"spThreshold0", "spThreshold1", "spThreshold", "sbThreshold"})
            for (QDoubleSpinBox* box : view->findChildren<QDoubleSpinBox*>(name)) {
                ++boxes;
                const QString label = bracketedUnit(box->parentWidget()->findChild<QLabel*>(
                    QString("lThreshold") + QString(name).remove("spThreshold").remove("sbThreshold")));
                EXPECT_EQ(box->suffix().trimmed(), label == "keV" ? "keV" : "DAC")
                    << view->fullName().toStdString() << " " << name;
            }
    EXPECT_GE(boxes, 6);
    window->onExit();
}

TEST(FieldHints, TabLeavesEveryTableOfTheWindowAndItsDialogs)
{
    auto window = shownWindow();
    QList<QTableView*> tables = window->findChildren<QTableView*>();
    ASSERT_FALSE(tables.isEmpty());
    for (QTableView* table : tables)
        EXPECT_FALSE(table->tabKeyNavigation()) << table->objectName().toStdString();
    // The settings dialogs' tables (device information, chips, calibration).
    {
        auto* mpx2 = dynamic_cast<zv::IDevMpx2*>(static_cast<zv::IDev*>(timepixDevice()));
        auto* mpx3 = dynamic_cast<zv::IDevMpx3*>(static_cast<zv::IDev*>(simDevice()));
        auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(static_cast<zv::IDev*>(timepix3Device()));
        ASSERT_TRUE(mpx2 && mpx3 && tpx3);
        DlgDevStgMpx2 dlgMpx2(nullptr, mpx2);
        DlgDevStgMpx3 dlgMpx3(nullptr, mpx3, core());
        DlgDevStgTpx3 dlgTpx3(nullptr, tpx3);
        for (QDialog* dialog : {static_cast<QDialog*>(&dlgMpx2), static_cast<QDialog*>(&dlgMpx3),
                                static_cast<QDialog*>(&dlgTpx3)}) {
            const QList<QTableView*> own = dialog->findChildren<QTableView*>();
            EXPECT_FALSE(own.isEmpty()) << dialog->objectName().toStdString();
            for (QTableView* table : own)
                EXPECT_FALSE(table->tabKeyNavigation())
                    << dialog->objectName().toStdString() << " " << table->objectName().toStdString();
        }
    }

    // The image-information table of the first pixel view: Tab from one of its cells moves
    // on to the next control, Shift+Tab back.
    QTableView* info = nullptr;
    for (QTableView* table : tables)
        if (table->objectName() == "tbImageInfo" && table->isVisible()) {
            info = table;
            break;
        }
    ASSERT_NE(info, nullptr);
    window->activateWindow();
    info->setFocus(Qt::TabFocusReason);
    info->setCurrentIndex(info->model()->index(0, 0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == info; }, 2000));
    QTest::keyClick(info, Qt::Key_Tab);
    EXPECT_NE(QApplication::focusWidget(), info);
    EXPECT_NE(info->currentIndex(), info->model()->index(0, 1));
    info->setFocus(Qt::TabFocusReason);
    QTest::keyClick(info, Qt::Key_Backtab);
    EXPECT_NE(QApplication::focusWidget(), info);
    window->onExit();
}
