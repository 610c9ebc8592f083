// The console widget alone: editing rules at the prompt, history, completion, colours and
// script files, with a console whose commands echo themselves.
#include "consolehost.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QFontInfo>
#include <QFontMetrics>
#include <QRegularExpression>
#include <QTest>
#include <QTextBlock>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

using namespace pctest;

namespace {

class EchoConsole : public QConsole
{
public:
    QStringList candidates;
    QStringList interpreted;
    QString interpretCommand(const QString& command, int* result) override
    {
        interpreted.append(command);
        QConsole::interpretCommand(command, result);
        return command == QStringLiteral("fail") ? (*result = 1, QStringLiteral("failed")) : QString();
    }
    QStringList suggestCommand(const QString&, QString& prefix) override
    {
        prefix = QStringLiteral("pre.");
        return candidates;
    }
};

struct Fixture
{
    EchoConsole console;
    Fixture()
    {
        console.setPrompt(QStringLiteral(">>"), true);
        console.show();
        console.setFocus();
    }
};

QColor colourAt(QConsole& console, const QTextBlock& block)
{
    QTextCursor cursor(block);
    cursor.movePosition(QTextCursor::Right);
    return cursor.charFormat().foreground().color();
}

} // namespace

TEST(Widget, BackspaceAtPromptAndTypingInOldOutput)
{
    Fixture f;
    QTest::keyClick(&f.console, Qt::Key_Backspace);
    EXPECT_EQ(f.console.document()->lastBlock().text(), QStringLiteral(">>"));
    QTest::keyClicks(&f.console, QStringLiteral("ab"));
    QTest::keyClick(&f.console, Qt::Key_Backspace);
    EXPECT_EQ(f.console.getCurrentCommand(), QStringLiteral("a"));

    // A letter typed with the cursor in old output lands at the end.
    QTextCursor cursor = f.console.textCursor();
    cursor.setPosition(0);
    f.console.setTextCursor(cursor);
    QTest::keyClicks(&f.console, QStringLiteral("z"));
    EXPECT_EQ(f.console.getCurrentCommand(), QStringLiteral("az"));
    // Backspace in old output does nothing.
    cursor.setPosition(0);
    f.console.setTextCursor(cursor);
    const QString before = f.console.toPlainText();
    QTest::keyClick(&f.console, Qt::Key_Backspace);
    EXPECT_EQ(f.console.toPlainText(), before);
}

TEST(Widget, HistoryUpDown)
{
    Fixture f;
    QTest::keyClick(&f.console, Qt::Key_Up);
    EXPECT_EQ(f.console.getCurrentCommand(), QString()) << "Up on an empty history does nothing";
    for (const char* command : {"one", "two", "two", "three"}) {
        QTest::keyClicks(&f.console, QString::fromLatin1(command));
        QTest::keyClick(&f.console, Qt::Key_Return);
    }
    EXPECT_EQ(f.console.getHistory(), (QStringList{"one", "two", "two", "three"}));
    QTest::keyClick(&f.console, Qt::Key_Up);
    EXPECT_EQ(f.console.getCurrentCommand(), QStringLiteral("three"));
    QTest::keyClick(&f.console, Qt::Key_Up);
    EXPECT_EQ(f.console.getCurrentCommand(), QStringLiteral("two"));
    QTest::keyClick(&f.console, Qt::Key_Up);
    EXPECT_EQ(f.console.getCurrentCommand(), QStringLiteral("one")) << "entries equal to the line are skipped";
    QTest::keyClick(&f.console, Qt::Key_Up);
    EXPECT_EQ(f.console.getCurrentCommand(), QStringLiteral("one")) << "the oldest entry stays";
    QTest::keyClick(&f.console, Qt::Key_Down);
    EXPECT_EQ(f.console.getCurrentCommand(), QStringLiteral("two"));
    QTest::keyClick(&f.console, Qt::Key_Down);
    EXPECT_EQ(f.console.getCurrentCommand(), QStringLiteral("three"));
    QTest::keyClick(&f.console, Qt::Key_Down);
    EXPECT_EQ(f.console.getCurrentCommand(), QStringLiteral("three")) << "past the newest the newest stays";
}

