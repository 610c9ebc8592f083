// The standard dialogs of the module pyforma, answered by a script of bounded steps that
// watches QApplication::activeModalWidget(): each dialog called from Python on the GUI
// thread and from a Python thread, the answers that come back, the beep before the dialog,
// other Python threads running while a dialog is open, and calls that arrive while the GUI
// thread already shows a modal window.
#include "_pyforma"
#include "appfunctions.h"
#include "pyforma.h"
#include "modalclose.h"
#include "pyforma_embed.h"
#include "widgets.h"

#include "py_object.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

// Runs real modal dialogs and answers them from inside their own event loop. A call into pyforma
// blocks until its dialog closes, so a ModalScript is built beforehand and its timer, firing on
// the GUI thread, finds the window, checks it and clicks or types. PyformaDialogs::answer joins
// the two halves: it starts the script, runs the Python text through callPython, then checks both.
// Answers travel back through Python globals, mostly `r`, and are compared as repr text. The bool
// test parameter picks the calling thread, and the counter `beeps` is shared by all the cases.
extern "C" const char* __lsan_default_suppressions()
{
    // The interpreter keeps memory until the process ends; so does fontconfig under the
    // dialogs.
    return "leak:libpython3\nleak:libfontconfig.so\n";
}

namespace {

bool screenshots()
{
    return screenshotsRequested();
}

// Registered during static initialisation, because GoogleTest needs its environments before
// RUN_ALL_TESTS. GoogleTest takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new PyformaPythonEnvironment(screenshots() ? "xcb" : "offscreen"));

// The module's types register themselves from their own files: these bring the files in.
[[gnu::used]] PyObject* (*const linkedTypes[])(QWidget*) = {&initWidget, &initGroupBox};

QApplication* qtApp()
{
    return testApplication("test_pyforma_dialogs");
}

// Atomic, so the count holds whichever thread the beep function is called on, while the steps read
// it on the GUI thread.
std::atomic<int> beeps{0};

// A plain function, because pyforma_beepFunction is set from a function address; hence the counter
// it raises is at namespace scope.
void countBeep()
{
    ++beeps;
}

// A modal window as the failure texts name it.
std::string describe(QWidget* w)
{
    return std::string(w->metaObject()->className()) + " \"" + w->windowTitle().toStdString() + "\"";
}

// One step: waits (at most stepMs) for a modal window that `matches`, then, once `ready`
// holds (within the same bound), acts on it. A window that an earlier step handled and
// left open is waited past; any other window fails the script.
struct ModalStep
{
    std::string name;
    // Called again on later ticks until it accepts a window, and given a window of any type, so it
    // has to check the type before it casts.
    std::function<bool(QWidget*)> matches;
    // Runs once. It may leave the window open, in which case a later step has to deal with that
    // same window.
    std::function<void(QWidget*)> act;
    // Asked once per tick after the window has matched, so it may keep state between calls. The
    // default lets the step act at once.
    std::function<bool()> ready = [] { return true; };
};

// Runs its steps on the GUI thread's timer while the test waits for its Python call. A
// failure is recorded with the step's name and the window seen, and every modal window is
// closed, so that the call under test returns.
class ModalScript
{
public:
    // Has to be built on the GUI thread and before the call under test, since that call does not
    // return until its dialog is answered. The first step's time starts here, so it includes
    // whatever the Python code does before its dialog appears.
    explicit ModalScript(std::vector<ModalStep> steps, int stepMs = 8000) : m_steps(std::move(steps)), m_stepMs(stepMs)
    {
        m_clock.start();
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
        m_timer.start(20);
    }
    // The timer stops first, so that no tick can start a step while the remaining windows are
    // being closed.
    ~ModalScript()
    {
        m_timer.stop();
        closeAllModal();
    }

