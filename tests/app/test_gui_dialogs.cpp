// The dialogs of the GUI services object: what each shows, the exact result codes, the
// texts handed back into the caller's 512-byte buffer, and the remembering file dialogs.
// Dialogs are answered by a scripted user through QApplication::activeModalWidget().
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QTemporaryDir>

#include <cstring>
#include <string>
#include <vector>

#include "dlgmultiplechoice.h"
#include "gui.h"
#include "guitest.h"
#include "qmyfiledialog.h"
#include "qtutils.h"

using guitest::ScriptedUser;

namespace {

// Fixture that gives each test its own GUI object. A call that hands back the user's answer cannot
// return while its dialog is open, so a test queues the scripted steps first, makes the call next
// and then runs finish() to see that the steps were used up. What the steps find is copied into
// locals and checked afterwards. The folders and filters kept in the settings are not part of the
// fixture and outlive a test, so tests that depend on them set or remove the keys themselves.
class GuiDialogs : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Qt needs its application object before a widget can be built, so this call comes ahead
        // of the GUI object.
        guitest::app();
        gui = new ZarvoPro::GUI();
        gui->initialize();
    }
    void TearDown() override
    {
        // The widgets are taken down while the object is still alive. Some tests end with a
        // progress dialog open, so this must also work with one still there.
        gui->destroyWidgets();
        delete gui;
    }

    // Serves events until the scripted user has used up its steps.
    void finish(ScriptedUser& user) { EXPECT_TRUE(guitest::waitFor([&] { return user.finished(); })); }

    // Owned by the fixture: made in SetUp, deleted in TearDown and null outside that span. The
    // worker lambdas use it through the captured fixture, so they must be done before the test
    // body ends.
    ZarvoPro::GUI* gui = nullptr;
};

// Gives null, along with a recorded failure, when the widget is no message box. ASSERT macros work
// only in functions returning void, so this uses EXPECT and leaves it to the caller to test the
// result before using it.
QMessageBox* box(QWidget* widget)
{
    auto* result = qobject_cast<QMessageBox*>(widget);
    EXPECT_NE(result, nullptr) << "expected a message box";
    return result;
}

// Clicks a standard button of a message box. button() gives null for a button the box does not
// offer, and the check turns that into a test failure instead of a crash. A failed ASSERT leaves
// only this function, so the calling step carries on after it.
void press(QWidget* widget, QMessageBox::StandardButton which)
{
    QMessageBox* messageBox = box(widget);
    ASSERT_NE(messageBox, nullptr);
    ASSERT_NE(messageBox->button(which), nullptr) << "no such button";
    messageBox->button(which)->click();
}

// Reads the buffer as text without trusting that it is terminated: strnlen stops at OUTPUT_SIZE,
// so a missing zero gives a string of the full buffer size, which then fails the comparison, and
// no read past the end.
std::string outputText(const char* output)
{
    return std::string(output, strnlen(output, ZarvoPro::GUI::OUTPUT_SIZE));
}

// Tells whether each byte from the given index to the end of the buffer is zero. Started at the
// text's length it covers the terminator and the unused rest; started at 0 it means an empty text
// and a fully cleared buffer.
bool zeroFilledFrom(const char* output, size_t from)
{
    for (size_t i = from; i < ZarvoPro::GUI::OUTPUT_SIZE; ++i) {
        if (output[i] != 0)
            return false;
    }
    return true;
}

} // namespace

TEST_F(GuiDialogs, MessageBoxShowsTheIconOfItsTypeAndOneOkButton)
{
    struct Case {
        int msgType;
        QMessageBox::Icon icon;
    };
    // The codes are not the values of Qt's own enum: here 2 is Critical and 3 is Warning, while Qt
    // numbers Warning 2 and Critical 3, so a plain cast would swap the two. The rows 9 and -1 lie
    // outside the known codes and must give a box without an icon, not a failure.
    const std::vector<Case> cases = {{0, QMessageBox::NoIcon},      {1, QMessageBox::Information},
                                     {2, QMessageBox::Critical},    {3, QMessageBox::Warning},
                                     {4, QMessageBox::Question},    {9, QMessageBox::NoIcon},
                                     {-1, QMessageBox::NoIcon}};
    for (const Case& c : cases) {
        ScriptedUser user;
        // NoIcon is also the expected result for the types 0, 9 and -1, so the icon alone would
        // not show that the step ran. The text and the button count start at values that no case
        // expects and settle that.
        QMessageBox::Icon shownIcon = QMessageBox::NoIcon;
        QString shownText;
        int buttonCount = 0;
        bool onTop = false;
        // The properties are read while the box is up, because the box may no longer exist once
        // the call has returned. The click comes last for the same reason.
        user.then([&](QWidget* w) {
            QMessageBox* messageBox = box(w);
            ASSERT_NE(messageBox, nullptr);
            shownIcon = messageBox->icon();
            shownText = messageBox->text();
            buttonCount = static_cast<int>(messageBox->buttons().size());
            onTop = messageBox->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
            EXPECT_EQ(messageBox->defaultButton(), messageBox->button(QMessageBox::Ok));
            press(w, QMessageBox::Ok);
        });
        gui->showMessageBox("Title", "Some text", c.msgType);
        finish(user);
        EXPECT_EQ(shownIcon, c.icon) << "msgType " << c.msgType;
        EXPECT_EQ(shownText, QStringLiteral("Some text"));
        EXPECT_EQ(buttonCount, 1);
        EXPECT_TRUE(onTop);
        // The size is asserted before the title is read, as indexing an empty list would be
        // undefined. Exactly one entry also shows that the call opened no second dialog.
        ASSERT_EQ(user.seen.size(), 1u);
        EXPECT_EQ(user.seen[0], QStringLiteral("Title"));
    }
}