TEST(Widget, TabCompletion)
{
    Fixture f;
    QTest::keyClicks(&f.console, QStringLiteral("ab"));
    QTest::keyClick(&f.console, Qt::Key_Tab);
    EXPECT_EQ(f.console.getCurrentCommand(), QStringLiteral("ab\t")) << "no candidate inserts a tab";

    f.console.replaceCurrentCommand(QStringLiteral("x"));
    f.console.candidates = {QStringLiteral("alpha")};
    QTest::keyClick(&f.console, Qt::Key_Tab);
    EXPECT_EQ(f.console.getCurrentCommand(), QStringLiteral("pre.alpha"));

    f.console.candidates = {QStringLiteral("item"), QStringLiteral("items")};
    QTest::keyClick(&f.console, Qt::Key_Tab);
    const QTextBlock list = f.console.document()->lastBlock().previous();
    EXPECT_EQ(list.text(), QStringLiteral("item, items"));
    EXPECT_EQ(colourAt(f.console, list), f.console.getCompletionColor());
    EXPECT_EQ(f.console.getCurrentCommand(), QStringLiteral("pre.item"));
}

TEST(Widget, CommandsResultsAndColours)
{
    Fixture f;
    // A command with a line feed: history keeps it escaped, recorded commands unchanged.
    f.console.execCommand(QStringLiteral("for x in y:\n  pass"), true, true);
    EXPECT_EQ(f.console.getHistory().last(), QStringLiteral("for x in y:\\n  pass"));
    EXPECT_EQ(f.console.getRecordedCommands().last(), QStringLiteral("for x in y:\n  pass"));
    // Drive-letter paths get forward slashes.
    f.console.execCommand(QStringLiteral("open('C:\\data\\x.txt')"), true, true);
    EXPECT_EQ(f.console.interpreted.last(), QStringLiteral("open('C:/data/x.txt')"));
    // An empty result still leaves an empty paragraph before the next prompt.
    const int blocks = f.console.document()->blockCount();
    f.console.execCommand(QStringLiteral("quiet"), true, true);
    EXPECT_EQ(f.console.document()->blockCount(), blocks + 1);
    EXPECT_EQ(f.console.document()->lastBlock().previous().text(), QStringLiteral(">>quiet"));
    // A failed command: false, and its result in the error colour.
    EXPECT_FALSE(f.console.execCommand(QStringLiteral("fail"), true, true));
    QTextBlock failed = f.console.document()->lastBlock();
    while (failed.isValid() && failed.text() != QStringLiteral("failed"))
        failed = failed.previous();
    ASSERT_TRUE(failed.isValid());
    EXPECT_EQ(colourAt(f.console, failed), QColor(Qt::red));

    f.console.onNewOutput(QStringLiteral("critical"), 50);
    EXPECT_EQ(colourAt(f.console, f.console.document()->lastBlock()), QColor(Qt::black));
    f.console.setTextColor(QColor(Qt::magenta));
    f.console.onNewOutput(QStringLiteral("current"), -1);
    EXPECT_EQ(colourAt(f.console, f.console.document()->lastBlock()), QColor(Qt::magenta));
    EXPECT_EQ(f.console.getColor(99), QColor(Qt::black));
    f.console.setColor(99, QColor(Qt::cyan));
    EXPECT_EQ(f.console.getColor(99), QColor(Qt::cyan));
}

