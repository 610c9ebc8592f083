// The shared measurement widgets: the frame save dialog with its multi-frame question, the
// integer edit and the plot line filled from counts.
#include <QInputDialog>
#include <QLabel>
#include <QTest>
#include <QToolTip>

#include "huescanhost.h"
#include "modalscript.h"
#include "qintlineedit.h"
#include "qwplot.h"
#include "qzvfiletypedialogs.h"
#include "zv/IDataMgr.h"

#include <gtest/gtest.h>

using namespace hstest;
using namespace devhelmtest;

namespace {

// The dialog's filter entry of a file type.
QString entryOf(uint32_t typeId)
{
    // The core owns the lookup: an id it does not know gives a null type, and the result is then
    // an empty string instead of an entry. A type named N with extension e gives "N (*.e)", the
    // form in which a file dialog lists its name filters.
    zv::IFileType* type = core()->dataMgr()->fileTypeFromID(typeId);
    return type ? QString::fromUtf8(type->name()) + " (*." + type->extension() + ")" : QString();
}

ModalStep saveAs(const QString& path, const QString& filter)
{
    // The lambda captures by value because the step runs later, when the dialog is up and the
    // arguments of this call are gone.
    return stepOn<QFileDialog>("save as " + path.toStdString(), [=](QFileDialog* dialog) {
        dialog->selectNameFilter(filter);
        dialog->setDirectory(QFileInfo(path).absolutePath());
        // This finds the name field by the object name it has in Qt's own file dialog; a native
        // dialog has no such child widget.
        dialog->findChild<QLineEdit*>("fileNameEdit")->setText(path);
        // QFileDialog declares accept() protected, so it is called through the public QDialog one;
        // being virtual, it still runs the file dialog's version.
        static_cast<QDialog*>(dialog)->accept();
    });
}

// Answers the multi-frame question after checking its wording, its choices and the preselected
// one. The checks are non-fatal, so a mismatch still reaches accept() and the blocking call can
// return.
ModalStep pickItem(const QString& item)
{
    return stepOn<QInputDialog>("pick " + item.toStdString(), [=](QInputDialog* dialog) {
        EXPECT_EQ(dialog->windowTitle(), "Multiframe type");
        EXPECT_EQ(dialog->labelText(), "Please select the type of multi frame file");
        EXPECT_EQ(dialog->comboBoxItems(),
                  (QStringList{"ASCII Sparse", "ASCII Matrix", "Binary Sparse", "Binary Matrix"}));
        EXPECT_EQ(dialog->textValue(), "ASCII Sparse");
        dialog->setTextValue(item);
        dialog->accept();
    });
}

} // namespace