TEST_F(GuiDialogs, ConfirmBoxAnswersWithTheCodeOfThePressedButton)
{
    struct Case {
        int optionType;
        QMessageBox::StandardButtons offered;
        QMessageBox::StandardButton pressed;
        int answer;
    };
    const auto yesNo = QMessageBox::Yes | QMessageBox::No;
    // Each row holds the option type, the buttons offered, the one pressed and the code returned.
    // The code belongs to the button and not to its place in the box: Yes is 4, No 5, Cancel 6 and
    // Ok 7, whichever set is shown. The types 7 and 0 stand for values outside 1 to 3, which get a
    // lone Ok button.
    const std::vector<Case> cases = {
        {1, yesNo, QMessageBox::Yes, 4},
        {1, yesNo, QMessageBox::No, 5},
        {2, yesNo | QMessageBox::Cancel, QMessageBox::Cancel, 6},
        {2, yesNo | QMessageBox::Cancel, QMessageBox::Yes, 4},
        {3, QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok, 7},
        {3, QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Cancel, 6},
        {7, QMessageBox::Ok, QMessageBox::Ok, 7},
        {0, QMessageBox::Ok, QMessageBox::Ok, 7},
    };
    for (const Case& c : cases) {
        ScriptedUser user;
        QMessageBox::StandardButtons shown;
        user.then([&](QWidget* w) {
            QMessageBox* messageBox = box(w);
            ASSERT_NE(messageBox, nullptr);
            shown = messageBox->standardButtons();
            press(w, c.pressed);
        });
        // No button has the code -100, so a result that was never assigned cannot pass for an
        // answer.
        int answer = -100;
        // From a worker thread, the way the core and device threads ask.
        guitest::runOnWorker([&] { answer = gui->showConfirmMessageBox("Confirm", "Sure?", c.optionType, 4); });
        finish(user);
        EXPECT_EQ(shown, c.offered) << "optionType " << c.optionType;
        EXPECT_EQ(answer, c.answer) << "optionType " << c.optionType;
    }
}

TEST_F(GuiDialogs, ConfirmBoxClosedWithoutAButtonAnswersTheEscapeButtonOrZero)
{
    ScriptedUser user;
    // A message box treats being closed as a click on its escape button. The caller therefore gets
    // 6, the code a real click on Cancel gives, and cannot tell the two apart.
    user.then([](QWidget* w) { w->close(); });
    // Yes, No, Cancel: closing the window presses Cancel.
    EXPECT_EQ(gui->showConfirmMessageBox("Confirm", "Sure?", 2, 0), 6);
    finish(user);
}

TEST_F(GuiDialogs, InputDialogCopiesTheTextIntoTheCallersBuffer)
{
    ScriptedUser user;
    QString label, initial;
    user.then([&](QWidget* w) {
        auto* input = qobject_cast<QInputDialog*>(w);
        ASSERT_NE(input, nullptr);
        label = input->labelText();
        initial = input->textValue();
        input->setTextValue(QStringLiteral("run 7 \u00e9"));
        input->accept();
    });
    char output[ZarvoPro::GUI::OUTPUT_SIZE];
    // Filling the buffer with a visible character first makes the later zero check mean something:
    // the zeros behind the text can then only come from the call.
    memset(output, 'x', sizeof(output));
    int code = -1;
    guitest::runOnWorker([&] { code = gui->showInputDialog("Name", "Enter a name", "default", output); });
    finish(user);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(label, QStringLiteral("Enter a name"));
    EXPECT_EQ(initial, QStringLiteral("default"));
    // The accented letter takes two bytes in UTF-8, so the text is 6 + 2 = 8 bytes long, and the
    // next check wants zeros from index 8 to the end of the buffer. The buffer is UTF-8 whatever
    // the locale.
    EXPECT_EQ(outputText(output), "run 7 \xc3\xa9");
    EXPECT_TRUE(zeroFilledFrom(output, strlen("run 7 \xc3\xa9")));
}

TEST_F(GuiDialogs, CancelledInputLeavesAnEmptyTextAndAnswersOne)
{
    ScriptedUser user;
    user.then([](QWidget* w) {
        auto* input = qobject_cast<QInputDialog*>(w);
        ASSERT_NE(input, nullptr);
        // A text is typed before the cancel, so the test shows that neither this text nor the
        // default one reaches the caller's buffer.
        input->setTextValue(QStringLiteral("typed, then cancelled"));
        input->reject();
    });
    char output[ZarvoPro::GUI::OUTPUT_SIZE];
    memset(output, 'x', sizeof(output));
    // The code is 1 for a cancel and 0 for an accepted text. The buffer is cleared as well, so a
    // caller that looks only at the text finds it empty and not its old content.
    EXPECT_EQ(gui->showInputDialog("Name", "Enter a name", "default", output), 1);
    finish(user);
    EXPECT_TRUE(zeroFilledFrom(output, 0));
}