TEST(Widget, OutputOfAnotherThreadInBatches)
{
    Fixture f;
    const int before = f.console.document()->blockCount();
    // As many as the queue holds with the two items below (none is dropped).
    constexpr int kWrites = int(QConsole::kMaxPendingLines) - 2;
    int blocksAtAction = -1;
    // Writes of another thread, typed and untyped, then an action queued after them and a
    // paragraph of 3 MiB.
    std::thread writer([&] {
        for (int i = 0; i < kWrites; ++i)
            f.console.addOutput(QString::number(i), i % 2 ? 40 : -1);
        f.console.queueAfterOutput([&] { blocksAtAction = f.console.document()->blockCount(); });
        f.console.addOutput(QString(3 << 20, QLatin1Char('y')), 10);
    });
    writer.join();
    QElapsedTimer timer;
    timer.start();
    while (f.console.document()->blockCount() < before + kWrites + 1 && timer.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(f.console.document()->blockCount(), before + kWrites + 1);
    // Each write its own paragraph, in order; the action once all before it were shown.
    QTextBlock block = f.console.document()->findBlockByNumber(before);
    for (int i = 0; i < kWrites; ++i, block = block.next()) {
        ASSERT_EQ(block.text(), QString::number(i));
        if (i % 2)
            ASSERT_EQ(colourAt(f.console, block), QColor(Qt::red)) << i;
    }
    EXPECT_EQ(blocksAtAction, before + kWrites);
    const QString shown = f.console.document()->lastBlock().text();
    EXPECT_EQ(shown.count(QLatin1Char('y')), QConsole::kMaxParagraphChars);
    EXPECT_TRUE(shown.endsWith(QStringLiteral(" [%1 characters left out]").arg((3 << 20) - QConsole::kMaxParagraphChars)));

    // The cut, at the bound and past it.
    struct Case {
        qsizetype length;
        qsizetype kept;
    };
    for (const Case& c : {Case{0, 0}, Case{QConsole::kMaxParagraphChars, QConsole::kMaxParagraphChars},
                          Case{QConsole::kMaxParagraphChars + 1, QConsole::kMaxParagraphChars}}) {
        const QString text = QConsole::shownText(QString(c.length, QLatin1Char('z')));
        EXPECT_EQ(text.count(QLatin1Char('z')), c.kept) << c.length;
        EXPECT_EQ(text.contains(QStringLiteral("left out")), c.length > c.kept) << c.length;
    }
}

TEST(Widget, FloodKeepsTheQueueAndTheScrollBackBounded)
{
    Fixture f;
    // A writer far ahead of the window: the oldest waiting writes go, a line in their place
    // says how many, and the latest are shown in order; an action queued after them still runs.
    constexpr int kWrites = int(QConsole::kMaxPendingLines) + 5000;
    bool actionRan = false;
    std::thread writer([&] {
        for (int i = 0; i < kWrites; ++i)
            f.console.addOutput(QString::number(i), -1);
        f.console.queueAfterOutput([&] { actionRan = true; });
    });
    writer.join();
    QElapsedTimer timer;
    timer.start();
    while (!actionRan && timer.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(actionRan);
    const qint64 dropped = f.console.droppedPending();
    EXPECT_GE(dropped, 5000);
    EXPECT_LE(dropped, 5001);
    QTextBlock block = f.console.document()->findBlockByNumber(0);
    while (block.isValid() && !block.text().startsWith(QStringLiteral("[")))
        block = block.next();
    ASSERT_TRUE(block.isValid());
    EXPECT_EQ(block.text(), QStringLiteral("[%1 lines of output dropped: they came faster than the console shows them]")
                                .arg(dropped));
    int expected = int(dropped);
    for (block = block.next(); block.isValid() && expected < kWrites; block = block.next(), ++expected)
        ASSERT_EQ(block.text(), QString::number(expected));
    EXPECT_EQ(expected, kWrites);

    // The scroll-back: past its bound the oldest paragraphs go, a tenth at a time, and the
    // first line counts the lines no longer shown (the dropped writes of the note above
    // among them); the prompt shown afterwards is where typing goes.
    const qint64 linesSoFar = f.console.document()->blockCount() - 1 + dropped;
    constexpr int kLines = 3 * QConsole::kMaxLines;
    for (int i = 0; i < kLines; ++i)
        f.console.addOutput(QString::number(i), -1);
    QTextDocument* doc = f.console.document();
    EXPECT_LE(doc->blockCount(), 1 + QConsole::kMaxLines + QConsole::kMaxLines / 10);
    EXPECT_GE(doc->blockCount(), 1 + QConsole::kMaxLines);
    const qint64 gone = f.console.droppedLines();
    EXPECT_EQ(doc->firstBlock().text(), QStringLiteral("[%1 earlier lines dropped from the console]").arg(gone));
    EXPECT_EQ(gone + doc->blockCount() - 1, linesSoFar + kLines);
    // The rest are the last lines, in order.
    const int firstKept = kLines - (doc->blockCount() - 1);
    EXPECT_EQ(doc->findBlockByNumber(1).text(), QString::number(firstKept));
    EXPECT_EQ(doc->lastBlock().text(), QString::number(kLines - 1));
    f.console.displayPromptLine();
    EXPECT_FALSE(f.console.isInEditionZone(doc->findBlockByNumber(1).position()));
    QTest::keyClicks(&f.console, QStringLiteral("abc"));
    EXPECT_EQ(f.console.getCurrentCommand(), QStringLiteral("abc"));
    EXPECT_EQ(doc->findBlockByNumber(1).text(), QString::number(firstKept));
    f.console.clear();
    EXPECT_EQ(f.console.droppedLines(), 0);
}

namespace {

// The texts of the paragraphs from the given one to the end.
QStringList blocksFrom(QConsole& console, int first)
{
    QStringList texts;
    for (QTextBlock block = console.document()->findBlockByNumber(first); block.isValid(); block = block.next())
        texts.append(block.text());
    return texts;
}

bool waitFor(const std::function<bool()>& done, int ms = 30000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

} // namespace

TEST(Widget, StreamOutputIsJoinedIntoLinesAsATerminalShowsIt)
{
    Fixture f;
    const int before = f.console.document()->blockCount();
    QStringList signalled;
    std::mutex signalledMutex;
    QObject::connect(
        &f.console, &QConsole::newOutput, &f.console,
        [&](const QString& text, int type) {
            std::lock_guard<std::mutex> lock(signalledMutex);
            signalled.append(QStringLiteral("%1:%2").arg(type).arg(text));
        },
        Qt::DirectConnection);
    // The pieces a script's prints write (print("line", 5) writes four), interleaved between
    // its two streams (written here with no turn of the event loop between them, so that no
    // pause shows a line before its end; other threads' writes are below).
    struct Piece {
        const char* text;
        int type;
    };
    const std::vector<Piece> pieces = {{"line", 10}, {" ", 10}, {"5", 10}, {"\n", 10},   {"a\nb\n\n", 10},
                                       {"err ", 40}, {"x", 10}, {"done\n", 40}, {"y\n", 10}, {"  spaced  \n", 10}};
    for (const Piece& piece : pieces)
        f.console.addStreamOutput(QString::fromUtf8(piece.text), piece.type);
    const QStringList lines = {QStringLiteral("line 5"), QStringLiteral("a"),  QStringLiteral("b"),
                               QString(),                QStringLiteral("err done"), QStringLiteral("xy"),
                               QStringLiteral("  spaced  ")};
    ASSERT_TRUE(waitFor([&] { return f.console.document()->blockCount() >= before + lines.size(); }));
    EXPECT_EQ(blocksFrom(f.console, before), lines);
    // Colours by stream.
    EXPECT_EQ(colourAt(f.console, f.console.document()->findBlockByNumber(before)), QColor(Qt::gray));
    EXPECT_EQ(colourAt(f.console, f.console.document()->findBlockByNumber(before + 4)), QColor(Qt::red));
    EXPECT_EQ(colourAt(f.console, f.console.document()->findBlockByNumber(before + 5)), QColor(Qt::gray));
    {
        std::lock_guard<std::mutex> lock(signalledMutex);
        EXPECT_EQ(signalled, QStringList({"10:line 5", "10:a", "10:b", "10:", "40:err done", "10:xy", "10:  spaced  "}));
    }

    // An unfinished line is shown once its writer pauses, and the rest of the line continues
    // its paragraph.
    const int atPause = f.console.document()->blockCount();
    f.console.addStreamOutput(QStringLiteral("Progress: "), 10);
    ASSERT_TRUE(waitFor([&] { return f.console.document()->lastBlock().text() == QStringLiteral("Progress: "); }));
    std::thread rest([&] { f.console.addStreamOutput(QStringLiteral("done\n"), 10); });
    rest.join();
    ASSERT_TRUE(waitFor([&] { return f.console.document()->lastBlock().text() == QStringLiteral("Progress: done"); }));
    EXPECT_EQ(f.console.document()->blockCount(), atPause + 1);

    // A flush shows it at once (on this thread); the end of a run shows and ends it, so that
    // what comes next is a line of its own.
    f.console.addStreamOutput(QStringLiteral("flushed"), 40);
    f.console.showOpenLines();
    EXPECT_EQ(f.console.document()->lastBlock().text(), QStringLiteral("flushed"));
    f.console.addStreamOutput(QStringLiteral(" more\n"), 40);
    EXPECT_EQ(f.console.document()->lastBlock().text(), QStringLiteral("flushed more"));
    f.console.addStreamOutput(QStringLiteral("tail"), 10);
    f.console.closeOpenLines();
    EXPECT_EQ(f.console.document()->lastBlock().text(), QStringLiteral("tail"));
    f.console.addStreamOutput(QStringLiteral("next\n"), 10);
    EXPECT_EQ(blocksFrom(f.console, atPause + 1), QStringList({"flushed more", "tail", "next"}));

    // A line longer than a paragraph keeps its bound, however many pieces it comes in.
    f.console.addStreamOutput(QString(QConsole::kMaxParagraphChars - 1, QLatin1Char('q')), 10);
    f.console.addStreamOutput(QStringLiteral("qq\n"), 10);
    EXPECT_EQ(f.console.document()->lastBlock().text(),
              QString(QConsole::kMaxParagraphChars, QLatin1Char('q')) + QStringLiteral(" [1 characters left out]"));
}

TEST(Widget, AFloodOfPrintsShowsWholeLinesOnly)
{
    Fixture f;
    // A million prints of two items each, far faster than the window shows them: what is shown
    // (after the notes of what was dropped) are whole lines, the last ones in order.
    constexpr int kPrints = 1000000;
    bool actionRan = false;
    std::thread writer([&] {
        const QString word = QStringLiteral("line");
        const QString space = QStringLiteral(" ");
        const QString end = QStringLiteral("\n");
        for (int i = 0; i < kPrints; ++i) {
            f.console.addStreamOutput(word, 10);
            f.console.addStreamOutput(space, 10);
            f.console.addStreamOutput(QString::number(i), 10);
            f.console.addStreamOutput(end, 10);
        }
        f.console.queueAfterOutput([&] { actionRan = true; });
    });
    writer.join();
    ASSERT_TRUE(waitFor([&] { return actionRan; }, 120000));
    const QRegularExpression whole(QStringLiteral("^line (\\d+)$"));
    const QRegularExpression note(QStringLiteral("^\\[\\d+ (lines of output dropped|earlier lines dropped)"));
    int last = -1;
    int shown = 0;
    for (QTextBlock block = f.console.document()->begin(); block.isValid(); block = block.next()) {
        const QString text = block.text();
        if (text.isEmpty() || text == f.console.getPrompt() || note.match(text).hasMatch())
            continue;
        const QRegularExpressionMatch m = whole.match(text);
        ASSERT_TRUE(m.hasMatch()) << text.toStdString();
        const int number = m.captured(1).toInt();
        ASSERT_GT(number, last) << text.toStdString();
        last = number;
        ++shown;
    }
    EXPECT_EQ(last, kPrints - 1);
    EXPECT_GT(shown, 1000);
}

TEST(Widget, ScriptFiles)
{
    Fixture f;
    const QString empty = QString::fromStdString(testDir() + "/empty.py");
    f.console.execCommand(QStringLiteral("gone"), true, true);
    f.console.reset(QString());
    EXPECT_EQ(f.console.saveScript(empty), 0);
    QFile file(empty);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().isEmpty());
    file.close();

    EXPECT_EQ(f.console.loadScript(QString::fromStdString(testDir() + "/missing.py")), -1);
    EXPECT_TRUE(f.console.interpreted.size() == 1);
    EXPECT_EQ(f.console.saveScript(QString::fromStdString(testDir() + "/no/dir/x.py")), -1);

    const QString script = QString::fromStdString(testDir() + "/script.py");
    QFile out(script);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("first\n\nsecond \xc3\xa9\n");
    out.close();
    f.console.setPrompt(QStringLiteral(">>"), true);
    EXPECT_EQ(f.console.loadScript(script), 0);
    EXPECT_EQ(f.console.interpreted.mid(1), (QStringList{"first", "", QStringLiteral("second \u00e9")}));
    EXPECT_EQ(f.console.saveScript(empty), 0);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(file.readAll()), QStringLiteral("first\n\nsecond \u00e9\n"));
}

TEST(Widget, PasteOnlyInTheEditionZone)
{
    Fixture f;
    QApplication::clipboard()->setText(QStringLiteral("pasted"));
    QTextCursor cursor = f.console.textCursor();
    cursor.setPosition(0);
    f.console.setTextCursor(cursor);
    f.console.paste();
    EXPECT_FALSE(f.console.toPlainText().contains(QStringLiteral("pasted")));
    QTest::keyClick(&f.console, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(f.console.getCurrentCommand(), QStringLiteral("pasted"));
}

namespace {

// What a character of a paragraph looks like.
struct Look
{
    int block;
    int at;
    QColor foreground;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    QColor background = QColor();
};

QTextCharFormat formatAt(QConsole& console, int block, int at)
{
    QTextCursor cursor(console.document()->findBlockByNumber(block));
    cursor.movePosition(QTextCursor::Right, QTextCursor::MoveAnchor, at + 1);
    return cursor.charFormat();
}

} // namespace

TEST(Widget, StreamControlsAndColoursAsATerminalShowsThem)
{
    const QColor plain(Qt::gray);
    struct Case {
        const char* name;
        std::vector<const char*> pieces;
        QStringList lines;
        std::vector<Look> looks;
    };
    const std::vector<Case> cases = {
        {"colour and reset", {"\x1b[31mred\x1b[0m plain"}, {"red plain"}, {{0, 0, QColor(205, 0, 0)}, {0, 4, plain}}},
        {"sequences split over writes",
         {"\x1b[", "1;3", "2mgreen", "\x1b[0", "m", " x"},
         {"green x"},
         {{0, 0, QColor(0, 205, 0), true}, {0, 6, plain}}},
        {"styles and background",
         {"\x1b[4;3;44munder\x1b[24;23;49m n"},
         {"under n"},
         {{0, 0, plain, false, true, true, QColor(0, 0, 238)}, {0, 6, plain}}},
        {"256 colours and RGB", {"\x1b[38;5;196ma\x1b[38;2;10;20;30mb\x1b[39mc"}, {"abc"},
         {{0, 0, QColor(255, 0, 0)}, {0, 1, QColor(10, 20, 30)}, {0, 2, plain}}},
        {"a style ends with its line's reset", {"\x1b[44;1;4mblue\x1b[0m\n", "next"}, {"blue", "next"},
         {{0, 0, plain, true, false, true, QColor(0, 0, 238)}, {1, 0, plain}}},
        {"a style goes on over lines", {"\x1b[33myellow\nstill\x1b[0m\n"}, {"yellow", "still"},
         {{0, 0, QColor(205, 205, 0)}, {1, 4, QColor(205, 205, 0)}}},
        {"carriage return overwrites, styles kept", {"\x1b[31mabcdef\x1b[0m\rxy"}, {"xycdef"},
         {{0, 0, plain}, {0, 2, QColor(205, 0, 0)}}},
        {"a title split over writes", {"\x1b]0;ti", "tle\x1b", "\\after"}, {"after"}, {{0, 0, plain}}},
        {"other escapes left out", {"a\x1b(Bb\x1b=c\x1b[?25ld\x1b[2Je\x1b[5Af"}, {"abcdef"}, {}},
        {"control characters left out", {"x\x01\x07\x7f\x1cy"}, {"xy"}, {}},
        {"erase to the end, to the start, all", {"abcdef\x1b[3D\x1b[K!\n", "abcdef\x1b[3D\x1b[1K!\n", "abc\x1b[2K!"},
         {"abc!", "   !ef", "   !"}, {}},
        {"backspace and column moves", {"abc\b\bX\x1b[5GY\x1b[2CZ"}, {"aXc Y  Z"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const int before = f.console.document()->blockCount();
        for (const char* piece : c.pieces)
            f.console.addStreamOutput(QString::fromUtf8(piece), 10);
        f.console.closeOpenLines();
        ASSERT_EQ(blocksFrom(f.console, before), c.lines);
        for (const Look& look : c.looks) {
            const QTextCharFormat format = formatAt(f.console, before + look.block, look.at);
            EXPECT_EQ(format.foreground().color(), look.foreground) << look.block << ":" << look.at;
            EXPECT_EQ(format.fontWeight() == QFont::Bold, look.bold) << look.block << ":" << look.at;
            EXPECT_EQ(format.fontItalic(), look.italic) << look.block << ":" << look.at;
            EXPECT_EQ(format.fontUnderline(), look.underline) << look.block << ":" << look.at;
            if (look.background.isValid())
                EXPECT_EQ(format.background().color(), look.background) << look.block << ":" << look.at;
            else
                EXPECT_EQ(format.background().style(), Qt::NoBrush) << look.block << ":" << look.at;
        }
    }

    // A sequence without end is not kept without bound: what follows it shows.
    Fixture f;
    const int before = f.console.document()->blockCount();
    f.console.addStreamOutput(QStringLiteral("\x1b[") + QString(100000, QLatin1Char('1')) + QStringLiteral("mz\n"), 10);
    EXPECT_EQ(blocksFrom(f.console, before), QStringList{QStringLiteral("z")});

    // Nor is an operating system command that never ends: past its bound (or at CAN or SUB) the
    // output shows again. Moves as far as the largest count stop at the last column kept.
    struct Bounded {
        const char* name;
        QString text;
        QString shown;
    };
    const QString max = QStringLiteral("9223372036854775807");
    const std::vector<Bounded> bounded = {
        {"title never ended", QStringLiteral("\x1b]0;") + QString(70000, QLatin1Char('t')) + QStringLiteral("\nshown"),
         QString(70000 + 3 - 65536 - 1, QLatin1Char('t'))},
        {"cancelled by CAN", QStringLiteral("a\x1b]0;title\x18" "b"), QStringLiteral("ab")},
        {"cancelled by SUB", QStringLiteral("a\x1b]8;;link\x1a" "b"), QStringLiteral("ab")},
        {"forward by the largest count", QStringLiteral("ab\x1b[") + max + QStringLiteral("Cz\x1b[3Dy"), QString()},
        {"to the largest column", QStringLiteral("ab\x1b[") + max + QStringLiteral("Gz\x1b[1Gy"), QStringLiteral("yb")},
    };
    for (const Bounded& b : bounded) {
        SCOPED_TRACE(b.name);
        Fixture g;
        const int first = g.console.document()->blockCount();
        g.console.addStreamOutput(b.text, 10);
        g.console.closeOpenLines();
        const QStringList lines = blocksFrom(g.console, first);
        ASSERT_FALSE(lines.isEmpty());
        if (b.shown.isEmpty()) {
            // Nothing overflowed: the line stands at the bound, with its first letters.
            EXPECT_TRUE(lines.front().startsWith(QStringLiteral("ab"))) << lines.front().left(20).toStdString();
        } else if (b.shown.size() > 2) {
            EXPECT_EQ(lines.front(), b.shown);
            EXPECT_EQ(lines.value(1), QStringLiteral("shown"));
        } else {
            EXPECT_TRUE(lines.front().startsWith(b.shown)) << lines.front().left(20).toStdString();
        }
    }
}

TEST(Widget, ProgressLineRewrittenFromAnotherThread)
{
    Fixture f;
    const int before = f.console.document()->blockCount();
    // Twenty results, then a progress line rewritten and flushed far faster than the window
    // draws it, longer in all than a paragraph's bound: one line, the last update shown, the
    // results still there and nothing dropped.
    constexpr int kUpdates = 150000;
    bool actionRan = false;
    std::thread writer([&] {
        for (int i = 0; i < 20; ++i)
            f.console.addStreamOutput(QStringLiteral("result %1\n").arg(i), 10);
        for (int i = 0; i < kUpdates; ++i) {
            f.console.addStreamOutput(QStringLiteral("\rupdate %1").arg(i, 8, 10, QLatin1Char('0')), 10);
            f.console.showOpenLines();
        }
        f.console.queueAfterOutput([&] { actionRan = true; });
    });
    writer.join();
    ASSERT_TRUE(waitFor([&] { return actionRan; }, 60000));
    QStringList expected;
    for (int i = 0; i < 20; ++i)
        expected.append(QStringLiteral("result %1").arg(i));
    expected.append(QStringLiteral("update %1").arg(kUpdates - 1, 8, 10, QLatin1Char('0')));
    EXPECT_EQ(blocksFrom(f.console, before), expected);
    EXPECT_EQ(f.console.droppedPending(), 0);
    // The line ends: the next output is a line of its own.
    f.console.addStreamOutput(QStringLiteral("\n"), 10);
    f.console.addStreamOutput(QStringLiteral("after\n"), 10);
    expected.append(QStringLiteral("after"));
    EXPECT_EQ(blocksFrom(f.console, before), expected);

    // The bound is that of the line as it stands: rewriting its start keeps its rest, and
    // the note counts what stands beyond the bound.
    f.console.addStreamOutput(QString(QConsole::kMaxParagraphChars + 5, QLatin1Char('q')), 10);
    f.console.addStreamOutput(QStringLiteral("\rab\n"), 10);
    EXPECT_EQ(f.console.document()->lastBlock().text(), QStringLiteral("ab") +
                                                            QString(QConsole::kMaxParagraphChars - 2, QLatin1Char('q')) +
                                                            QStringLiteral(" [5 characters left out]"));
}

// Columns line up: the font of the prompt, of typed text and of the widget is fixed-pitch, also
// after a reset, so 30 narrow letters are as wide as 30 wide ones.
TEST(Widget, FontIsFixedPitch)
{
    Fixture f;
    QTest::keyClicks(&f.console, QStringLiteral("iiiMMM"));
    auto check = [&](const char* where) {
        QTextCursor cursor(f.console.document()->lastBlock());
        cursor.movePosition(QTextCursor::EndOfBlock);
        for (const QFont& font : {f.console.font(), f.console.currentFont(), cursor.charFormat().font()}) {
            const QFontMetrics metrics(font);
            EXPECT_EQ(metrics.horizontalAdvance(QString(30, QLatin1Char('i'))),
                      metrics.horizontalAdvance(QString(30, QLatin1Char('M'))))
                << where << ": " << font.family().toStdString();
            EXPECT_TRUE(QFontInfo(font).fixedPitch()) << where << ": " << font.family().toStdString();
        }
    };
    check("typed");
    f.console.reset(QStringLiteral("again"));
    f.console.setPrompt(QStringLiteral(">>"), true);
    QTest::keyClicks(&f.console, QStringLiteral("iM"));
    check("after a reset");
}
