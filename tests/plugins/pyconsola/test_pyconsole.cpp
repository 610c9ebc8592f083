// The Python console with the real core: the code queue and its interpreter thread, typed
// lines on the GUI thread, output types and colours, start-up names, abort, completion,
// restarts and debug, and what scripts do wrong.
#include "consolehost.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTest>
#include <QTextBlock>

#include <gtest/gtest.h>

#include "windowend.h"

#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <clocale>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <signal.h>
#include <unistd.h>

using namespace pctest;

namespace {

// The colour of the text of the last document paragraph that holds the text.
QColor colourOf(QConsole* console, const QString& text)
{
    for (QTextBlock block = console->document()->lastBlock(); block.isValid(); block = block.previous()) {
        if (block.text() == text) {
            QTextCursor cursor(block);
            cursor.movePosition(QTextCursor::Right);
            return cursor.charFormat().foreground().color();
        }
    }
    return QColor();
}

// The console ends with a prompt line that is the prompt paragraph.
bool promptAtEnd(QConsole* console)
{
    const QTextBlock last = console->document()->lastBlock();
    return last.text() == QStringLiteral(">>") && console->getPromptParagraph() == last.blockNumber();
}

bool documentHasLine(QConsole* console, const QString& text)
{
    for (QTextBlock block = console->document()->begin(); block.isValid(); block = block.next())
        if (block.text() == text)
            return true;
    return false;
}

} // namespace

TEST(Queue, RefusedBeforeStartAndAfterClose)
{
    QPyConsole* console = QPyConsole::getInstance(nullptr, QString(), core());
    boxes().clear();
    console->executeCode(QStringLiteral("print('never')"), -1);
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].title, QStringLiteral("Error"));
    EXPECT_EQ(boxes()[0].text, QStringLiteral("Interpreter is not started!"));
    EXPECT_EQ(boxes()[0].icon, int(QMessageBox::Critical));
    EXPECT_FALSE(console->isRunningCode());

    ASSERT_TRUE(startedConsole()->isStarted());
    OutputRecorder out(console);
    ASSERT_TRUE(runQueued(console, QStringLiteral("print('queued ran')")));
    EXPECT_TRUE(out.has(QStringLiteral("queued ran"), 10));

    EmitCount finalized(console, &QPyConsole::interpreterFinalized);
    EXPECT_TRUE(console->closeInterpreter());
    EXPECT_TRUE(waitUntil([&] { return finalized.count() == 1; }));
    EXPECT_FALSE(console->isStarted());
    boxes().clear();
    console->executeCode(QStringLiteral("print('never')"), -1);
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].text, QStringLiteral("Interpreter is not started!"));
    EXPECT_FALSE(console->isRunningCode());
}

TEST(Queue, BusyRefusalAndWaits)
{
    QPyConsole* console = startedConsole();
    ASSERT_TRUE(console->isStarted());
    OutputRecorder out(console);

    // -1 returns at once while the code still runs; a second queue is refused.
    QElapsedTimer timer;
    timer.start();
    console->executeCode(QStringLiteral("import time\ntime.sleep(1.5)\nprint('slept')"), -1);
    EXPECT_LT(timer.elapsed(), 300);
    EXPECT_TRUE(console->isRunningCode());
    boxes().clear();
    console->executeCode(QStringLiteral("print('second')"), -1);
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].title, QStringLiteral("Error"));
    EXPECT_EQ(boxes()[0].text, QStringLiteral("Wait for finish process code!"));
    EXPECT_EQ(boxes()[0].icon, int(QMessageBox::Warning));
    ASSERT_TRUE(waitUntil([&] { return !console->isRunningCode(); }));
    spin(50);
    EXPECT_TRUE(out.has(QStringLiteral("slept"), 10));
    EXPECT_FALSE(out.hasText(QStringLiteral("second")));

    // 5: returns once the code has run.
    timer.restart();
    console->executeCode(QStringLiteral("import time\ntime.sleep(0.3)\nprint('five')"), 5);
    EXPECT_GE(timer.elapsed(), 300);
    EXPECT_LT(timer.elapsed(), 4000);
    EXPECT_FALSE(console->isRunningCode());
    spin(20);
    EXPECT_TRUE(out.has(QStringLiteral("five"), 10));

    // 0: waits (up to 1000 s) for the run.
    timer.restart();
    console->executeCode(QStringLiteral("import time\ntime.sleep(0.2)\nprint('zero')"), 0);
    EXPECT_GE(timer.elapsed(), 200);
    EXPECT_FALSE(console->isRunningCode());

    // 5 with longer code: back after about 5 s, the code still running.
    timer.restart();
    console->executeCode(QStringLiteral("import time\nfor i in range(80):\n    time.sleep(0.1)\nprint('long')"), 5);
    EXPECT_GE(timer.elapsed(), 4900);
    EXPECT_LT(timer.elapsed(), 7000);
    EXPECT_TRUE(console->isRunningCode());
    console->abortCodeExecution();
    ASSERT_TRUE(waitUntil([&] { return !console->isRunningCode(); }));
    spin(20);
    EXPECT_FALSE(out.hasText(QStringLiteral("long")));
    EXPECT_TRUE(out.has(QStringLiteral("Code execution aborted."), -1));
}