TEST_F(GuiDialogs, LongInputIsCutAtACharacterBoundaryAndTerminated)
{
    struct Case {
        QString typed;
        size_t expectedBytes;
    };
    // One of the 512 bytes is kept for the terminator, which leaves 511 for text, and a character
    // that does not fit whole is dropped. With 171 three-byte characters the text has 513 bytes;
    // 511 / 3 gives 170 whole ones, so 510 bytes remain. The last row is the longest text that
    // must come through uncut.
    const std::vector<Case> cases = {
        {QString(600, QLatin1Char('a')), 511},           // plain bytes: the first 511
        {QString(300, QChar(0x00e9)), 510},              // two-byte characters: 255 whole ones
        {QString(171, QChar(0x20ac)), 510},              // three bytes each: 170 whole ones
        {QString(170, QChar(0x20ac)) + QStringLiteral("ab"), 511},  // the cut falls after "a"
        {QString(511, QLatin1Char('b')), 511},           // exactly fits
    };
    for (const Case& c : cases) {
        ScriptedUser user;
        user.then([&](QWidget* w) {
            auto* input = qobject_cast<QInputDialog*>(w);
            ASSERT_NE(input, nullptr);
            input->setTextValue(c.typed);
            input->accept();
        });
        // The eight extra bytes act as a guard zone behind the size the dialog is meant to
        // respect. They keep their 'x' unless the call writes too far.
        char output[ZarvoPro::GUI::OUTPUT_SIZE + 8];
        memset(output, 'x', sizeof(output));
        EXPECT_EQ(gui->showInputDialog("Long", "", "", output), 0);
        finish(user);
        const std::string text = outputText(output);
        EXPECT_EQ(text.size(), c.expectedBytes);
        EXPECT_EQ(output[ZarvoPro::GUI::OUTPUT_SIZE - 1], 0);
        // The result must be a true prefix of the typed text in UTF-8, so a text of the right
        // length but with other bytes fails here.
        EXPECT_EQ(QByteArray(text.c_str()), c.typed.toUtf8().left(static_cast<qsizetype>(c.expectedBytes)));
        // Decoding replaces a broken sequence with the replacement character, which encodes to
        // different bytes. The round trip therefore gives the same bytes back only if no character
        // was cut in half.
        EXPECT_TRUE(QString::fromUtf8(text.c_str()).toUtf8() == QByteArray(text.c_str())) << "split character";
        // Nothing written past the caller's 512 bytes.
        EXPECT_EQ(output[ZarvoPro::GUI::OUTPUT_SIZE], 'x');
    }
}

TEST_F(GuiDialogs, NullTextsCountAsEmptyAndANullBufferIsNotWritten)
{
    ScriptedUser user;
    // Both start as "unset", so finding them empty later proves that the step ran and that the
    // null arguments turned into empty texts.
    QString title = QStringLiteral("unset"), initial = QStringLiteral("unset");
    user.then([&](QWidget* w) {
        auto* input = qobject_cast<QInputDialog*>(w);
        ASSERT_NE(input, nullptr);
        title = input->windowTitle();
        initial = input->textValue();
        input->accept();
    });
    // With a null buffer the accepted text has nowhere to go, yet the code is still 0: it reports
    // how the dialog ended, not whether a text was copied.
    EXPECT_EQ(gui->showInputDialog(nullptr, nullptr, nullptr, nullptr), 0);
    finish(user);
    EXPECT_TRUE(title.isEmpty());
    EXPECT_TRUE(initial.isEmpty());

    ScriptedUser boxUser;
    boxUser.then([](QWidget* w) { press(w, QMessageBox::Ok); });
    gui->showMessageBox(nullptr, nullptr, 2);
    finish(boxUser);
}

TEST_F(GuiDialogs, OptionDialogAnswersTheIndexOfTheChosenPartOrMinusOne)
{
    struct Case {
        const char* choose;  // null: cancel
        int answer;
    };
    // The parts of "a||b" are numbered with the empty one counted, so "b" is 2 and not 1. Choosing
    // the empty part answers -1 just as a cancel does, although it sits at index 1 in the list.
    const std::vector<Case> cases = {{"b", 2}, {"a", 0}, {"", -1}, {nullptr, -1}};
    for (const Case& c : cases) {
        ScriptedUser user;
        QStringList offered;
        QString preselected;
        user.then([&](QWidget* w) {
            auto* input = qobject_cast<QInputDialog*>(w);
            ASSERT_NE(input, nullptr);
            offered = input->comboBoxItems();
            preselected = input->textValue();
            // The list is not editable, so the user can pick only one of the offered parts and the
            // answer can be found by looking the text up among them.
            EXPECT_FALSE(input->isComboBoxEditable());
            if (!c.choose) {
                input->reject();
                return;
            }
            input->setTextValue(QString::fromUtf8(c.choose));
            input->accept();
        });
        int answer = -100;
        guitest::runOnWorker([&] { answer = gui->showOptionDialog("Pick", "One of", "a||b", 0); });
        finish(user);
        EXPECT_EQ(offered, QStringList({"a", "", "b"}));
        EXPECT_EQ(preselected, QStringLiteral("a"));
        EXPECT_EQ(answer, c.answer) << (c.choose ? c.choose : "(cancel)");
    }
}