    // Also true after a failure, because fail() moves m_next to the end. A test therefore has to
    // look at failures() as well.
    bool finished() const { return m_next >= m_steps.size(); }
    const std::vector<std::string>& failures() const { return m_failures; }
    // What each step saw, for the checks of the test.
    std::vector<std::string> seen;

private:
    // Needs an unfinished script, since it reads the name of the current step. That is why the
    // name is taken before m_next jumps to the end; the remaining steps are skipped.
    void fail(const std::string& text)
    {
        m_failures.push_back("step \"" + m_steps[m_next].name + "\": " + text);
        m_next = m_steps.size();
        closeAllModal();
    }

    // The order of the checks matters: a match is tried before m_handled is consulted, so a step
    // can return to a window handled earlier. With the steps First, Second, First, the second step
    // waits past the open First box because it is in m_handled, and the third step still matches
    // it.
    void tick()
    {
        if (finished()) {
            // A window that the last step answered must go; one that stays would keep the
            // call under test waiting.
            QWidget* w = QApplication::activeModalWidget();
            // The clock was restarted by the last step, so the window gets a full stepMs to go
            // away. The check for empty failures keeps this to one report and leaves an earlier
            // failure as the one shown.
            if (w && w->isVisible() && m_clock.elapsed() > m_stepMs && m_failures.empty()) {
                m_failures.push_back("still open after the last step: " + describe(w));
                closeAllModal();
            }
            return;
        }
        const ModalStep& step = m_steps[m_next];
        QWidget* w = QApplication::activeModalWidget();
        if (w && w->isVisible() && step.matches(w)) {
            // Waiting for readiness does not restart the clock: the wait for the window and the
            // wait for `ready` share one stepMs.
            if (!step.ready()) {
                if (m_clock.elapsed() > m_stepMs)
                    fail("not ready within the step's time on " + describe(w));
                return;
            }
            // Only the address is kept, for comparison; the window may no longer exist at the next
            // tick.
            m_handled.insert(w);
            step.act(w);
            ++m_next;
            m_clock.restart();
            return;
        }
        // An unexpected window, such as an error box, fails the script at once instead of using up
        // the step's time.
        if (w && w->isVisible() && !m_handled.count(w)) {
            fail("another window came: " + describe(w));
            return;
        }
        // Reached when there is no visible modal window or just one that an earlier step handled;
        // the two texts tell these cases apart.
        if (m_clock.elapsed() > m_stepMs)
            fail(w ? "only an earlier window, " + describe(w) + ", within the step's time"
                   : "no modal window within the step's time");
    }