TEST(Console, TypedLinesBlocksAndExpressions)
{
    QPyConsole* console = startedConsole();
    ASSERT_TRUE(console->isStarted());
    console->setFocus();
    OutputRecorder out(console);

    typeLine(console, QStringLiteral("for i in range(3):"));
    EXPECT_TRUE(out.all().empty()) << "a line ending in ':' only continues the block";
    EXPECT_EQ(console->document()->lastBlock().text(), QStringLiteral("...")) << "the block is open";
    typeLine(console, QStringLiteral("# a comment continues too"));
    typeLine(console, QStringLiteral("    print(i * 7)"));
    spin(20);
    EXPECT_TRUE(out.all().empty()) << "the block runs whole at the empty line that ends it";
    typeLine(console, QString());
    spin(20);
    EXPECT_TRUE(promptAtEnd(console));
    EXPECT_TRUE(out.has(QStringLiteral("0"), 10));
    EXPECT_TRUE(out.has(QStringLiteral("7"), 10));
    EXPECT_TRUE(out.has(QStringLiteral("14"), 10));

    // Single-statement compilation shows an expression's value; queued code does not.
    out.clear();
    typeLine(console, QStringLiteral("6 * 7"));
    spin(20);
    EXPECT_TRUE(out.has(QStringLiteral("42"), 10));
    out.clear();
    ASSERT_TRUE(runQueued(console, QStringLiteral("6 * 8")));
    EXPECT_FALSE(out.hasText(QStringLiteral("48")));
    EXPECT_TRUE(promptAtEnd(console));

    // Names typed at the console are seen by queued code, and the other way round.
    typeLine(console, QStringLiteral("typed_value = 11"));
    out.clear();
    ASSERT_TRUE(runQueued(console, QStringLiteral("print(typed_value + 1)\nqueued_value = 5")));
    EXPECT_TRUE(out.has(QStringLiteral("12"), 10));
    out.clear();
    typeLine(console, QStringLiteral("print(queued_value)"));
    spin(20);
    EXPECT_TRUE(out.has(QStringLiteral("5"), 10));

    // A typed line that runs is recorded, so that console.save writes it.
    EXPECT_TRUE(console->getRecordedCommands().contains(QStringLiteral("typed_value = 11")));
    EXPECT_TRUE(console->getRecordedCommands().contains(QStringLiteral("for i in range(3):")));
    EXPECT_TRUE(console->getRecordedCommands().contains(QStringLiteral("    print(i * 7)")));
}

TEST(Output, TypesColoursAndLines)
{
    QPyConsole* console = startedConsole();
    ASSERT_TRUE(console->isStarted());
    OutputRecorder out(console);
    // What the script prints, as a terminal shows it: a line per newline, spaces and empty
    // lines kept, the items of one print on one line, an unfinished line shown at the end.
    const int before = console->document()->blockCount();
    ASSERT_TRUE(runQueued(console, QStringLiteral("import sys\nprint('hi there')\nsys.stderr.write('went wrong\\n')\n"
                                                  "print('  hi')\nprint()\nprint('a', 'b')\nsys.stdout.write('')\n"
                                                  "for i in (1, 2, 3):\n    print('line', i)\nprint('un', end='')\n"
                                                  "print('finished')")));
    EXPECT_TRUE(out.has(QStringLiteral("hi there"), 10));
    EXPECT_TRUE(out.has(QStringLiteral("went wrong"), 40));
    EXPECT_TRUE(out.has(QStringLiteral("  hi"), 10));
    EXPECT_TRUE(out.has(QString(), 10)) << "print() is an empty line";
    EXPECT_TRUE(out.has(QStringLiteral("a b"), 10));
    EXPECT_TRUE(out.has(QStringLiteral("unfinished"), 10));
    QStringList shown;
    for (QTextBlock block = console->document()->findBlockByNumber(before); block.isValid(); block = block.next())
        shown.append(block.text());
    for (const QString& line : {QStringLiteral("line 1"), QStringLiteral("line 2"), QStringLiteral("line 3")})
        EXPECT_TRUE(shown.contains(line)) << shown.join(QLatin1Char('|')).toStdString();
    EXPECT_FALSE(shown.contains(QStringLiteral("line"))) << shown.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(colourOf(console, QStringLiteral("hi there")), QColor(Qt::gray));
    EXPECT_EQ(colourOf(console, QStringLiteral("went wrong")), QColor(Qt::red));

    // Output is plain text, never read as markup.
    ASSERT_TRUE(runQueued(console, QStringLiteral("print('<b>bold?</b>')")));
    EXPECT_TRUE(documentHasLine(console, QStringLiteral("<b>bold?</b>")));

    // Redirectors of other types, and their other methods.
    out.clear();
    ASSERT_TRUE(runQueued(console, QStringLiteral(
        "import redirector\nr0 = redirector.ConsoleRedirector()\nr0.write('type zero')\n"
        "r30 = redirector.ConsoleRedirector(30)\nr30.write('type thirty')\n"
        "print(f'{r30.isatty()} {r30.flush()}')")));
    EXPECT_TRUE(out.has(QStringLiteral("type zero"), 0));
    EXPECT_TRUE(out.has(QStringLiteral("type thirty"), 30));
    EXPECT_TRUE(out.has(QStringLiteral("False None"), 10));
    EXPECT_EQ(colourOf(console, QStringLiteral("type thirty")), QColor(Qt::yellow));
}

TEST(Startup, SysPathNamesAndBuiltins)
{
    QPyConsole* console = startedConsole();
    ASSERT_TRUE(console->isStarted());
    OutputRecorder out(console);
    ASSERT_TRUE(runQueued(console, QStringLiteral(
        "import sys\nprint(repr(sys.path[:5]))\n"
        "print(f\"{'zarvo' in dir(__import__('__main__'))} {type(zarvo).__name__} {zarvo.deviceCount()}\")\n"
        "print(all(callable(f) for f in (clear, reset, save, load, history, quit)))\n"
        "print(f'{sys.stdout.__class__.__name__} {sys.stderr.__class__.__name__}')\n"
        "import _json, _bz2\nprint(_bz2.__file__.endswith('.so'))")));
    const QString zip = QStringLiteral("python%1%2.zip").arg(PY_MAJOR_VERSION).arg(PY_MINOR_VERSION);
    EXPECT_TRUE(out.has(QStringLiteral("['%1', 'scripts', 'libs', '.\\\\', '\\\\']").arg(zip), 10))
        << (out.all().empty() ? std::string() : out.all().front().text.toStdString());
    EXPECT_TRUE(out.has(QStringLiteral("True IZarvo 1"), 10));
    EXPECT_TRUE(out.has(QStringLiteral("True"), 10));
    EXPECT_TRUE(out.has(QStringLiteral("ConsoleRedirector ConsoleRedirector"), 10));

    // The built-ins act on the console without an import.
    out.clear();
    ASSERT_TRUE(runQueued(console, QStringLiteral("quit()")));
    EXPECT_TRUE(out.has(QStringLiteral("Use reset() to restart the interpreter; otherwise exit your application\n"), -1));
    typeLine(console, QStringLiteral("kept = 3"));
    ASSERT_FALSE(console->getHistory().isEmpty());
    ASSERT_TRUE(runQueued(console, QStringLiteral("reset()")));
    EXPECT_TRUE(console->getHistory().isEmpty());
    out.clear();
    ASSERT_TRUE(runQueued(console, QStringLiteral("print(kept)")));
    EXPECT_TRUE(out.has(QStringLiteral("3"), 10)) << "reset keeps the interpreter's names";
    typeLine(console, QStringLiteral("x = 1"));
    out.clear();
    ASSERT_TRUE(runQueued(console, QStringLiteral("history()")));
    EXPECT_TRUE(out.has(QStringLiteral("1\tx = 1\n"), -1));
    ASSERT_TRUE(runQueued(console, QStringLiteral("clear()")));
    EXPECT_TRUE(console->getHistory().contains(QStringLiteral("x = 1"))) << "clear keeps the history";
}