TEST_F(GuiDialogs, ProgressDialogRunsFromOpenToMaximumAndOpensAnewAfterwards)
{
    EXPECT_EQ(gui->showProgressDialog("Working", "Stop", 0, 100, 0, 0), 1);
    ASSERT_NE(gui->progressDialog(), nullptr);
    EXPECT_EQ(gui->progressDialog()->labelText(), QStringLiteral("Working"));
    EXPECT_EQ(gui->progressDialog()->minimum(), 0);
    EXPECT_EQ(gui->progressDialog()->maximum(), 100);
    // The dialog is already open, so only the value of this call counts. The bar shows 50, which
    // lies outside the 5 to 6 passed here, and the label stays "Working": range and texts belong
    // to the call that opened the dialog.
    EXPECT_EQ(gui->showProgressDialog("ignored", "ignored", 5, 6, 50, 0), 1);
    EXPECT_EQ(gui->progressDialog()->value(), 50);
    EXPECT_EQ(gui->progressDialog()->labelText(), QStringLiteral("Working"));
    // Reaching the maximum closes the dialog and still answers 1, so a finished run is not
    // mistaken for a cancelled one. The pointer is null afterwards and must be fetched anew, not
    // kept across calls.
    EXPECT_EQ(gui->showProgressDialog("Working", "Stop", 0, 100, 100, 0), 1);
    EXPECT_EQ(gui->progressDialog(), nullptr);

    EXPECT_EQ(gui->showProgressDialog("Second", "Stop", 0, 10, 0, 0), 1);
    ASSERT_NE(gui->progressDialog(), nullptr);
    EXPECT_EQ(gui->progressDialog()->labelText(), QStringLiteral("Second"));
    // A cancel by the user is reported by the next update: that call answers 0 and removes the
    // dialog. The call after it opens a new one with its own label, so a caller has to stop at the
    // first 0 or the dialog comes back.
    gui->progressDialog()->cancel();
    EXPECT_EQ(gui->showProgressDialog("Second", "Stop", 0, 10, 3, 0), 0);
    EXPECT_EQ(gui->progressDialog(), nullptr);
    EXPECT_EQ(gui->showProgressDialog("Third", "Stop", 0, 10, 0, 0), 1);
    EXPECT_NE(gui->progressDialog(), nullptr);
}

TEST_F(GuiDialogs, ProgressDialogFromAWorkerIsCreatedAndUpdatedOnTheGuiThread)
{
    // The worker reports 0, 1 and 2 with a maximum of 2, so these three calls cover opening,
    // moving and closing. Qt allows widgets to be touched only on the GUI thread, which is why the
    // calls have to be carried over from the worker.
    std::vector<int> answers;
    guitest::runOnWorker([&] {
        for (int value : {0, 1, 2})
            answers.push_back(gui->showProgressDialog("Worker", "Stop", 0, 2, value, 0));
    });
    EXPECT_EQ(answers, std::vector<int>({1, 1, 1}));
    EXPECT_EQ(gui->progressDialog(), nullptr);
}

// ---------------------------------------------------------------------------------------
// Multiple choice

namespace {

// Finds the table by its object name in the dialog and gives null if there is none. Renaming the
// widget in the dialog breaks the tests and not the build; the same holds for the button names
// passed to clickNamed.
QTableWidget* table(QWidget* dialog)
{
    return dialog->findChild<QTableWidget*>(QStringLiteral("twItems"));
}

void clickNamed(QWidget* dialog, const char* name)
{
    auto* button = dialog->findChild<QPushButton*>(QString::fromLatin1(name));
    ASSERT_NE(button, nullptr) << name;
    button->click();
}

// A copy of what the table showed, usable after the dialog is gone. The -1 in rows and columns
// means that no table was read, which differs from an empty table with 0.
struct TableView {
    int rows = -1, columns = -1;
    QStringList headers, cells;
    std::vector<bool> ticks;
};

// Copies the table row by row, so the cell at row r and column c ends up at index r * columns + c.
// The tick is read from the first column. item() and horizontalHeaderItem() give null for an entry
// never set, so this relies on the dialog filling each header and cell.
TableView look(QWidget* dialog)
{
    TableView view;
    QTableWidget* t = table(dialog);
    if (!t)
        return view;
    view.rows = t->rowCount();
    view.columns = t->columnCount();
    for (int c = 0; c < view.columns; ++c)
        view.headers << t->horizontalHeaderItem(c)->text();
    for (int r = 0; r < view.rows; ++r) {
        for (int c = 0; c < view.columns; ++c)
            view.cells << t->item(r, c)->text();
        view.ticks.push_back(t->item(r, 0)->checkState() == Qt::Checked);
    }
    return view;
}

} // namespace

TEST_F(GuiDialogs, MultipleChoiceShowsFullRowsAndWritesTheTicksBackOnOk)
{
    ScriptedUser user;
    TableView view;
    QString message;
    user.then([&](QWidget* w) {
        // The picture is taken before any click, so the ticks seen are those made from the flags
        // passed in, {1, 0}, and not the result of btSelectAll.
        view = look(w);
        message = w->findChild<QLabel*>(QStringLiteral("lMessage"))->text();
        clickNamed(w, "btSelectAll");
        clickNamed(w, "btOK");
    });
    int flags[2] = {1, 0};
    int code = -1;
    guitest::runOnWorker(
        [&] { code = gui->showMultipleChoiceDialog("Choose", "Pick rows", "Name|Type", "a|x|b|y|c", flags, 2, 0); });
    finish(user);
    EXPECT_EQ(view.rows, 2);
    EXPECT_EQ(view.columns, 2);
    EXPECT_EQ(view.headers, QStringList({"Name", "Type"}));
    // Five parts over two columns make two full rows, a and x, then b and y. The leftover "c"
    // cannot fill a row and is dropped, which keeps the row count equal to the two flags.
    EXPECT_EQ(view.cells, QStringList({"a", "x", "b", "y"}));
    EXPECT_EQ(view.ticks, std::vector<bool>({true, false}));
    EXPECT_EQ(message, QStringLiteral("Pick rows"));
    ASSERT_EQ(user.seen.size(), 1u);
    EXPECT_EQ(user.seen[0], QStringLiteral("Choose"));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(flags[0], 1);
    EXPECT_EQ(flags[1], 1);
}