    std::vector<ModalStep> m_steps;
    int m_stepMs;
    // Index of the step being waited for; equal to the number of steps once the script is done or
    // has failed.
    size_t m_next = 0;
    std::set<QWidget*> m_handled;
    std::vector<std::string> m_failures;
    // Time since the construction or since the last step that acted.
    QElapsedTimer m_clock;
    // Declared last and so destroyed first, before the members that tick() uses.
    QTimer m_timer;
};

// An empty title accepts any title, as the file dialog steps do; otherwise the title must be
// equal. The lambda holds its own copy of the title, so it can outlive the caller's string.
template <typename T>
std::function<bool(QWidget*)> isA(const QString& title = QString())
{
    return [title](QWidget* w) { return qobject_cast<T*>(w) && (title.isEmpty() || w->windowTitle() == title); };
}

// An unchecked cast: use it only on a window that isA<QMessageBox> has accepted. In a combined
// condition isA therefore stands first, and && stops before the cast for any other type.
QMessageBox* box(QWidget* w)
{
    return static_cast<QMessageBox*>(w);
}

// A file name typed into the dialog's name field, as a user would (selecting a file that does
// not exist yet is not taken while the dialog still reads its folder).
void typeFileName(QFileDialog* dialog, const QString& name)
{
    // This object name belongs to the name field of Qt's own file dialog. Where no such child is
    // found, selectFile has to do.
    if (auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit"))
        edit->setText(name);
    else
        dialog->selectFile(name);
}

// Runs the statements on the GUI thread (the main thread) or on a Python thread while the
// main thread delivers events; false when they failed or did not end in time.
bool callPython(const std::string& code, PyObject* globals, bool onWorker)
{
    // On the GUI thread the call simply blocks here, and the dialog's own event loop delivers the
    // script's ticks.
    if (!onWorker)
        return run(code, globals);
    // Declared outside the inner scope, so it outlives the PyThread whose lambda writes it, and it
    // is read after that object is gone. It stays false if the code never finishes.
    std::atomic<bool> ok{false};
    {
        PyThread thread([&] { ok = run(code, globals); });
        // Longer than three steps at the script's default of 8000 ms, so a step that gets stuck is
        // reported by name, at about 24000 ms at the latest, before this bound is reached.
        if (!spinUntil([&] { return thread.done(); }, 30000))
            ADD_FAILURE() << "the Python thread did not end";
    }
    return ok;
}

// The value of a global as Python's repr, "<missing>" when it is not set.
std::string reprOf(PyObject* globals, const char* name)
{
    // A borrowed reference, so it is not released, unlike the new reference from PyObject_Repr
    // below. The caller has to hold the GIL. The repr keeps types apart: None, the empty text ''
    // and the number 1 all read differently.
    PyObject* value = PyDict_GetItemString(globals, name);
    if (!value)
        return "<missing>";
    Py::ObjectRef text(PyObject_Repr(value));
    // The UTF-8 buffer belongs to the Python string; it is copied into the returned std::string
    // before `text` lets go of it.
    return text.get() ? PyUnicode_AsUTF8(text.get()) : "<repr failed>";
}

// The parameter is false for calls from the GUI thread and true for calls from a Python thread.
// Each test gets its own globals, so no `r` is left over from another one.
class PyformaDialogs : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override
    {
        qtApp();
        m_globals = newGlobals();
        // Both names are needed: the tests call the dialogs as module functions and as methods of
        // `app`.
        ASSERT_TRUE(run("import pyforma, threading, time\napp = pyforma.App([])\n", m_globals));
        pyforma_beepFunction = &countBeep;
        beeps = 0;
    }
    void TearDown() override
    {
        // A dialog left open by a failed test would be taken for an unexpected window by the next
        // test's script.
        closeAllModal();
        // The hook is a global that outlives the fixture, so it is put back for whatever runs
        // next.
        pyforma_beepFunction = &QApplication::beep;
        // Accepts null, since TearDown also runs when SetUp stopped at a fatal failure.
        Py_XDECREF(m_globals);
    }

    // Runs the code against the script and checks that both went through.
    void answer(const std::string& code, std::vector<ModalStep> steps)
    {
        // Has to exist before the call below, which blocks on its dialog.
        ModalScript script(std::move(steps));
        EXPECT_TRUE(callPython(code, m_globals, onWorker())) << code;
        // Catches code that returned without opening every dialog the steps wait for. The checks
        // do not abort, so a Python error and the script's own failure are both shown.
        EXPECT_TRUE(script.finished()) << code;
        for (const std::string& failure : script.failures())
            ADD_FAILURE() << code << ": " << failure;
    }
    std::string result(const char* name = "r") { return reprOf(m_globals, name); }
    bool onWorker() const { return GetParam(); }

    PyObject* m_globals = nullptr;
};

} // namespace