// The console's Python reads and writes text as UTF-8 whatever the locale the program runs
// under (C, German), and its start leaves the program's locale as it was: the GUI thread's
// input method reads it meanwhile.
TEST(Startup, TextIsUtf8AndTheProgramsLocaleStays)
{
    const std::string before = setlocale(LC_CTYPE, nullptr);
    QPyConsole* console = startedConsole();
    ASSERT_TRUE(console->isStarted());
    EXPECT_EQ(setlocale(LC_CTYPE, nullptr), before);
    OutputRecorder out(console);
    ASSERT_TRUE(runQueued(console, QStringLiteral(
        "import sys, locale\n"
        "print(sys.flags.utf8_mode, sys.getfilesystemencoding(), locale.getpreferredencoding(False),"
        " sys.stdout.encoding, '\\u00e9'.encode(locale.getpreferredencoding(False)))")));
    EXPECT_TRUE(out.has(QStringLiteral("1 utf-8 utf-8 utf-8 b'\\xc3\\xa9'"), 10))
        << (out.all().empty() ? std::string() : out.all().front().text.toStdString());
}

TEST(Script, FunctionsSeeTopLevelNames)
{
    QPyConsole* console = startedConsole();
    ASSERT_TRUE(console->isStarted());
    OutputRecorder out(console);
    ASSERT_TRUE(runQueued(console, QStringLiteral("import math\nbase = 9\ndef root():\n    return math.sqrt(base)\n"
                                                  "print(root())")));
    EXPECT_TRUE(out.has(QStringLiteral("3.0"), 10));
}

TEST(Abort, RunningAndEarly)
{
    QPyConsole* console = startedConsole();
    ASSERT_TRUE(console->isStarted());
    OutputRecorder out(console);
    EmitCount started(console, &QPyConsole::codeExecutionStart);
    console->executeCode(QStringLiteral("n = 0\nwhile True:\n    n += 1"), -1);
    ASSERT_TRUE(waitUntil([&] { return started.count() == 1; }));
    spin(100);
    console->abortCodeExecution();
    ASSERT_TRUE(waitUntil([&] { return !console->isRunningCode(); }, 10000));
    spin(20);
    EXPECT_TRUE(out.has(QStringLiteral("Code execution aborted."), -1));
    EXPECT_FALSE(out.containsText(QStringLiteral("KeyboardInterrupt"))) << "an abort is no error";

    // Abort with nothing running does nothing: the next code runs whole.
    out.clear();
    console->abortCodeExecution();
    ASSERT_TRUE(runQueued(console, QStringLiteral("import time\ntime.sleep(0.05)\nprint('ran anyway')")));
    EXPECT_TRUE(waitUntil([&] { return out.hasText(QStringLiteral("ran anyway")); }, 5000));
    EXPECT_FALSE(out.containsText(QStringLiteral("Code execution aborted.")));
    out.clear();
    ASSERT_TRUE(runQueued(console, QStringLiteral("print('after')")));
    EXPECT_TRUE(out.has(QStringLiteral("after"), 10));

    // A script that catches the interrupt goes on; closing interrupts it again until it ends.
    out.clear();
    started.clear();
    // Each stop is sent once the script is back in its loop (an interrupt inside its handler
    // would end it there).
    console->executeCode(QStringLiteral("caught = 0\nwhile caught < 2:\n    try:\n        print(f'waiting {caught}')\n"
                                        "        while True:\n            pass\n"
                                        "    except KeyboardInterrupt:\n        caught += 1\n        print(f'caught {caught}')"),
                         -1);
    ASSERT_TRUE(waitUntil([&] { return started.count() == 1 && out.hasText(QStringLiteral("waiting 0")); }));
    spin(100);
    console->abortCodeExecution();
    ASSERT_TRUE(waitUntil([&] { return out.hasText(QStringLiteral("caught 1")); }, 10000));
    ASSERT_TRUE(waitUntil([&] { return out.hasText(QStringLiteral("waiting 1")); }, 10000));
    spin(100);
    EXPECT_TRUE(console->isRunningCode());
    EXPECT_TRUE(console->closeInterpreter());
    // Output of the interpreter thread is drawn in batches on the GUI thread.
    EXPECT_TRUE(waitUntil([&] { return out.hasText(QStringLiteral("caught 2")); }, 5000));
    EXPECT_FALSE(console->threadActive());
}

// The program installs its own interrupt handler before the console starts: Python then
// does not own SIGINT, and the abort must still reach the running code.
TEST(Abort, WithTheProgramsInterruptHandler)
{
    std::signal(SIGINT, [](int) {});
    QPyConsole* console = startedConsole();
    ASSERT_TRUE(console->isStarted());
    OutputRecorder out(console);
    EmitCount started(console, &QPyConsole::codeExecutionStart);
    console->executeCode(QStringLiteral("while True:\n    pass"), -1);
    ASSERT_TRUE(waitUntil([&] { return started.count() == 1; }));
    spin(100);
    console->abortCodeExecution();
    ASSERT_TRUE(waitUntil([&] { return !console->isRunningCode(); }, 10000));
    spin(20);
    EXPECT_TRUE(out.has(QStringLiteral("Code execution aborted."), -1));
    std::signal(SIGINT, SIG_DFL);
}