TEST_F(GuiDialogs, MultipleChoiceRefreshCancelAndCloseKeepTheFlags)
{
    struct Case {
        const char* button;  // null: closed by the window manager
        int code;
    };
    for (const Case& c : std::vector<Case>{{"btRefresh", 2}, {"btCancel", 1}, {nullptr, 1}}) {
        ScriptedUser user;
        user.then([&](QWidget* w) {
            // The ticks are cleared first, so a dialog that wrote them back on one of these exits
            // would leave {0, 0}. The flags must still read {1, 0}: only OK stores the choice.
            // Refresh has its own code 2, while closing the window counts as a cancel with 1.
            clickNamed(w, "btSelectNone");
            if (c.button)
                clickNamed(w, c.button);
            else
                w->close();
        });
        int flags[2] = {1, 0};
        EXPECT_EQ(gui->showMultipleChoiceDialog("Choose", "", "Name|Type", "a|x|b|y|c", flags, 2, 0), c.code);
        finish(user);
        EXPECT_EQ(flags[0], 1);
        EXPECT_EQ(flags[1], 0);
    }
}

TEST_F(GuiDialogs, MultipleChoiceWithFewerFlagsThanRowsWritesOnlyItemCountFlags)
{
    ScriptedUser user;
    TableView view;
    user.then([&](QWidget* w) {
        view = look(w);
        clickNamed(w, "btSelectAll");
        clickNamed(w, "btOK");
    });
    // The array has three entries but the call is told of one. 77 marks the entries out of bounds
    // for the dialog: as it is not zero it would tick a row if it were read, and it would be
    // overwritten if the rows behind the count were stored.
    int flags[3] = {0, 77, 77};
    EXPECT_EQ(gui->showMultipleChoiceDialog("Choose", "", "Only", "a|b|c", flags, 1, 0), 0);
    finish(user);
    EXPECT_EQ(view.rows, 3);
    EXPECT_EQ(view.ticks, std::vector<bool>({false, false, false}));
    // All three rows were ticked by btSelectAll, yet only the first result is written, since the
    // item count and not the number of rows limits the access to the array.
    EXPECT_EQ(flags[0], 1);
    EXPECT_EQ(flags[1], 77);
    EXPECT_EQ(flags[2], 77);

    // No array at all: the dialog still runs, nothing is read or written.
    ScriptedUser second;
    second.then([](QWidget* w) { clickNamed(w, "btOK"); });
    EXPECT_EQ(gui->showMultipleChoiceDialog("Choose", nullptr, nullptr, nullptr, nullptr, 4, 0), 0);
    finish(second);
}

// ---------------------------------------------------------------------------------------
// File dialogs

namespace {

QSettings fileDialogSettings()
{
    // Opens the store under the organisation and application names that the dialogs must use too;
    // with other names the tests would prepare values nobody reads. QSettings cannot be copied, so
    // returning it by value relies on C++17 building it in place. Objects on the same store in one
    // process share their values, so what one temporary sets is visible to the next at once.
    return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Korvane"), QStringLiteral("Zarvo"));
}

// Types name into the file dialog and accepts it.
void typeFileName(QWidget* w, const QString& name)
{
    auto* dialog = qobject_cast<QFileDialog*>(w);
    ASSERT_NE(dialog, nullptr) << "expected a file dialog";
    // This is the object name of the line edit inside Qt's own file dialog. A native dialog of the
    // platform has no such child, so the tests need the Qt one.
    auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(edit, nullptr);
    edit->setText(name);
    // accept() is protected in QFileDialog, so it is called by name through the meta-object. The
    // direct connection makes it run before this function returns.
    QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
}

} // namespace

