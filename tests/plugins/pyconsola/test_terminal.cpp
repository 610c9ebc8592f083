// The console against a terminal: the same lines typed into the console and into
// /usr/bin/python3 running in a real terminal (tmux, on a socket of the test's own), and the
// screens compared line by line: blocks typed line by line, one-line compound statements,
// expression values, carriage-return progress lines, colour and other escape sequences.
#include "consolehost.h"

#include <QApplication>
#include <QClipboard>
#include <QProcess>
#include <QElapsedTimer>
#include <QTimer>
#include <QTest>
#include <QTextBlock>

#include <gtest/gtest.h>

#include <functional>

#include <optional>

using namespace pctest;

namespace {

// A python3 in a terminal of its own, typed into and read from the screen.
class Terminal
{
public:
    Terminal()
    {
        static int count = 0;
        m_socket = QString::fromStdString(testDir()) + QStringLiteral("/tmux-%1.sock").arg(++count);
        const QString home = QString::fromStdString(testDir()) + QStringLiteral("/home");
        m_started = tmux({"-f", "/dev/null", "new-session", "-d", "-x", "200", "-y", "150", "--", "env", "-i",
                          "HOME=" + home, "TERM=xterm-256color", "LANG=C.UTF-8", "/usr/bin/python3", "-q"},
                         &m_error);
        if (m_started && !waitForPrompts(1))
            m_error = "python3 showed no prompt in the terminal: " + screen().join(QLatin1Char('|')).toStdString();
    }
    ~Terminal() { tmux({"kill-server"}, nullptr); }
    bool ready() const { return m_started && m_error.empty(); }
    const std::string& error() const { return m_error; }

    // Types the line and Return, and waits (bounded) for the next prompt: a line typed
    // while the one before still runs would be echoed in the middle of its output.
    bool type(const QString& line)
    {
        const int prompts = countPrompts(screen()) + 1;
        if (!line.isEmpty() && !tmux({"send-keys", "-t", "0", "-l", "--", line}, &m_error))
            return false;
        if (!tmux({"send-keys", "-t", "0", "Enter"}, &m_error))
            return false;
        if (!waitForPrompts(prompts)) {
            m_error = "no prompt after " + line.toStdString() + ": " + screen().join(QLatin1Char('|')).toStdString();
            return false;
        }
        return true;
    }

    // Text typed without Return (a paste's newlines end its lines as Return does), or a key
    // by its tmux name; then waits (bounded) until as many more prompts as given show.
    bool send(const QString& text, bool literal, int newPrompts)
    {
        const int prompts = countPrompts(screen()) + newPrompts;
        QStringList args = {"send-keys", "-t", "0"};
        if (literal)
            args << "-l" << "--";
        args << text;
        if (!tmux(args, &m_error))
            return false;
        if (newPrompts > 0 && !waitForPrompts(prompts)) {
            m_error = "no prompt after " + text.toStdString() + ": " + screen().join(QLatin1Char('|')).toStdString();
            return false;
        }
        return true;
    }

    // The screen with its history, wrapped lines joined, blanks at line ends and empty
    // lines at the end left out.
    QStringList screen()
    {
        QString out;
        if (!tmux({"capture-pane", "-p", "-J", "-S", "-", "-E", "-", "-t", "0"}, nullptr, &out))
            return {};
        QStringList lines = out.split(QLatin1Char('\n'));
        for (QString& line : lines)
            line = rstrip(line);
        while (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }

    static QString rstrip(const QString& line)
    {
        qsizetype end = line.size();
        while (end > 0 && line.at(end - 1).isSpace())
            --end;
        return line.left(end);
    }

private:
    static int countPrompts(const QStringList& lines)
    {
        int n = 0;
        for (const QString& line : lines)
            n += line.startsWith(QStringLiteral(">>>")) || line.startsWith(QStringLiteral("...")) ||
                 line.contains(QStringLiteral(">>>"));
        return n;
    }

    bool waitForPrompts(int prompts)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 20000) {
            const QStringList lines = screen();
            if (!lines.isEmpty() && countPrompts(lines) >= prompts &&
                (lines.last().endsWith(QStringLiteral(">>>")) || lines.last() == QStringLiteral("...")))
                return true;
            QTest::qWait(20);
        }
        return false;
    }