TEST(Completion, TabOnNamesAndNothing)
{
    QPyConsole* console = startedConsole();
    ASSERT_TRUE(console->isStarted());
    console->setFocus();
    QString prefix = QStringLiteral("x");
    const QStringList candidates = console->suggestCommand(QStringLiteral("v = zarvo.dev"), prefix);
    EXPECT_TRUE(prefix.isEmpty());
    EXPECT_TRUE(candidates.contains(QStringLiteral("v = zarvo.deviceCount(")));
    EXPECT_TRUE(candidates.contains(QStringLiteral("v = zarvo.device(")));
    for (const QString& c : candidates)
        EXPECT_TRUE(c.startsWith(QStringLiteral("v = zarvo.dev"))) << c.toStdString();
    EXPECT_TRUE(console->suggestCommand(QString(), prefix).isEmpty());
    // After "(" or a blank the word is empty: the call returns whatever the completer says.
    console->suggestCommand(QStringLiteral("print("), prefix);
    console->suggestCommand(QStringLiteral("x "), prefix);

    QTest::keyClicks(console, QStringLiteral("zarvo.deviceCou"));
    QTest::keyClick(console, Qt::Key_Tab);
    EXPECT_EQ(console->getCurrentCommand(), QStringLiteral("zarvo.deviceCount("));
    QTest::keyClick(console, Qt::Key_Return);

    QTest::keyClicks(console, QStringLiteral("zarvo."));
    QTest::keyClick(console, Qt::Key_Tab);
    const QTextBlock list = console->document()->lastBlock().previous();
    EXPECT_TRUE(list.text().contains(QStringLiteral("zarvo.deviceCount(, ")) ||
                list.text().contains(QStringLiteral(", zarvo.deviceCount(")))
        << list.text().toStdString();
    EXPECT_EQ(console->getCurrentCommand(), QStringLiteral("zarvo."));
    {
        QTextCursor cursor(list);
        cursor.movePosition(QTextCursor::Right);
        EXPECT_EQ(cursor.charFormat().foreground().color(), console->getCompletionColor());
    }
    QTest::keyClick(console, Qt::Key_Return);

    QTest::keyClicks(console, QStringLiteral("qqqzzzx"));
    QTest::keyClick(console, Qt::Key_Tab);
    EXPECT_EQ(console->getCurrentCommand(), QStringLiteral("qqqzzzx\t"));
}

TEST(Restart, DebugOnceAndFiveRestarts)
{
    QPyConsole* console = startedConsole();
    ASSERT_TRUE(console->isStarted());
    EmitCount finalized(console, &QPyConsole::interpreterFinalized);
    EmitCount interpreterStarts(console, &QPyConsole::interpreterStarted);
    OutputRecorder out(console);

    ASSERT_TRUE(runQueued(console, QStringLiteral("print('before debug')")));
    console->setDebug(true, false);
    EXPECT_TRUE(waitUntil([&] { return console->isStarted(); }));
    EXPECT_EQ(finalized.count(), 1);
    EXPECT_FALSE(documentHasLine(console, QStringLiteral("before debug"))) << "the restart clears the console";
    out.clear();
    ASSERT_TRUE(runQueued(console, QStringLiteral("import sys\nprint(f'{sys.flags.optimize} {sys.flags.debug}')")));
    EXPECT_TRUE(out.has(QStringLiteral("0 1"), 10));
    console->setDebug(true, false);
    spin(200);
    EXPECT_EQ(finalized.count(), 1) << "the same flags do not restart";
    console->setDebug(false, false);
    EXPECT_TRUE(waitUntil([&] { return console->isStarted(); }));
    EXPECT_EQ(finalized.count(), 2);
    out.clear();
    ASSERT_TRUE(runQueued(console, QStringLiteral("import sys\nprint(sys.flags.optimize)")));
    EXPECT_TRUE(out.has(QStringLiteral("2"), 10));

    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(console->restartInterpreter(false));
        out.clear();
        ASSERT_TRUE(runQueued(console, QStringLiteral(
            "import redirector\nr = redirector.ConsoleRedirector(20)\nr.write('round %1 %s' % zarvo.deviceCount())\n"
            "d = zarvo.device(0)\nprint(type(d).__name__)\nprint('png %1', zarvo.ZV_FTYPE_PNG)\n"
            "try:\n    raise ValueError('checked %1')\nexcept ValueError as e:\n    print(e)\n"
            "raise RuntimeError('loose %1')").arg(round)));
        EXPECT_TRUE(out.has(QStringLiteral("round %1 1").arg(round), 20));
        EXPECT_TRUE(out.containsText(QStringLiteral("IDev")));
        // The ended interpreter let go of the constants' table; this one has its own.
        EXPECT_TRUE(out.has(QStringLiteral("png %1 10").arg(round), 10));
        EXPECT_TRUE(out.has(QStringLiteral("checked %1").arg(round), 10));
        EXPECT_TRUE(out.containsText(QStringLiteral("RuntimeError: loose %1").arg(round)));
    }
    EXPECT_EQ(finalized.count(), 7);
    EXPECT_EQ(interpreterStarts.count(), 7) << "each ending is followed by a start";
}

TEST(Output, AFloodOfPrintsShowsWholeLines)
{
    QPyConsole* console = startedConsole();
    ASSERT_TRUE(console->isStarted());
    // A million prints of two items each: the console drops what it cannot show in time, but
    // what it shows are whole lines, in order, up to the last.
    ASSERT_TRUE(runQueued(console, QStringLiteral("for i in range(1000000):\n    print('flood', i)"), 300000));
    console->flushOutput();
    const QRegularExpression whole(QStringLiteral("^flood (\\d+)$"));
    int last = -1;
    int shown = 0;
    for (QTextBlock block = console->document()->begin(); block.isValid(); block = block.next()) {
        const QString text = block.text();
        const bool part = text.contains(QStringLiteral("flood")) ||
                          QRegularExpression(QStringLiteral("^\\d+$")).match(text).hasMatch();
        if (!part)
            continue;
        const QRegularExpressionMatch m = whole.match(text);
        ASSERT_TRUE(m.hasMatch()) << text.toStdString();
        ASSERT_GT(m.captured(1).toInt(), last) << text.toStdString();
        last = m.captured(1).toInt();
        ++shown;
    }
    EXPECT_EQ(last, 999999);
    EXPECT_GT(shown, 1000);
}