TEST_P(PyformaDialogs, QuestionYesIsOneAndEveryOtherWayIsZero)
{
    // Read inside the step, to show that the beep came before the answer and not after it. A value
    // of -1 would mean that the step never acted.
    int beepsSeen = -1;
    answer("r = pyforma.showQuestion('Question', 'Go on?', 1)",
           {{"question with Yes and No",
             [](QWidget* w) {
                 return isA<QMessageBox>("Question")(w) && box(w)->icon() == QMessageBox::Question &&
                        box(w)->text() == "Go on?" && box(w)->button(QMessageBox::Yes) && box(w)->button(QMessageBox::No);
             },
             [&](QWidget* w) {
                 beepsSeen = beeps;
                 box(w)->button(QMessageBox::Yes)->click();
             }}});
    EXPECT_EQ(result(), "1");
    EXPECT_EQ(beepsSeen, 1);
    // Escape and closing work on a message box only if it has an escape button; with Yes and No,
    // Qt takes No for it. The keywords here also come in the reverse order.
    answer("r = app.showQuestion(message='Go on?', title='Escape')",
           {{"question left with Escape", isA<QMessageBox>("Escape"),
             [](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); }}});
    EXPECT_EQ(result(), "0");
    answer("r = pyforma.showQuestion('No', 'Go on?')",
           {{"question answered No", isA<QMessageBox>("No"),
             [](QWidget* w) { box(w)->button(QMessageBox::No)->click(); }}});
    EXPECT_EQ(result(), "0");
    answer("r = pyforma.showQuestion('Closed', 'Go on?', beep=0)",
           {{"question closed", isA<QMessageBox>("Closed"), [](QWidget* w) { w->close(); }}});
    EXPECT_EQ(result(), "0");
    // Still the one beep of the first call: the later three leave the argument out or pass 0.
    EXPECT_EQ(beeps, 1);
}

TEST_P(PyformaDialogs, MessageBoxesShowTheirKindAndReturnNone)
{
    struct Case
    {
        const char* code;
        const char* title;
        QMessageBox::Icon icon;
        // The number of beeps expected, not the argument passed: beep=5 still gives one beep.
        int beeps;
    };
    const Case cases[] = {
        {"r = pyforma.showMessage('Info', 'Text', True)", "Info", QMessageBox::Information, 1},
        {"r = app.showWarning('Warn', message='Text')", "Warn", QMessageBox::Warning, 0},
        {"r = pyforma.showError(title='Err', message='Text', beep=0)", "Err", QMessageBox::Critical, 0},
        {"r = app.showMessage(beep=5, message='Text', title='Beep5')", "Beep5", QMessageBox::Information, 1},
    };
    for (const Case& c : cases) {
        // Set back for each row, so that the expected count is that of a single call.
        beeps = 0;
        int beepsSeen = -1;
        std::string buttons;
        answer(c.code, {{c.title,
                         [&](QWidget* w) {
                             return isA<QMessageBox>(c.title)(w) && box(w)->icon() == c.icon && box(w)->text() == "Text";
                         },
                         [&](QWidget* w) {
                             beepsSeen = beeps;
                             buttons = std::to_string(box(w)->buttons().size());
                             box(w)->button(QMessageBox::Ok)->click();
                         }}});
        EXPECT_EQ(result(), "None") << c.code;
        EXPECT_EQ(beepsSeen, c.beeps) << c.code;
        EXPECT_EQ(buttons, "1") << c.code;
    }
}

TEST_P(PyformaDialogs, TextInputGivesTheFieldAfterOkAndNoneAfterCancel)
{
    QString initial;
    // Confirming an emptied field has to give '' and not None, which is kept for cancelling; code
    // that treated empty text as a cancel would fail here.
    answer("r = pyforma.inputText('Name', 'Your name', 'start')",
           {{"input cleared and confirmed", isA<QInputDialog>("Name"), [&](QWidget* w) {
                 auto* dialog = static_cast<QInputDialog*>(w);
                 initial = dialog->textValue();
                 dialog->findChild<QLineEdit*>()->clear();
                 static_cast<QDialog*>(dialog)->accept();
             }}});
    EXPECT_EQ(result(), "''");
    EXPECT_EQ(initial, "start");
    answer("r = app.inputText('Name', label='Your name')",
           {{"input typed and cancelled", isA<QInputDialog>("Name"), [](QWidget* w) {
                 // Text is typed before the cancel to show that it is dropped.
                 QTest::keyClicks(static_cast<QInputDialog*>(w)->findChild<QLineEdit*>(), "typed");
                 static_cast<QInputDialog*>(w)->reject();
             }}});
    EXPECT_EQ(result(), "None");
    answer("r = pyforma.inputText('Name', 'Your name', 'start', 1)",
           {{"input with text typed", isA<QInputDialog>("Name"), [&](QWidget* w) {
                 auto* edit = static_cast<QInputDialog*>(w)->findChild<QLineEdit*>();
                 // A letter outside ASCII has to survive the way from the field to the Python
                 // string.
                 edit->setText(QString::fromUtf8("Zoë"));
                 QTest::keyClick(edit, Qt::Key_Return);
             }}});
    EXPECT_EQ(result(), "'Zoë'");
    // The one beep comes from the last call, which passes 1 as its fourth argument.
    EXPECT_EQ(beeps, 1);
}