TEST_F(GuiDialogs, OpenFileDialogWithAMissingDirectoryStartsInTheRememberedFolder)
{
    QTemporaryDir remembered;
    // The file is created up front, so the name typed below is one that a dialog for opening files
    // can accept.
    QFile file(remembered.filePath(QStringLiteral("frame.txt")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    fileDialogSettings().setValue(QStringLiteral("DefaultOpenFileDir"), remembered.path());

    ScriptedUser user;
    QString startedIn;
    user.then([&](QWidget* w) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        ASSERT_NE(dialog, nullptr);
        startedIn = dialog->directory().absolutePath();
        // Only the bare name is typed, so the full path in the output depends on the dialog having
        // really started in the remembered folder and not in the missing one.
        typeFileName(w, QStringLiteral("frame.txt"));
    });
    char output[ZarvoPro::GUI::OUTPUT_SIZE];
    int code = -1;
    guitest::runOnWorker(
        [&] { code = gui->showOpenFileDialog("Open", "/no/such/folder/anywhere", "Text (*.txt)", output); });
    finish(user);
    EXPECT_EQ(startedIn, QDir(remembered.path()).absolutePath());
    EXPECT_EQ(code, 0);
    EXPECT_EQ(QString::fromUtf8(output), remembered.filePath(QStringLiteral("frame.txt")));

    ScriptedUser cancelling;
    cancelling.then([](QWidget* w) { qobject_cast<QDialog*>(w)->reject(); });
    // The buffer still holds the path from the first dialog. The zeros checked below therefore
    // show that a cancel clears old content, and the null folder and filter show that both may be
    // left out.
    EXPECT_EQ(gui->showOpenFileDialog("Open", nullptr, nullptr, output), 1);
    finish(cancelling);
    EXPECT_TRUE(zeroFilledFrom(output, 0));
}

TEST_F(GuiDialogs, SaveDialogAppendsTheFilterSuffixOnlyToANameWithoutOne)
{
    QTemporaryDir folder;
    fileDialogSettings().setValue(QStringLiteral("DefaultOpenFileDir"), folder.path());
    struct Case {
        QString typed;
        QString saved;
    };
    // A name without an extension gets the one of the selected filter, while "run1.dat" keeps its
    // own and does not become "run1.dat.txt". The folder holds neither file, so no overwrite
    // question appears that the one-step script would leave unanswered.
    for (const Case& c : std::vector<Case>{{"run1", "run1.txt"}, {"run1.dat", "run1.dat"}}) {
        ScriptedUser user;
        user.then([&](QWidget* w) { typeFileName(w, c.typed); });
        char output[ZarvoPro::GUI::OUTPUT_SIZE];
        EXPECT_EQ(gui->showSaveFileDialog("Save", "", "Text (*.txt)", output), 0);
        finish(user);
        EXPECT_EQ(QString::fromUtf8(output), folder.filePath(c.saved));
    }
    EXPECT_EQ(fileDialogSettings().value(QStringLiteral("SelectedFilter")).toString(), QStringLiteral("Text (*.txt)"));
}

TEST_F(GuiDialogs, SaveDialogAsksAboutOverwritingTheNameWithItsSuffix)
{
    QTemporaryDir folder;
    QFile existing(folder.filePath(QStringLiteral("run1.txt")));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.close();
    fileDialogSettings().setValue(QStringLiteral("DefaultOpenFileDir"), folder.path());

    ScriptedUser user;
    QString question;
    // The typed name "run1" does not exist, but "run1.txt" does. The question appears only if the
    // suffix is added before the check for an existing file; in the other order the file would be
    // replaced unasked. The question is a dialog of its own and needs the second step.
    user.then([&](QWidget* w) { typeFileName(w, QStringLiteral("run1")); })
        .then([&](QWidget* w) {
            QMessageBox* messageBox = box(w);
            ASSERT_NE(messageBox, nullptr);
            question = messageBox->text();
            press(w, QMessageBox::Yes);
        });
    char output[ZarvoPro::GUI::OUTPUT_SIZE];
    EXPECT_EQ(gui->showSaveFileDialog("Save", "", "Text (*.txt)", output), 0);
    finish(user);
    EXPECT_TRUE(question.contains(QStringLiteral("run1.txt"))) << question.toStdString();
    EXPECT_EQ(QString::fromUtf8(output), folder.filePath(QStringLiteral("run1.txt")));
}

TEST_F(GuiDialogs, SaveDialogRemembersTheFolderUnderTheCallersKey)
{
    QTemporaryDir first, second;
    fileDialogSettings().setValue(QStringLiteral("frames"), first.path());
    // The default folder is set to a place different from the one under the key, so the start
    // folder shows which of the two was used.
    fileDialogSettings().setValue(QStringLiteral("DefaultOpenFileDir"), QStringLiteral("/"));

    ScriptedUser user;
    QString startedIn;
    user.then([&](QWidget* w) {
        startedIn = qobject_cast<QFileDialog*>(w)->directory().absolutePath();
        // An absolute path into another folder is typed, so the values stored afterwards must come
        // from the chosen file and not from the place where the dialog started.
        typeFileName(w, second.filePath(QStringLiteral("out.txt")));
    });
    char output[ZarvoPro::GUI::OUTPUT_SIZE];
    // A directory argument starting with "::" is not a path but names the settings key that holds
    // the folder. The choice is stored under that key and under the default one, so dialogs
    // without a key follow along.
    EXPECT_EQ(gui->showSaveFileDialog("Save", "::frames", "Text (*.txt)", output), 0);
    finish(user);
    EXPECT_EQ(startedIn, QDir(first.path()).absolutePath());
    EXPECT_EQ(fileDialogSettings().value(QStringLiteral("frames")).toString(), QDir(second.path()).absolutePath());
    EXPECT_EQ(fileDialogSettings().value(QStringLiteral("DefaultOpenFileDir")).toString(),
              QDir(second.path()).absolutePath());
}

TEST_F(GuiDialogs, DataFileOrFolderDialogFallsBackToTheDefaultAndRemembersBothKeys)
{
    QTemporaryDir start, chosen;
    // Settings last beyond a test, so a folder left under the key would hide the fallback to the
    // default one. The key is removed again at the end for the same reason.
    fileDialogSettings().remove(QStringLiteral("devctrl/measfile"));
    fileDialogSettings().setValue(QStringLiteral("DefaultOpenFileDir"), start.path());

    // The key has no folder yet: the default one; a name that does not exist is taken.
    ScriptedUser user;
    QString startedIn, title;
    user.then([&](QWidget* w) {
        startedIn = qobject_cast<QFileDialog*>(w)->directory().absolutePath();
        title = w->windowTitle();
        typeFileName(w, chosen.filePath(QStringLiteral("frame_001.txt")));
    });
    const QString name = QMyFileDialog::getOpenFileDirectoryName(nullptr, "Open Data", "::devctrl/measfile");
    finish(user);
    EXPECT_EQ(startedIn, QDir(start.path()).absolutePath());
    EXPECT_EQ(title, QStringLiteral("Open Data"));
    EXPECT_EQ(name, chosen.filePath(QStringLiteral("frame_001.txt")));
    const QString folder = QDir(chosen.path()).absolutePath();
    EXPECT_EQ(fileDialogSettings().value(QStringLiteral("devctrl/measfile")).toString(), folder);
    EXPECT_EQ(fileDialogSettings().value(QStringLiteral("DefaultOpenFileDir")).toString(), folder);

    // Closed without a choice: an empty name, nothing stored.
    fileDialogSettings().setValue(QStringLiteral("DefaultOpenFileDir"), start.path());
    ScriptedUser cancelling;
    cancelling.then([&](QWidget* w) {
        startedIn = qobject_cast<QFileDialog*>(w)->directory().absolutePath();
        qobject_cast<QDialog*>(w)->reject();
    });
    // The default folder was set back to the start folder just before, so a cancel that stored the
    // folder it was showing would be noticed in the check of that value.
    EXPECT_EQ(QMyFileDialog::getOpenFileDirectoryName(nullptr, "Open Data", "::devctrl/measfile"), QString());
    finish(cancelling);
    EXPECT_EQ(startedIn, folder); // the key's own folder this time
    EXPECT_EQ(fileDialogSettings().value(QStringLiteral("DefaultOpenFileDir")).toString(), start.path());
    fileDialogSettings().remove(QStringLiteral("devctrl/measfile"));
}

TEST_F(GuiDialogs, FolderDialogStartsInTheKeysFolderAndRemembersTheParentOfTheChoice)
{
    QTemporaryDir start, parent;
    ASSERT_TRUE(QDir(parent.path()).mkdir(QStringLiteral("run7")));
    // The choice is a folder below the parent, and it is the parent that must be stored. The next
    // dialog then opens one level up, where run7 is listed beside its neighbours, and not inside
    // it.
    const QString chosen = QDir(parent.path()).absoluteFilePath(QStringLiteral("run7"));
    fileDialogSettings().remove(QStringLiteral("quorlin/outdir"));
    fileDialogSettings().setValue(QStringLiteral("DefaultOpenFileDir"), start.path());

    // No folder under the key yet: the dialog starts in the default one and only offers folders.
    ScriptedUser user;
    QString startedIn, title;
    bool foldersOnly = false;
    user.then([&](QWidget* w) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        ASSERT_NE(dialog, nullptr) << "expected a file dialog";
        startedIn = dialog->directory().absolutePath();
        title = w->windowTitle();
        foldersOnly = dialog->fileMode() == QFileDialog::Directory;
        typeFileName(w, chosen);
    });
    const QString name = QMyFileDialog::getOpenDirectoryName(nullptr, "Output directory", "::quorlin/outdir", {});
    finish(user);
    EXPECT_EQ(startedIn, QDir(start.path()).absolutePath());
    EXPECT_EQ(title, QStringLiteral("Output directory"));
    EXPECT_TRUE(foldersOnly);
    // The name comes back with the separators of the platform, while the folders in the settings
    // are compared in Qt's form with forward slashes.
    EXPECT_EQ(name, QDir::toNativeSeparators(chosen));
    const QString remembered = QDir(parent.path()).absolutePath();
    EXPECT_EQ(fileDialogSettings().value(QStringLiteral("quorlin/outdir")).toString(), remembered);
    EXPECT_EQ(fileDialogSettings().value(QStringLiteral("DefaultOpenFileDir")).toString(), remembered);

    // Cancelled: an empty text, nothing stored; a plain folder as token is used as it is and
    // stores nothing under a key.
    fileDialogSettings().setValue(QStringLiteral("DefaultOpenFileDir"), start.path());
    ScriptedUser cancelling;
    cancelling.then([&](QWidget* w) {
        startedIn = qobject_cast<QFileDialog*>(w)->directory().absolutePath();
        qobject_cast<QDialog*>(w)->reject();
    });
    // Without the leading "::" the argument is a plain folder, so the dialog starts inside run7
    // itself and not in its parent as it would through the key.
    EXPECT_EQ(QMyFileDialog::getOpenDirectoryName(nullptr, "Output directory", chosen, {}), QString());
    finish(cancelling);
    EXPECT_EQ(startedIn, chosen);
    EXPECT_EQ(fileDialogSettings().value(QStringLiteral("DefaultOpenFileDir")).toString(), start.path());
    fileDialogSettings().remove(QStringLiteral("quorlin/outdir"));
}