TEST(BadInput, ErrorsAndOddOutput)
{
    QPyConsole* console = startedConsole();
    ASSERT_TRUE(console->isStarted());
    OutputRecorder out(console);

    ASSERT_TRUE(runQueued(console, QStringLiteral("def broken(:\n    pass")));
    EXPECT_TRUE(out.containsText(QStringLiteral("SyntaxError")));
    EXPECT_EQ(console->getLastError().contains(QStringLiteral("SyntaxError")), true);
    out.clear();
    ASSERT_TRUE(runQueued(console, QStringLiteral("1 / 0")));
    bool red = false;
    for (const Output& o : out.all())
        red = red || (o.type == 40 && o.text.contains(QStringLiteral("ZeroDivisionError")));
    EXPECT_TRUE(red);
    EXPECT_TRUE(promptAtEnd(console));

    // A typed line that fails shows the error and leaves the interpreter usable.
    out.clear();
    typeLine(console, QStringLiteral("undefined_name_here"));
    spin(20);
    EXPECT_TRUE(out.containsText(QStringLiteral("NameError")));

    out.clear();
    ASSERT_TRUE(runQueued(console, QStringLiteral("print('bad \\udcff text')")));
    EXPECT_TRUE(out.has(QStringLiteral("bad ? text"), 10));

    out.clear();
    ASSERT_TRUE(runQueued(console, QStringLiteral("print('x' * 1000000)")));
    ASSERT_FALSE(out.all().empty());
    EXPECT_EQ(out.all().front().text.size(), 1000000);

    out.clear();
    ASSERT_TRUE(runQueued(console, QStringLiteral(
        "import redirector\ntry:\n    redirector.ConsoleRedirector().write(5)\nexcept TypeError as e:\n    print('TypeError', e)")));
    EXPECT_TRUE(out.containsText(QStringLiteral("TypeError")));

    const std::string missing = testDir() + "/no/such/folder/script.py";
    out.clear();
    ASSERT_TRUE(runQueued(console, QStringLiteral("import console\nprint(f\"{console.load('%1')} {console.save('%1')}\")")
                                       .arg(QString::fromStdString(missing))));
    EXPECT_TRUE(out.has(QStringLiteral("None None"), 10));
    EXPECT_FALSE(std::filesystem::exists(testDir() + "/no"));
    EXPECT_TRUE(console->isStarted());
}

TEST(Script, SaveAndLoadThroughTheModule)
{
    QPyConsole* console = startedConsole();
    ASSERT_TRUE(console->isStarted());
    console->setFocus();
    typeLine(console, QStringLiteral("saved_a = 20"));
    typeLine(console, QStringLiteral("print(saved_a + 1)"));
    const QString file = QString::fromStdString(testDir() + "/saved.py");
    ASSERT_TRUE(runQueued(console, QStringLiteral("import console\nconsole.save('%1')").arg(file)));
    QFile saved(file);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(saved.readAll()), QStringLiteral("saved_a = 20\nprint(saved_a + 1)\n"));
    saved.close();

    OutputRecorder out(console);
    ASSERT_TRUE(runQueued(console, QStringLiteral("saved_a = 0\nimport console\nconsole.load('%1')").arg(file)));
    spin(50);
    EXPECT_TRUE(out.has(QStringLiteral("21"), 10));
    EXPECT_TRUE(documentHasLine(console, QStringLiteral(">>saved_a = 20")) ||
                documentHasLine(console, QStringLiteral("saved_a = 20")));
}

TEST(Console, TypedErrorsEndTheBlock)
{
    QPyConsole* console = startedConsole();
    ASSERT_TRUE(console->isStarted());
    console->setFocus();
    OutputRecorder out(console);
    struct Case {
        std::vector<const char*> lines;
        const char* error;
    };
    const std::vector<Case> cases = {
        {{"for i in range(3) print(i)"}, "SyntaxError"},
        {{"def f(:"}, "SyntaxError"},
        {{"if 1:", "  print('a')", "print('b')"}, "SyntaxError"},
        {{"  x = 1"}, "IndentationError"},
        {{"for i in range(2):", "    1 / 0", ""}, "ZeroDivisionError"},
        {{"while True:", "    break", "    undefined_in_block", ""}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines.front());
        out.clear();
        for (const char* line : c.lines)
            typeLine(console, QString::fromUtf8(line));
        spin(20);
        bool shown = false;
        for (const Output& o : out.all())
            shown = shown || (o.type == 40 && o.text.contains(QString::fromUtf8(c.error)));
        EXPECT_EQ(shown, *c.error != '\0');
        // The block is over either way: the next line is a command of its own.
        EXPECT_TRUE(promptAtEnd(console));
        out.clear();
        typeLine(console, QStringLiteral("print('next', 1)"));
        spin(20);
        EXPECT_TRUE(out.has(QStringLiteral("next 1"), 10));
    }
    // Clearing the console leaves an open block: its new prompt starts a new command.
    typeLine(console, QStringLiteral("for i in range(2):"));
    console->clearConsole();
    out.clear();
    typeLine(console, QStringLiteral("print('fresh')"));
    spin(20);
    EXPECT_TRUE(out.has(QStringLiteral("fresh"), 10));
    EXPECT_TRUE(promptAtEnd(console));
}