TEST_P(PyformaDialogs, ItemSelectionReturnsTheChosenOrTypedText)
{
    int beepsSeen = -1;
    QStringList shown;
    QString current;
    // Starts as the opposite of what the first call expects, so the check cannot pass unless the
    // step has run.
    bool editable = true;
    // The index counts from zero: 1 preselects 'b', which comes back when the dialog is accepted
    // unchanged.
    answer("r = pyforma.showItemSelection('Pick', 'One of', ['a', 'b', 'c'], 1, beep=1)",
           {{"fixed list", isA<QInputDialog>("Pick"), [&](QWidget* w) {
                 auto* dialog = static_cast<QInputDialog*>(w);
                 beepsSeen = beeps;
                 shown = dialog->comboBoxItems();
                 current = dialog->textValue();
                 editable = dialog->isComboBoxEditable();
                 static_cast<QDialog*>(dialog)->accept();
             }}});
    EXPECT_EQ(result(), "'b'");
    EXPECT_EQ(beepsSeen, 1);
    EXPECT_EQ(shown, QStringList({"a", "b", "c"}));
    EXPECT_EQ(current, "b");
    EXPECT_FALSE(editable);

    answer("r = app.showItemSelection('Pick', 'One of', ['a', 'b'], 0, True)",
           {{"editable list", isA<QInputDialog>("Pick"), [&](QWidget* w) {
                 auto* combo = w->findChild<QComboBox*>();
                 editable = combo->isEditable();
                 // Text that is not in the list is returned as typed, without being replaced by a
                 // listed item.
                 combo->setEditText("typed, not listed");
                 static_cast<QInputDialog*>(w)->accept();
             }}});
    EXPECT_EQ(result(), "'typed, not listed'");
    EXPECT_TRUE(editable);

    answer("r = pyforma.showItemSelection('Pick', 'One of', ['a', 'b'], 1, editable=0)",
           {{"cancelled", isA<QInputDialog>("Pick"), [](QWidget* w) { static_cast<QInputDialog*>(w)->reject(); }}});
    EXPECT_EQ(result(), "None");

    // Empty texts are items like any other; bytes give their contents.
    answer("r = pyforma.showItemSelection('Pick', 'One of', ['', b'bytes', ''], 0)",
           {{"empty items", isA<QInputDialog>("Pick"), [&](QWidget* w) {
                 shown = static_cast<QInputDialog*>(w)->comboBoxItems();
                 static_cast<QInputDialog*>(w)->accept();
             }}});
    EXPECT_EQ(result(), "''");
    // Both empty items are still there: neither empty texts nor duplicates are dropped, which
    // would shift the indexes.
    EXPECT_EQ(shown, QStringList({"", "bytes", ""}));
    EXPECT_EQ(beeps, 1);
}