TEST(FileDialogSuffix, FirstPlainPatternOfTheFilterGivesTheSuffix)
{
    // Only the first pattern within the parentheses counts, so "(*.png *.jpg)" gives png. Patterns
    // that fit any name, "(*)" and "(*.*)", give no suffix, and neither does a filter without
    // parentheses, so nothing is appended to a name in these cases.
    const std::vector<std::pair<QString, QString>> cases = {
        {"Text (*.txt)", "txt"},          {"Images (*.png *.jpg)", "png"}, {"All files (*)", ""},
        {"Any (*.*)", ""},                {"no parentheses", ""},          {"Frames (*.pmf)", "pmf"},
        {"Data (*.t3pa)", "t3pa"},
    };
    for (const auto& [filter, suffix] : cases)
        EXPECT_EQ(QMyFileDialog::suffixOfFilter(filter), suffix) << filter.toStdString();
}

// A save dialog that offers a name starts in the folder it remembers, with the name inside it,
// and a second save in a row starts in the folder of the first: the remembered value is a
// folder, never a file whose folder would be one level up. Only a start path that names a
// file gives way to the folder that holds it.
TEST_F(GuiDialogs, TwoSavesWithAnOfferedNameLandInOneFolder)
{
    QTemporaryDir root;
    // The folder lies one level below the root, so taking it for a file and stepping up would show
    // the root as the start folder and fail the test.
    const QString folder = QDir(root.path()).absoluteFilePath(QStringLiteral("configs"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString existingFile = QDir(folder).absoluteFilePath(QStringLiteral("old.xml"));
    QFile file(existingFile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();

    struct Case {
        const char* what;
        QString dir;      // as the caller passes it
        bool keyFolder;   // the folder is stored under the caller's key beforehand
    };
    const Case cases[] = {
        {"caller's key", QStringLiteral("::devctrl/savecfg"), true},
        {"default folder only", QString(), false},
        {"a folder as the directory", folder, false},
        {"a file as the directory", existingFile, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fileDialogSettings().remove(QStringLiteral("devctrl/savecfg"));
        // For the row with a key the default folder is "/", so only the key can lead to the right
        // place. The other rows have no key stored and start with the default folder set.
        fileDialogSettings().setValue(QStringLiteral("DefaultOpenFileDir"), c.keyFolder ? QStringLiteral("/") : folder);
        if (c.keyFolder)
            fileDialogSettings().setValue(QStringLiteral("devctrl/savecfg"), folder);
        // Round 0 uses the values prepared above, round 1 the ones that round 0 stored. Nothing
        // here writes a file under the offered name, so the second round brings no overwrite
        // question and one step is enough.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            ScriptedUser user;
            QString startedIn, offered;
            user.then([&](QWidget* w) {
                auto* dialog = qobject_cast<QFileDialog*>(w);
                ASSERT_NE(dialog, nullptr) << "expected a file dialog";
                startedIn = dialog->directory().absolutePath();
                auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                ASSERT_NE(edit, nullptr);
                // The text is read before accepting, and it must be the bare name without a path,
                // as the folder is checked separately.
                offered = edit->text();
                // Save under the offered name as it stands.
                QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
            });
            QString filter;
            const QString name = QMyFileDialog::getSaveFileName(nullptr, "Save Config", c.dir,
                                                                "Zarvo Config (*.xml);;", &filter, {}, "SimMpx3-C0.xml");
            finish(user);
            EXPECT_EQ(startedIn, folder);
            EXPECT_EQ(offered, QStringLiteral("SimMpx3-C0.xml"));
            EXPECT_EQ(name, QDir::toNativeSeparators(QDir(folder).absoluteFilePath(QStringLiteral("SimMpx3-C0.xml"))));
        }
        EXPECT_EQ(fileDialogSettings().value(QStringLiteral("DefaultOpenFileDir")).toString(), folder);
    }
    fileDialogSettings().remove(QStringLiteral("devctrl/savecfg"));
}

// A name typed with the extension of another offered type is saved in that type: the filter
// handed back is the one whose extension the name has, which is how every caller picks the
// type. An extension no filter knows, or none, keeps the chosen filter.
TEST(SaveFilterForName, TheTypedExtensionPicksTheTypeThatHasIt)
{
    const QStringList frames = {"ASCII Frame (*.txt)", "Zarvo Multi Frame (*.zmf)", "HDF5 Data File (*.h5)",
                                "Images (*.png *.tiff)", "All files (*)"};
    const QString ascii = frames[0], h5 = frames[2];
    struct Case {
        QString chosen;
        QString name;
        QString filter;
    };
    // The chosen filter is kept if it covers the name, and another one is taken only if it lists
    // the extension itself. So "/d/run.dat" stays with the ASCII type although "All files (*)" in
    // the list would match it: that filter counts only when it was the chosen one.
    const Case cases[] = {
        {ascii, "/d/run.h5", h5},                     // .h5 under ASCII
        {h5, "/d/run.txt", ascii},                    // .txt under HDF5
        {ascii, "/d/run.H5", h5},                     // letter case aside
        {ascii, "/d/run.tiff", frames[3]},            // the second pattern of a filter
        {ascii, "/d/run.txt", ascii},                 // the chosen type's own extension
        {ascii, "/d/run.dat", ascii},                 // unknown extension: the chosen type
        {ascii, "/d/run", ascii},                     // no extension
        {ascii, "/d/run.h5.txt", ascii},              // only the last extension counts
        {h5, "/d/.h5", h5},                           // a hidden name is no extension
        {frames[4], "/d/run.h5", frames[4]},          // "All files" takes any name
        {ascii, "/data.h5/run", ascii},               // a folder's extension is not the name's
    };
    for (const Case& c : cases)
        EXPECT_EQ(saveFilterForName(frames, c.chosen, c.name), c.filter)
            << c.chosen.toStdString() << " " << c.name.toStdString();
}

// The same through the dialog: the name typed under the chosen filter, the filter and the
// name the caller gets back.
TEST_F(GuiDialogs, SaveDialogHandsBackTheFilterOfTheTypedExtension)
{
    QTemporaryDir folder;
    const QString filters = QStringLiteral("ASCII Frame (*.txt);;Zarvo Multi Frame (*.zmf);;HDF5 Data File (*.h5)");
    struct Case {
        QString chosen;
        QString typed;
        QString filter;
        QString saved;
    };
    // The extension works in both directions. A typed one can change the filter, as "run.h5" does
    // under ASCII, and a filter can complete a name, as "run" under HDF5 becomes "run.h5".
    // "run.dat" changes neither.
    const Case cases[] = {
        {"ASCII Frame (*.txt)", "run.h5", "HDF5 Data File (*.h5)", "run.h5"},
        {"HDF5 Data File (*.h5)", "run.txt", "ASCII Frame (*.txt)", "run.txt"},
        {"ASCII Frame (*.txt)", "run.dat", "ASCII Frame (*.txt)", "run.dat"},
        {"HDF5 Data File (*.h5)", "run", "HDF5 Data File (*.h5)", "run.h5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        ScriptedUser user;
        user.then([&](QWidget* w) { typeFileName(w, folder.filePath(c.typed)); });
        // The variable goes in as the chosen filter and comes back as the one to save with. The
        // choice passed in must win over the remembered filter: before the last case the settings
        // hold the ASCII filter from "run.dat", yet "run" has to be completed with h5.
        QString filter = c.chosen;
        const QString name = QMyFileDialog::getSaveFileName(nullptr, "Save Frames", folder.path(), filters, &filter);
        finish(user);
        EXPECT_EQ(filter, c.filter);
        EXPECT_EQ(name, QDir::toNativeSeparators(folder.filePath(c.saved)));
        // The next dialog starts with the filter the file was saved under.
        EXPECT_EQ(fileDialogSettings().value(QStringLiteral("SelectedFilter")).toString(), c.filter);
    }
}