    bool tmux(QStringList args, std::string* error, QString* out = nullptr)
    {
        args.prepend(m_socket);
        args.prepend(QStringLiteral("-S"));
        QProcess process;
        process.start(QStringLiteral("tmux"), args);
        if (!process.waitForStarted(10000) || !process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(2000);
            if (error)
                *error = "tmux " + args.join(QLatin1Char(' ')).toStdString() +
                         ": did not run (scripts/deps.sh installs tmux)";
            return false;
        }
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            if (error)
                *error = "tmux " + args.join(QLatin1Char(' ')).toStdString() + ": " +
                         QString::fromUtf8(process.readAllStandardError()).toStdString();
            return false;
        }
        if (out)
            *out = QString::fromUtf8(process.readAllStandardOutput());
        return true;
    }

    QString m_socket;
    bool m_started = false;
    std::string m_error;
};

// The terminal's screen in the console's form: its prompts ">>> " and "... " are the
// console's ">>" and "...", and a prompt that follows unfinished output on its line stands
// on a line of its own in the console.
QStringList asConsole(const QStringList& screen)
{
    QStringList lines;
    for (const QString& line : screen) {
        QString text = line;
        const qsizetype prompt = text.indexOf(QStringLiteral(">>>"));
        if (prompt > 0 && !text.startsWith(QStringLiteral("..."))) {
            lines.append(Terminal::rstrip(text.left(prompt)));
            text = text.mid(prompt);
        }
        if (text.startsWith(QStringLiteral(">>>")))
            text = QStringLiteral(">>") + text.mid(text.startsWith(QStringLiteral(">>> ")) ? 4 : 3);
        else if (text.startsWith(QStringLiteral("... ")))
            text = QStringLiteral("...") + text.mid(4);
        lines.append(Terminal::rstrip(text));
    }
    return lines;
}

// The console's paragraphs from the given one on, blanks at their ends left out.
QStringList consoleLines(QConsole* console, int first)
{
    QStringList lines;
    for (QTextBlock block = console->document()->findBlockByNumber(first); block.isValid(); block = block.next())
        lines.append(Terminal::rstrip(block.text()));
    return lines;
}

struct TypedCase
{
    const char* name;
    std::vector<const char*> lines;
};