TEST_P(PyformaDialogs, ItemSelectionWithAHundredThousandItems)
{
    int count = 0;
    // Index 99999 is the last of the 100000 items. Building the list and filling the dialog have
    // to fit into the first step's 8000 ms, so a very slow conversion fails the test too.
    answer("r = pyforma.showItemSelection('Many', 'One of', ['x%d' % i for i in range(100000)], 99999)",
           {{"long list", isA<QInputDialog>("Many"), [&](QWidget* w) {
                 count = w->findChild<QComboBox*>()->count();
                 static_cast<QInputDialog*>(w)->accept();
             }}});
    EXPECT_EQ(result(), "'x99999'");
    EXPECT_EQ(count, 100000);
}

TEST_P(PyformaDialogs, FileDialogs)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString base = dir.path();
    // Fixed names inside a fresh temporary folder let the expected paths be written out exactly.
    ASSERT_TRUE(QDir(base).mkdir("sub"));
    {
        QFile file(base + "/data.txt");
        ASSERT_TRUE(file.open(QFile::WriteOnly));
    }
    // The path goes unescaped into a Python literal in single quotes, so it must contain no quote
    // or backslash. The expected reprs below are put together in the same way.
    ASSERT_TRUE(run("base = " + std::string("'") + base.toStdString() + "'\n", m_globals));
    const std::string dataPath = (base + "/data.txt").toStdString();
    QString mode;

    answer("r = pyforma.getOpenFileName(base, 'Text (*.txt);;All (*)')",
           {{"open", isA<QFileDialog>(), [&](QWidget* w) {
                 auto* dialog = static_cast<QFileDialog*>(w);
                 mode = dialog->acceptMode() == QFileDialog::AcceptOpen ? "open" : "save";
                 typeFileName(dialog, "data.txt");
                 // QFileDialog declares accept() protected, so it is called through QDialog, where
                 // it is public; being virtual, it still runs the file dialog's version.
                 static_cast<QDialog*>(dialog)->accept();
             }}});
    EXPECT_EQ(result(), "'" + dataPath + "'");
    EXPECT_EQ(mode, "open");

    // A cancelled file dialog gives the empty text, unlike inputText and showItemSelection, which
    // give None.
    answer("r = app.getOpenFileName('', '')",
           {{"open cancelled", isA<QFileDialog>(), [](QWidget* w) { static_cast<QDialog*>(w)->reject(); }}});
    EXPECT_EQ(result(), "''");

    answer("r = pyforma.getExistingDirectory(base)",
           {{"directory", isA<QFileDialog>(), [&](QWidget* w) {
                 auto* dialog = static_cast<QFileDialog*>(w);
                 mode = dialog->testOption(QFileDialog::ShowDirsOnly) ? "dirs" : "files";
                 dialog->setDirectory(base + "/sub");
                 static_cast<QDialog*>(dialog)->accept();
             }}});
    EXPECT_EQ(result(), "'" + (base + "/sub").toStdString() + "'");
    EXPECT_EQ(mode, "dirs");
    answer("r = pyforma.getExistingDirectory(base)",
           {{"directory cancelled", isA<QFileDialog>(), [](QWidget* w) { static_cast<QDialog*>(w)->reject(); }}});
    EXPECT_EQ(result(), "''");

    // No extension from the filter is added to the name.
    answer("r = pyforma.getSaveFileName(base, 'Text (*.txt)')",
           {{"save", isA<QFileDialog>(), [&](QWidget* w) {
                 auto* dialog = static_cast<QFileDialog*>(w);
                 mode = dialog->acceptMode() == QFileDialog::AcceptSave ? "save" : "open";
                 typeFileName(dialog, "result");
                 static_cast<QDialog*>(dialog)->accept();
             }}});
    EXPECT_EQ(result(), "'" + (base + "/result").toStdString() + "'");
    EXPECT_EQ(mode, "save");

    QString preselected;
    answer("r = app.getSaveFileNameAndFilter(base, 'Text (*.txt);;Images (*.png)')",
           {{"save with the second filter", isA<QFileDialog>(), [&](QWidget* w) {
                 auto* dialog = static_cast<QFileDialog*>(w);
                 preselected = dialog->selectedNameFilter();
                 dialog->selectNameFilter("Images (*.png)");
                 typeFileName(dialog, "picture.png");
                 static_cast<QDialog*>(dialog)->accept();
             }}});
    EXPECT_EQ(result(), "('" + (base + "/picture.png").toStdString() + "', 'Images (*.png)')");
    EXPECT_EQ(preselected, "Text (*.txt)");
    answer("r = pyforma.getSaveFileNameAndFilter(base, 'Text (*.txt);;Images (*.png)')",
           {{"save and filter cancelled", isA<QFileDialog>(), [](QWidget* w) {
                 // Another filter is chosen before the cancel, to show that neither the name nor
                 // the filter leaks into the result.
                 static_cast<QFileDialog*>(w)->selectNameFilter("Images (*.png)");
                 static_cast<QDialog*>(w)->reject();
             }}});
    EXPECT_EQ(result(), "('', '')");
    EXPECT_EQ(beeps, 0);
}