TEST(Output, StreamsAreTextStreams)
{
    QPyConsole* console = startedConsole();
    ASSERT_TRUE(console->isStarted());
    OutputRecorder out(console);
    // What scripts and libraries read of sys.stdout and sys.stderr, as of a text stream.
    struct Check {
        const char* expression;
        const char* value;
    };
    const std::vector<Check> checks = {
        {"isinstance(sys.stdout, io.TextIOBase)", "True"},
        {"isinstance(sys.stderr, io.IOBase)", "True"},
        {"sys.stdout.write('written\\n')", "8"},
        {"sys.stdout.write('')", "0"},
        {"sys.stdout.writelines(['w1 ', 'w2\\n'])", "None"},
        {"sys.stdout.flush()", "None"},
        {"(sys.stdout.encoding, sys.stderr.encoding)", "('utf-8', 'utf-8')"},
        {"sys.stdout.errors", "'replace'"},
        {"sys.stdout.isatty()", "False"},
        {"(sys.stdout.writable(), sys.stdout.readable(), sys.stdout.seekable())", "(True, False, False)"},
        {"(sys.stdout.closed, sys.stdout.newlines, sys.stdout.line_buffering)", "(False, None, True)"},
        {"raises(sys.stdout.fileno)", "'UnsupportedOperation'"},
        {"raises(sys.stdout.read)", "'UnsupportedOperation'"},
        {"hasattr(sys.stdout, 'buffer')", "False"},
        {"raises(lambda: closed_stream.write('x'))", "'ValueError'"},
        {"raises(lambda: print('x', file=closed_stream))", "'ValueError'"},
        {"(closed_stream.closed, with_stream.closed)", "(True, True)"},
        {"Sub(20).write('from a subclass\\n')", "16"},
        {"raises(lambda: sys.stdout.write(b'bytes'))", "'TypeError'"},
    };
    QString code = QStringLiteral(
        "import io, sys, redirector\n"
        "def raises(f):\n    try:\n        f()\n    except Exception as e:\n        return type(e).__name__\n"
        "closed_stream = redirector.ConsoleRedirector(30)\nclosed_stream.close()\n"
        "with redirector.ConsoleRedirector(30) as with_stream:\n    with_stream.write('in with\\n')\n"
        "class Sub(redirector.ConsoleRedirector):\n    pass\n");
    for (size_t i = 0; i < checks.size(); ++i)
        code += QStringLiteral("value = %1\nprint('check %2', repr(value))\n").arg(QString::fromUtf8(checks[i].expression)).arg(i);
    ASSERT_TRUE(runQueued(console, code));
    for (size_t i = 0; i < checks.size(); ++i)
        EXPECT_TRUE(out.has(QStringLiteral("check %1 %2").arg(i).arg(QString::fromUtf8(checks[i].value)), 10))
            << checks[i].expression;
    EXPECT_TRUE(out.has(QStringLiteral("written"), 10));
    EXPECT_TRUE(out.has(QStringLiteral("w1 w2"), 10));
    EXPECT_TRUE(out.has(QStringLiteral("in with"), 30));
    EXPECT_TRUE(out.has(QStringLiteral("from a subclass"), 20));
    // Text of every width reaches the console as written: Latin-1, 16-bit, beyond 16 bits.
    out.clear();
    ASSERT_TRUE(runQueued(console, QStringLiteral("print('caf\u00e9')\nprint('\u4f60\u597d \u00e9')\n"
                                                  "print('\U0001F642 \u4f60 \u00e9')")));
    EXPECT_TRUE(out.has(QString::fromUtf8("caf\u00e9"), 10));
    EXPECT_TRUE(out.has(QString::fromUtf8("\u4f60\u597d \u00e9"), 10));
    EXPECT_TRUE(out.has(QString::fromUtf8("\U0001F642 \u4f60 \u00e9"), 10));
    // A stream that goes is closed, and the console goes on.
    out.clear();
    ASSERT_TRUE(runQueued(console, QStringLiteral("import gc\ndel closed_stream, with_stream, Sub\ngc.collect()\nprint('on')")));
    EXPECT_TRUE(out.has(QStringLiteral("on"), 10));
}

// The interactive built-ins of a terminal's Python are there in the console, typed as there.
TEST(Typed, InteractiveBuiltins)
{
    QPyConsole* console = startedConsole();
    ASSERT_TRUE(console->isStarted());
    OutputRecorder out(console);
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"help(len)", "len(obj, /)"},
        {"copyright", "Copyright (c)"},
        {"credits", "Thanks to CWI"},
        // The full text where the standard library's folder holds it, else where it is found.
        {"license", "Type license() to see the full license text|See https://www.python.org/psf/license/"},
        {"exit()", "Use reset() to restart the interpreter"},
        {"quit()", "Use reset() to restart the interpreter"},
    };
    for (const auto& [command, expected] : cases) {
        SCOPED_TRACE(command);
        out.clear();
        typeLine(console, QString::fromUtf8(command));
        console->flushOutput();
        const QString shown = console->toPlainText();
        const QStringList any = QString::fromUtf8(expected).split(QLatin1Char('|'));
        EXPECT_TRUE(waitUntil(
            [&] {
                for (const QString& text : any)
                    if (out.containsText(text) || console->toPlainText().contains(text))
                        return true;
                return false;
            },
            5000))
            << shown.right(300).toStdString();
        EXPECT_TRUE(promptAtEnd(console));
    }
}

namespace {

std::atomic<int> gProgramSignals{0};
void countProgramSignal(int)
{
    gProgramSignals.fetch_add(1);
}

// Raises KeyboardInterrupt in code of the thread that created it once the bound has passed
// without done(): a regression then fails the test instead of hanging it.
class InterruptBound
{
public:
    explicit InterruptBound(int ms)
        : mThreadId(PyThread_get_thread_ident())
    {
        mThread = std::thread([this, ms] {
            std::unique_lock<std::mutex> lock(mMutex);
            if (mWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return mDone; }))
                return;
            lock.unlock();
            mFired = true;
            PyGILState_STATE gil = PyGILState_Ensure();
            PyThreadState_SetAsyncExc(mThreadId, PyExc_KeyboardInterrupt);
            PyGILState_Release(gil);
        });
    }
    // Whether the bound had to end the code; call once that code has returned.
    bool fired()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mDone = true;
        }
        mWake.notify_all();
        if (mThread.joinable())
            mThread.join();
        return mFired.load();
    }
    ~InterruptBound() { fired(); }

private:
    unsigned long mThreadId;
    std::mutex mMutex;
    std::condition_variable mWake;
    bool mDone = false;
    std::atomic<bool> mFired{false};
    std::thread mThread;
};

QString lastBlockText(QConsole* console)
{
    return console->document()->lastBlock().text();
}

} // namespace