const std::vector<TypedCase>& typedCases()
{
    static const std::vector<TypedCase> cases = {
        {"block typed line by line", {"for i in range(3):", "    x = i * 10", R"(    print("row", x))", ""}},
        {"one-line compound statement", {R"(for i in range(3): print(i, end=" "))", "", R"(print("next"))"}},
        {"expression values", {"6 * 7", "None", "'text'", "x = 5", "x", "[x, x * 2]"}},
        {"if and else", {"if 1 > 2:", R"(    print("no"))", "else:", R"(    print("yes"))", ""}},
        {"one-line if and else", {R"(if 0: print("a"))", R"(else: print("b"))", ""}},
        {"function with a nested block", {"def f(n):", "    for k in range(n):", R"(        print("k", k))", "", "f(2)"}},
        {"comment and empty lines", {"# a comment", "", R"(print("after"))"}},
        {"values shown inside a loop", {"for i in range(2):", "    i", "    i * 10", ""}},
        {"progress line after results",
         {R"(for i in range(20): print("result", i))", "",
          R"(for i in range(60000): print(f"\r{i}", end="", flush=i % 7 == 0))", "", "print()", R"(print("done"))"}},
        {"carriage return, backspace, bell", {R"(print("abcdef\rxy"))", R"(print("long line here\r\x1b[Kshort"))",
                                              R"(print("abc\bX"))", R"(print("ding\a"))",
                                              R"(print("3 of 9\r\n4 of 9"))"}},
        {"colours and other escapes",
         {R"(print("\x1b[31mred\x1b[0m plain \x1b[1;32mbold green\x1b[0m"))",
          R"(print("\x1b]0;a title\x07titled \x1b[2Kerased"))", R"(print("ab\x1b[3Cc"))",
          R"(print("abcdef\x1b[3GX"))", R"(print("\x1b[38;5;208morange\x1b[38;2;1;2;3m rgb\x1b[m\x1b[?25l"))"}},
    };
    return cases;
}

} // namespace

TEST(Terminal, TypedLinesShowWhatATerminalShows)
{
#if defined(__SANITIZE_THREAD__)
    // The terminal is started from this process after its threads run, and ThreadSanitizer ends
    // a child of such a fork that starts threads; the normal and AddressSanitizer trees run it.
    GTEST_SKIP() << "ThreadSanitizer does not follow a child forked after threads started";
#endif
    QPyConsole* console = startedConsole();
    ASSERT_TRUE(console->isStarted());
    console->setFocus();
    for (const TypedCase& c : typedCases()) {
        SCOPED_TRACE(c.name);
        Terminal terminal;
        ASSERT_TRUE(terminal.ready()) << terminal.error();
        const int firstTerminalLine = int(terminal.screen().size()) - 1;
        console->clearConsole();
        ASSERT_EQ(console->document()->lastBlock().text(), QStringLiteral(">>"));
        const int first = console->document()->lastBlock().blockNumber();
        for (const char* line : c.lines) {
            ASSERT_TRUE(terminal.type(QString::fromUtf8(line))) << terminal.error();
            typeLine(console, QString::fromUtf8(line));
        }
        console->flushOutput();
        const QStringList expected = asConsole(terminal.screen().mid(firstTerminalLine));
        const QStringList shown = consoleLines(console, first);
        EXPECT_EQ(shown, expected) << "console:\n  " << shown.join(QStringLiteral("\n  ")).toStdString()
                                   << "\nterminal:\n  " << expected.join(QStringLiteral("\n  ")).toStdString();
    }
}

namespace {

// What a user does at the prompt: types a line and Return, types without Return, pastes a text
// (Ctrl+V in the console) and presses Return, or presses Ctrl+C.
struct Step
{
    // LineAnswered: "line|answer", a line whose code waits in input() and the line typed
    // at that prompt.
    enum Kind { Line, Keys, PasteThenReturn, Interrupt, LineAnswered } kind;
    const char* text;
};

struct StepCase
{
    const char* name;
    std::vector<Step> steps;
};

} // namespace

TEST(Terminal, PastesAndInterruptsShowWhatATerminalShows)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not follow a child forked after threads started";
#endif
    const std::vector<StepCase> cases = {
        {"pasted block", {{Step::PasteThenReturn, "for i in range(2):\n    print('row', i)\n"},
                          {Step::Line, "print('after')"}}},
        {"pasted block without its last newline", {{Step::PasteThenReturn, "x = 3\nif x:\n    print(x * 2)"},
                                                   {Step::Line, ""}}},
        {"pasted with blank lines inside a block",
         {{Step::PasteThenReturn, "def f():\n    x = 1\n\n    return x\nprint('z')"}}},
        {"pasted statements and a failure", {{Step::PasteThenReturn, "a = 1\n\nb = a + 1\nb\n1/0"}}},
        {"Ctrl+C with a block open", {{Step::Line, "for i in range(3):"}, {Step::Keys, "    x"}, {Step::Interrupt, ""},
                                      {Step::Line, "print('fresh')"}}},
        {"Ctrl+C at an empty prompt", {{Step::Interrupt, ""}, {Step::Line, "1 + 1"}}},
        {"input() answered", {{Step::LineAnswered, "x = input('? ')|forty two"}, {Step::Line, "x"},
                              {Step::LineAnswered, "print(input('a?'), input('b?'))|one|two"}}},
    };
    QPyConsole* console = startedConsole();
    ASSERT_TRUE(console->isStarted());
    console->setFocus();
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.name);
        Terminal terminal;
        ASSERT_TRUE(terminal.ready()) << terminal.error();
        const int firstTerminalLine = int(terminal.screen().size()) - 1;
        console->clearConsole();
        ASSERT_EQ(console->document()->lastBlock().text(), QStringLiteral(">>"));
        const int first = console->document()->lastBlock().blockNumber();
        for (const Step& step : c.steps) {
            const QString text = QString::fromUtf8(step.text);
            switch (step.kind) {
            case Step::Line:
                // A line feed is the terminal's Return too.
                ASSERT_TRUE(terminal.send(text + QLatin1Char('\n'), true, 1)) << terminal.error();
                typeLine(console, text);
                break;
            case Step::Keys:
                ASSERT_TRUE(terminal.send(text, true, 0)) << terminal.error();
                QTest::keyClicks(console, text);
                break;
            case Step::PasteThenReturn:
                ASSERT_TRUE(terminal.send(text + QLatin1Char('\n'), true, int(text.count(QLatin1Char('\n'))) + 1))
                    << terminal.error();
                QApplication::clipboard()->setText(text);
                QTest::keyClick(console, Qt::Key_V, Qt::ControlModifier);
                QTest::keyClick(console, Qt::Key_Return);
                break;
            case Step::LineAnswered: {
                const QStringList parts = text.split(QLatin1Char('|'));
                // Each read's prompt ends with "?": the answer is sent once it shows on a new line.
                qsizetype linesBefore = terminal.screen().size();
                auto asked = [&] {
                    const QStringList screen = terminal.screen();
                    return screen.size() > linesBefore && screen.last().endsWith(QLatin1Char('?'));
                };
                ASSERT_TRUE(terminal.send(parts.first() + QLatin1Char('\n'), true, 0)) << terminal.error();
                for (qsizetype i = 1; i < parts.size(); ++i) {
                    QElapsedTimer waited;
                    waited.start();
                    while (waited.elapsed() < 10000 && !asked())
                        QTest::qWait(20);
                    ASSERT_TRUE(asked()) << terminal.screen().join(QLatin1Char('|')).toStdString();
                    linesBefore = terminal.screen().size();
                    ASSERT_TRUE(terminal.send(parts.at(i) + QLatin1Char('\n'), true, i + 1 == parts.size() ? 1 : 0))
                        << terminal.error();
                }
                // The console's answers are typed once its reads wait, one after the other.
                int answered = 1;
                std::function<void()> answerNext = [&] {
                    if (answered >= parts.size())
                        return;
                    typeLine(console, parts.at(answered++));
                };
                QTimer answers;
                QObject::connect(&answers, &QTimer::timeout, console, [&] {
                    if (console->typedRunning() && answered < parts.size())
                        answerNext();
                });
                answers.start(100);
                typeLine(console, parts.first());
                answers.stop();
                break;
            }
            case Step::Interrupt:
                ASSERT_TRUE(terminal.send(QStringLiteral("C-c"), false, 1)) << terminal.error();
                QTest::keyClick(console, Qt::Key_C, Qt::ControlModifier);
                break;
            }
        }
        console->flushOutput();
        const QStringList expected = asConsole(terminal.screen().mid(firstTerminalLine));
        const QStringList shown = consoleLines(console, first);
        EXPECT_EQ(shown, expected) << "console:\n  " << shown.join(QStringLiteral("\n  ")).toStdString()
                                   << "\nterminal:\n  " << expected.join(QStringLiteral("\n  ")).toStdString();
    }
}