TEST_P(PyformaDialogs, OtherPythonThreadsRunWhileADialogIsOpen)
{
    // The function runs with m_globals as its globals, so `count` and `stop` can be read and set
    // from outside. The short sleep gives up the GIL in every round.
    ASSERT_TRUE(run("count = 0\nstop = False\n"
                    "def spin():\n"
                    "    global count\n"
                    "    while not stop:\n"
                    "        count += 1\n"
                    "        time.sleep(0.001)\n"
                    "spinner = threading.Thread(target=spin)\n"
                    "spinner.start()\n",
                    m_globals));
    // Called from a step while the dialog's event loop runs. PyGILState_Ensure works whether or
    // not this thread holds the GIL. The value is borrowed, so it is turned into a long before the
    // GIL is released.
    auto count = [this] {
        PyGILState_STATE gil = PyGILState_Ensure();
        PyObject* value = PyDict_GetItemString(m_globals, "count");
        const long n = value ? PyLong_AsLong(value) : -1;
        PyGILState_Release(gil);
        return n;
    };
    long atOpen = -1;
    long atClose = -1;
    answer("r = pyforma.showMessage('Open', 'Waiting')",
           {{"message box while the spinner counts", isA<QMessageBox>("Open"),
             [&](QWidget* w) {
                 atClose = count();
                 box(w)->button(QMessageBox::Ok)->click();
             },
             [&] {
                 // The first call, with atOpen still -1, takes the starting count; later ticks
                 // compare with it. If the box opens at 7, OK is clicked once the count reaches
                 // 27. A dialog that kept the GIL would stop the spinner, and the step would run
                 // out of time.
                 if (atOpen < 0)
                     atOpen = count();
                 return count() >= atOpen + 20;
             }}});
    // Ends the spinner before the checks, so that it does not run on into the next test; the join
    // is bounded, and `alive` tells whether it worked.
    ASSERT_TRUE(run("stop = True\nspinner.join(10)\nalive = spinner.is_alive()\n", m_globals));
    EXPECT_EQ(result("alive"), "False");
    EXPECT_GE(atClose, atOpen + 20);
}