// An end signal of the program reaches a typed endless loop: it gets KeyboardInterrupt and
// returns to the loop, and the program's own handler still sees the signal (its exit runs
// from there); the handler stands alone again afterwards.
TEST(Typed, EndSignalsInterruptATypedEndlessLoop)
{
    QPyConsole* console = startedConsole();
    ASSERT_TRUE(console->isStarted());
    OutputRecorder out(console);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        struct sigaction program {};
        program.sa_handler = countProgramSignal;
        sigemptyset(&program.sa_mask);
        program.sa_flags = SA_RESTART;
        struct sigaction before {};
        ASSERT_EQ(sigaction(signal, &program, &before), 0);
        gProgramSignals = 0;
        out.clear();
        std::thread sender([signal] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            kill(getpid(), signal);
        });
        PyGILState_STATE gil = PyGILState_Ensure();
        std::optional<InterruptBound> bound(std::in_place, 15000);
        PyGILState_Release(gil);
        QElapsedTimer timer;
        timer.start();
        typeLine(console, QStringLiteral("while True: pass"));
        typeLine(console, QString());
        sender.join();
        EXPECT_FALSE(bound->fired()) << "the signal did not end the loop";
        bound.reset();
        EXPECT_LT(timer.elapsed(), 10000);
        EXPECT_EQ(gProgramSignals.load(), 1);
        console->flushOutput();
        EXPECT_TRUE(waitUntil([&] { return console->toPlainText().contains(QStringLiteral("KeyboardInterrupt")); }, 5000));
        struct sigaction after {};
        ASSERT_EQ(sigaction(signal, nullptr, &after), 0);
        EXPECT_EQ(after.sa_handler, &countProgramSignal);
        EXPECT_FALSE(after.sa_flags & SA_SIGINFO);
        // The console goes on, and no interrupt is left for the next command.
        out.clear();
        typeLine(console, QStringLiteral("print(6 * 7)"));
        EXPECT_TRUE(waitUntil([&] { return out.containsText(QStringLiteral("42")); }, 5000));
        EXPECT_TRUE(promptAtEnd(console));
        sigaction(signal, &before, nullptr);
    }
}

// input() in typed code reads the next line typed in the console, while the window goes on
// answering; Ctrl+C ends the wait with KeyboardInterrupt and the program's exit with EOFError.
TEST(Typed, InputReadsALineTypedInTheConsole)
{
    QPyConsole* console = startedConsole();
    ASSERT_TRUE(console->isStarted());
    OutputRecorder out(console);
    struct Case {
        const char* name;
        std::function<void()> answer;
        const char* shown;
        const char* value;
    };
    const std::vector<Case> cases = {
        {"a line", [&] { typeLine(console, QStringLiteral("forty two")); }, nullptr, "'forty two'"},
        {"an empty line", [&] { typeLine(console, QString()); }, nullptr, "''"},
        {"Ctrl+C", [&] { QTest::keyClick(console, Qt::Key_C, Qt::ControlModifier); }, "KeyboardInterrupt", "None"},
        {"the exit", [] { zvwin::askTurnedLoopsToEnd(); }, "EOFError", "None"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        typeLine(console, QStringLiteral("x = None"));
        out.clear();
        QString promptSeen;
        int turns = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] { ++turns; });
        ticker.start(10);
        QTimer::singleShot(300, console, [&] {
            promptSeen = lastBlockText(console);
            c.answer();
        });
        typeLine(console, QStringLiteral("x = input('? ')"));
        ticker.stop();
        EXPECT_EQ(promptSeen, QStringLiteral("? "));
        // The window's timers ran while the line was awaited.
        EXPECT_GE(turns, 5);
        console->flushOutput();
        if (c.shown)
            EXPECT_TRUE(waitUntil([&] { return console->toPlainText().contains(QString::fromUtf8(c.shown)); }, 5000));
        out.clear();
        typeLine(console, QStringLiteral("print(repr(x))"));
        EXPECT_TRUE(waitUntil([&] { return out.containsText(QString::fromUtf8(c.value)); }, 5000))
            << console->toPlainText().right(300).toStdString();
        EXPECT_TRUE(promptAtEnd(console));
    }
    // Lines typed ahead of the read (a paste of two lines) are read in order: the first by
    // input(), the next run after the command, as a terminal reads them.
    out.clear();
    QTimer::singleShot(300, console, [&] {
        QTest::keyClicks(console, QStringLiteral("first"));
        QTest::keyClick(console, Qt::Key_Return);
        QTest::keyClicks(console, QStringLiteral("print('then', x)"));
        QTest::keyClick(console, Qt::Key_Return);
    });
    typeLine(console, QStringLiteral("x = input()"));
    EXPECT_TRUE(waitUntil([&] { return out.containsText(QStringLiteral("then first")); }, 5000))
        << console->toPlainText().right(300).toStdString();
    spin(100);
    // The line input() took is not run as well.
    EXPECT_FALSE(console->toPlainText().contains(QStringLiteral("NameError"))) << console->toPlainText().right(600).toStdString();
}

namespace {

// The GUI thread's Python thread state kept from one typed command to the next (as where the
// GUI thread is Python's own main thread), so that what a command leaves on it can be seen.
class KeptThreadState
{
public:
    KeptThreadState()
    {
        mGil = PyGILState_Ensure();
        mState = PyEval_SaveThread();
    }
    ~KeptThreadState()
    {
        PyEval_RestoreThread(mState);
        PyGILState_Release(mGil);
    }
    KeptThreadState(const KeptThreadState&) = delete;
    KeptThreadState& operator=(const KeptThreadState&) = delete;
    // Whether the state carries a trace function in C (the console's, or the one behind sys.settrace).
    bool traced()
    {
        PyEval_RestoreThread(mState);
        const bool traced = mState->c_tracefunc != nullptr;
        mState = PyEval_SaveThread();
        return traced;
    }

private:
    PyGILState_STATE mGil;
    PyThreadState* mState = nullptr;
};

// Types the lines of a command; it runs at the last one's Return.
void typeCommand(QPyConsole* console, const std::vector<const char*>& lines)
{
    for (const char* line : lines)
        typeLine(console, QString::fromUtf8(line));
}

} // namespace