// The expected flags combine two bits: 2 for binary and 4 for sparse. Binary Sparse is 2 + 4 = 6,
// Binary Matrix 2, ASCII Matrix 0. Cancelling the question still returns a name and gives 4, the
// same as the preselected ASCII Sparse.
TEST(FrameSaveDialog, MultiFrameTypeAsksForItsForm)
{
    const QString dir = QString::fromStdString(freshDir());
    const QString zmf = entryOf(ZV_FTYPE_MULTI_FRAME), txt = entryOf(ZV_FTYPE_ASCII_FRAME);
    ASSERT_FALSE(zmf.isEmpty());
    struct Case {
        const char* name;
        QString filter;
        // A factory, so that a step is built only when its case runs; null marks a type that
        // brings no second dialog.
        std::function<ModalStep()> question;
        unsigned flags;
        uint32_t type;
    } cases[] = {
        {"binary sparse", zmf, [] { return pickItem("Binary Sparse"); }, 6, ZV_FTYPE_MULTI_FRAME},
        {"binary matrix", zmf, [] { return pickItem("Binary Matrix"); }, 2, ZV_FTYPE_MULTI_FRAME},
        {"ascii matrix", zmf, [] { return pickItem("ASCII Matrix"); }, 0, ZV_FTYPE_MULTI_FRAME},
        {"question cancelled", zmf, [] { return cancelDialog(); }, 4, ZV_FTYPE_MULTI_FRAME},
        {"other type", txt, nullptr, 0, ZV_FTYPE_ASCII_FRAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zv::IFileType* type = nullptr;
        // 99 is no expected result, so a case that expects 0 passes only if the call really writes
        // the flags.
        unsigned flags = 99;
        QString name;
        {
            ModalScript script;
            // Steps are queued before the call below, which blocks until its dialogs are closed.
            script.then(saveAs(dir + "/out", c.filter));
            if (c.question)
                script.then(c.question());
            name = QZvFileTypeDialogs::getFrameSaveFileName(core(), &type, &flags, "assaykit/test_frames", nullptr,
                                                            "Save data");
        }
        // Only the start is compared, which leaves room for an extension after "out".
        EXPECT_TRUE(name.startsWith(dir + "/out")) << name.toStdString();
        // Fatal, because the next check dereferences the pointer.
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(type->id(), c.type);
        EXPECT_EQ(flags, c.flags);
    }
}

TEST(FrameSaveDialog, CancelAsksNothingAndReturnsNoName)
{
    zv::IFileType* type = nullptr;
    unsigned flags = 99;
    // Both name and flags start with values the checks reject, so the call itself has to clear
    // them even when the user cancels.
    QString name = "x";
    {
        ModalScript script;
        script.then(cancelDialog());
        name = QZvFileTypeDialogs::getFrameSaveFileName(core(), &type, &flags, "assaykit/test_cancel", nullptr,
                                                        "Save data");
    }
    EXPECT_TRUE(name.isEmpty());
    EXPECT_EQ(flags, 0u);
}

TEST(FrameSaveDialog, OffersOnlyFrameTypes)
{
    // Declared outside the script's block, since the step fills it by reference and it is read
    // after the script is gone.
    QStringList offered;
    {
        ModalScript script;
        script.then(stepOn<QFileDialog>("read the filters", [&](QFileDialog* dialog) {
            offered = dialog->nameFilters();
            dialog->reject();
        }));
        QZvFileTypeDialogs::getFrameSaveFileName(core(), nullptr, nullptr, "assaykit/test_list", nullptr, "Save data");
    }
    EXPECT_TRUE(offered.contains(entryOf(ZV_FTYPE_MULTI_FRAME)));
    EXPECT_TRUE(offered.contains(entryOf(ZV_FTYPE_ASCII_FRAME)));
    EXPECT_FALSE(offered.contains(entryOf(ZV_FTYPE_TPX3_PIXELS_ASCII)));
}

// Typed keys pass through the validator, which drops a key that would make the text invalid; the
// table then checks the validator and value() separately.
TEST(IntLineEdit, TakesWholeNumbersOfThe32BitRange)
{
    QIntLineEdit edit;
    edit.show();
    QTest::keyClicks(&edit, "-");
    EXPECT_EQ(edit.text(), "-");
    QTest::keyClicks(&edit, "12");
    EXPECT_EQ(edit.text(), "-12");
    EXPECT_EQ(edit.value(), -12);
    QTest::keyClicks(&edit, "a");
    EXPECT_EQ(edit.text(), "-12");
    EXPECT_EQ(QToolTip::text(), "The number must be in range -2147483648 to 2147483647");
    // Text that is not Acceptable reads as 0, be it incomplete or out of range. The lowest int is
    // written as -2147483647 - 1 because 2147483648 does not fit a 32-bit int before the minus
    // applies.
    struct Case {
        const char* text;
        QValidator::State state;
        int value;
    } cases[] = {
        {"", QValidator::Intermediate, 0},          {"-", QValidator::Intermediate, 0},
        {"2147483647", QValidator::Acceptable, 2147483647}, {"-2147483648", QValidator::Acceptable, -2147483647 - 1},
        {"2147483648", QValidator::Invalid, 0},     {"-2147483649", QValidator::Invalid, 0},
        {"12x", QValidator::Invalid, 0},            {"99999999999999999999", QValidator::Invalid, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // validate() takes both arguments by non-const reference, so it needs local variables.
        QString text = c.text;
        int pos = 0;
        EXPECT_EQ(edit.validator->validate(text, pos), c.state);
        edit.setText(c.text);   // a program's text is not validated
        EXPECT_EQ(edit.value(), c.value);
    }
}

// Point i lies at start + i * step. With start 0, step 1 and three values, the last x is 2 while
// maxX is 3, one step past it.
TEST(PlotLine, SetDataFromCounts)
{
    QWPlot plot;
    QWDLine* line = plot.dataArea->dataLayers.first()->addLine(nullptr, nullptr);
    const unsigned int values[] = {5, 7, 9};
    line->setData(0.0, 1.0, values, 3ul);
    ASSERT_EQ(line->points.size(), 3u);
    EXPECT_EQ(line->points[2].x, 2);
    EXPECT_EQ(line->points[2].y, 9);
    EXPECT_EQ(line->minX, 0);
    EXPECT_EQ(line->maxX, 3);
    // The cast gives the null argument the same pointer type as the array above, so the call
    // resolves the same way.
    line->setData(0.0, -1.0, static_cast<const unsigned int*>(nullptr), 3ul);
    EXPECT_EQ(line->points[2].x, -2);
    EXPECT_EQ(line->points[2].y, 9);   // without values the y stay
    // With a negative step the range runs from the last point, 0 + 2 * -1 = -2, up to the start.
    EXPECT_EQ(line->minX, -2);
    EXPECT_EQ(line->maxX, 0);
    // Growing from 3 to 5 points makes index 4 a new one, with no earlier y to keep.
    line->setData(1.0, 1.0, static_cast<const unsigned int*>(nullptr), 5ul);
    EXPECT_EQ(line->points[4].y, 0);   // new points start at 0
    line->setData(1.0, 1.0, values, 0ul);
    EXPECT_EQ(line->points.size(), 5u);   // a count of 0 changes nothing
}