TEST_P(PyformaDialogs, CallsWhileTheGuiThreadShowsAModalWindow)
{
    // While the first box is open, another Python thread sets the cursor, looks for a main
    // window, and asks a question, which opens on top of the first box.
    ASSERT_TRUE(run("other = {}\nfirst_open = False\n"
                    "def work():\n"
                    "    try:\n"
                    "        deadline = time.monotonic() + 10\n"
                    "        while not first_open and time.monotonic() < deadline:\n"
                    "            time.sleep(0.005)\n"
                    "        other['cursor'] = [pyforma.setCursor(3), pyforma.cursorShape(), pyforma.getWindow()]\n"
                    "        other['events'] = pyforma.processEvents(0)\n"
                    "        other['answer'] = pyforma.showQuestion('Second', 'On top?')\n"
                    "        other['restored'] = [pyforma.setCursor(-1), pyforma.cursorShape()]\n"
                    "    except BaseException as e:\n"
                    "        other['error'] = repr(e)\n",
                    m_globals));
    // The GUI thread serves the thread's last calls after the box has closed: the script
    // delivers events while it waits for the thread.
    answer("w = threading.Thread(target=work)\nw.start()\n"
           "r = pyforma.showMessage('First', 'Below')\n"
           "deadline = time.monotonic() + 20\n"
           "while w.is_alive() and time.monotonic() < deadline:\n"
           "    pyforma.processEvents(0)\n"
           "    time.sleep(0.005)\n"
           "alive = w.is_alive()\n",
           {{"first box", isA<QMessageBox>("First"),
             [this](QWidget*) {
                 // The step leaves the box open and just raises the flag. It runs in the event
                 // loop and has to take the GIL itself before it touches the dictionary.
                 PyGILState_STATE gil = PyGILState_Ensure();
                 PyDict_SetItemString(m_globals, "first_open", Py_True);
                 PyGILState_Release(gil);
             }},
            {"question on top of it", isA<QMessageBox>("Second"),
             [](QWidget* w) { box(w)->button(QMessageBox::Yes)->click(); }},
            {"first box again", isA<QMessageBox>("First"),
             [](QWidget* w) { box(w)->button(QMessageBox::Ok)->click(); }}});
    EXPECT_EQ(result("alive"), "False");
    // A dictionary's repr follows insertion order, so the text depends on the order of the
    // assignments in work(). The shape reads 3 after setCursor(3) and None after setCursor(-1).
    EXPECT_EQ(result("other"), "{'cursor': [None, 3, None], 'events': None, 'answer': 1, 'restored': [None, None]}");
}

INSTANTIATE_TEST_SUITE_P(Threads, PyformaDialogs, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // Becomes part of the test's name, where GoogleTest allows no spaces
                             // or punctuation.
                             return info.param ? "FromAPythonThread" : "OnTheGuiThread";
                         });

// A picture of the item choice for the eye (Xvfb, on request).
TEST(PyformaDialogScreenshot, ItemSelection)
{
    if (!screenshots())
        GTEST_SKIP() << "screenshots only on request (ZV_SCREENSHOT_DIR and an X display)";
    qtApp();
    Py::ObjectRef globals(newGlobals());
    ASSERT_TRUE(run("import pyforma\napp = pyforma.App([])\n", globals.get()));
    const QString path = QString::fromLocal8Bit(std::getenv("ZV_SCREENSHOT_DIR")) + "/itemselection.png";
    bool saved = false;
    bool shown = false;
    ModalScript script({{"item choice",
                         isA<QInputDialog>("Detector"),
                         [&](QWidget* w) {
                             // The picture has to be taken before accept(), which hides the
                             // dialog.
                             saved = w->grab().save(path);
                             static_cast<QInputDialog*>(w)->accept();
                         },
                         [&] {
                             // Let the window manager's first paint through before the grab.
                             if (!shown) {
                                 // Refusing once puts the grab off by at least one timer tick of
                                 // 20 ms, during which the event loop can paint.
                                 shown = true;
                                 return false;
                             }
                             return true;
                         }}});
    // The index 4 stands for the fifth entry, 'Timepix3', which accept() returns unchanged
    // although the list is editable.
    ASSERT_TRUE(run("r = pyforma.showItemSelection('Detector', 'Choose the chip family of the detector:', "
                    "['Medipix2', 'Medipix3', 'Timepix', 'Timepix2', 'Timepix3'], 4, True)\n",
                    globals.get()));
    EXPECT_TRUE(script.failures().empty()) << (script.failures().empty() ? "" : script.failures().front());
    // Also false when the step never acted, so a dialog that did not come cannot pass unnoticed.
    EXPECT_TRUE(saved);
    EXPECT_EQ(reprOf(globals.get(), "r"), "'Timepix3'");
}