// Ctrl+C in the window reaches a typed command that runs on and on, as in a terminal: it gets
// KeyboardInterrupt at its next line, one per press, and the prompt comes back. Meanwhile the
// window answers (its timers run) and lines typed are kept for after the command; the
// program's exit asks the command to end, also one that catches KeyboardInterrupt.
TEST(Typed, CtrlCAndTheExitStopARunningTypedCommand)
{
    QPyConsole* console = startedConsole();
    ASSERT_TRUE(console->isStarted());
    OutputRecorder out(console);
    typeCommand(console, {"def spin():", "    while True: pass", ""});
    const auto ctrlC = [console] { QTest::keyClick(console, Qt::Key_C, Qt::ControlModifier); };
    struct Case {
        const char* name;
        std::vector<const char*> command;
        // What happens in the window while the command runs, 400 ms apart.
        std::vector<std::function<void()>> actions;
        std::vector<const char*> shown;
        // Whether a traceback shows (-1: either; the exit stops whatever Python code runs).
        int traceback;
    };
    int loopsSeen = -1;
    const std::vector<Case> cases = {
        {"an endless loop, with a line typed meanwhile",
         {"while True: pass", ""},
         {[console] {
              QTest::keyClicks(console, QStringLiteral("print('typed' + ' meanwhile')"));
              QTest::keyClick(console, Qt::Key_Return);
          },
          ctrlC},
         {"File \"<stdin>\", line 1, in <module>", "KeyboardInterrupt", "typed meanwhile"},
         1},
        {"a function's loop", {"spin()"}, {ctrlC}, {"in spin", "KeyboardInterrupt"}, 1},
        {"caught, once per press",
         {"for i in range(2):", "    try:", "        spin()", "    except KeyboardInterrupt:", "        print('caught', i)",
          ""},
         {ctrlC, ctrlC},
         {"caught 0", "caught 1"},
         0},
        {"the program's exit, through a handler that catches it",
         {"while True:", "    try:", "        spin()", "    except KeyboardInterrupt:", "        pass", ""},
         {[&loopsSeen] {
             loopsSeen = static_cast<int>(zvwin::turnedLoops().size());
             zvwin::askTurnedLoopsToEnd();
         }},
         {"KeyboardInterrupt"},
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        out.clear();
        console->clearConsole();
        int turns = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] { ++turns; });
        ticker.start(10);
        for (size_t i = 0; i < c.actions.size(); ++i)
            QTimer::singleShot(400 * static_cast<int>(i + 1), console, c.actions[i]);
        PyGILState_STATE gil = PyGILState_Ensure();
        std::optional<InterruptBound> bound(std::in_place, 20000);
        PyGILState_Release(gil);
        QElapsedTimer timer;
        timer.start();
        const unsigned servesBefore = console->typedServes();
        typeCommand(console, c.command);
        const qint64 ran = timer.elapsed();
        ticker.stop();
        EXPECT_FALSE(bound->fired()) << "the command did not stop";
        bound.reset();
        // Ended by the last action, which came at 400 ms times their number.
        EXPECT_GE(ran, 400 * static_cast<qint64>(c.actions.size()) - 50);
        EXPECT_LT(ran, 10000);
        // The window's events and timers were served while the command ran.
        EXPECT_GT(console->typedServes(), servesBefore);
        EXPECT_GE(turns, 3);
        console->flushOutput();
        for (const char* text : c.shown)
            EXPECT_TRUE(waitUntil([&] { return console->toPlainText().contains(QString::fromUtf8(text)); }, 5000))
                << text << " not in\n" << console->toPlainText().toStdString();
        if (c.traceback >= 0)
            EXPECT_EQ(console->toPlainText().contains(QStringLiteral("Traceback (most recent call last)")), c.traceback == 1)
                << console->toPlainText().toStdString();
        EXPECT_TRUE(waitUntil([&] { return promptAtEnd(console); }, 5000)) << console->toPlainText().toStdString();
        EXPECT_FALSE(console->typedRunning());
        EXPECT_TRUE(zvwin::turnedLoops().isEmpty());
        // The console goes on, no interrupt left for the next command.
        out.clear();
        typeLine(console, QStringLiteral("print(6 * 7)"));
        EXPECT_TRUE(waitUntil([&] { return out.containsText(QStringLiteral("42")); }, 5000));
    }
    // The exit found the command's mark among the loops that it waits for.
    EXPECT_EQ(loopsSeen, 1);
}

// Serving events costs a short command nothing, and a long one only while it runs: the trace
// function goes with the command, sys.gettrace() still answers None in it, and a trace
// function of the user's is never taken (nor served through).
TEST(Typed, ALongCommandIsServedThroughItsOwnTraceOnlyWhereTheUserHasNone)
{
    QPyConsole* console = startedConsole();
    ASSERT_TRUE(console->isStarted());
    OutputRecorder out(console);
    KeptThreadState state;
    typeLine(console, QStringLiteral("import sys, time"));
    typeCommand(console, {"def tr(frame, event, arg): return None", ""});
    const auto longCommand = [&](const char* last) {
        const unsigned before = console->typedServes();
        typeCommand(console, {"t = time.monotonic()", "if True:", "    while time.monotonic() - t < 0.6: pass",
                              last, ""});
        return console->typedServes() - before;
    };
    struct Case {
        const char* name;
        const char* first;
        bool served;
        const char* answer;
    };
    const Case cases[] = {
        {"a short command", nullptr, false, nullptr},
        {"a long one", "    seen = sys.gettrace()", true, "None"},
        {"a long one under the user's trace", "    seen = sys.gettrace() is tr", false, "True"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        out.clear();
        if (std::string(c.name) == "a long one under the user's trace")
            typeLine(console, QStringLiteral("sys.settrace(tr)"));
        if (!c.first) {
            const unsigned before = console->typedServes();
            typeLine(console, QStringLiteral("x = sum(range(1000))"));
            EXPECT_EQ(console->typedServes(), before);
            EXPECT_FALSE(state.traced());
            continue;
        }
        const unsigned serves = longCommand(c.first);
        EXPECT_EQ(serves > 0, c.served) << serves;
        typeLine(console, QStringLiteral("print('seen', seen)"));
        EXPECT_TRUE(waitUntil([&] { return out.containsText(QStringLiteral("seen ") + QString::fromUtf8(c.answer)); }, 5000))
            << console->toPlainText().right(300).toStdString();
        // Only the user's trace function is still there after the command.
        EXPECT_EQ(state.traced(), !c.served);
    }
    typeLine(console, QStringLiteral("sys.settrace(None)"));
    EXPECT_FALSE(state.traced());
}
