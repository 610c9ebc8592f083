// A screenshot of the Python console with the real core: prompt, coloured output (standard
// output, an error, a warning-type line) and a completion list. Run under an X server; the
// file name is the first argument. With "flood" as the second, the console after a script
// printed far more lines than it keeps: the top of the scroll-back (with its note of the
// dropped lines) in the file, and the note of writes dropped from the queue, where there is
// one, in the file with "-queue.png" appended. With "terminal", coloured output, a progress
// line rewritten with carriage returns and a one-line loop typed and run.
#include "consolehost.h"

#include <QApplication>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <out.png>\n", argv[0]);
        return 2;
    }
    if (!pctest::makeTestDir())
        return 1;
    QApplication app(argc, argv);
    pctest::installBoxHook();
    const std::string started = pctest::startCore();
    if (!started.empty()) {
        std::fprintf(stderr, "core: %s\n", started.c_str());
        return 1;
    }
    QPyConsole* console = pctest::startedConsole();
    if (!console->isStarted()) {
        std::fprintf(stderr, "interpreter did not start: %s\n", console->getLastError().toStdString().c_str());
        return 1;
    }
    console->resize(760, 460);
    console->setWindowTitle(QStringLiteral("Python console"));
    if (argc > 2 && std::string(argv[2]) == "flood") {
        console->show();
        pctest::runQueued(console, QStringLiteral("for k in range(100000):\n    print('line', k)"), 120000);
        pctest::spin(500);
        console->moveCursor(QTextCursor::Start);
        console->ensureCursorVisible();
        pctest::spin(200);
        bool saved = console->grab().save(QString::fromLocal8Bit(argv[1]));
        const QTextBlock note = console->document()->find(QStringLiteral("lines of output dropped")).block();
        if (note.isValid()) {
            QTextCursor at(note);
            console->setTextCursor(at);
            console->ensureCursorVisible();
            pctest::spin(200);
            saved = console->grab().save(QString::fromLocal8Bit(argv[1]) + QStringLiteral("-queue.png")) && saved;
        }
        delete console;
        pctest::exitCore();
        return saved ? 0 : 1;
    }
    if (argc > 2 && std::string(argv[2]) == "terminal") {
        // Colour sequences and a progress line rewritten with carriage returns, queued and typed.
        console->resize(820, 640);
        console->show();
        pctest::runQueued(console, QStringLiteral(
            "import sys, time\nprint('\\x1b[1;31mError:\\x1b[0m \\x1b[33mthreshold\\x1b[0m out of range, "
            "\\x1b[32mOK\\x1b[0m \\x1b[4munderlined\\x1b[0m \\x1b[44;97m white on blue \\x1b[0m')\n"
            "for i in range(20):\n    print('result', i, '\\x1b[38;5;208m%d counts\\x1b[0m' % (i * 1000))\n"
            "for i in range(1, 401):\n    print('\\rProgress: %3d%% [%-40s]' % (i // 4, '#' * (i // 10)), end='', flush=True)\n"
            "print()\nsys.stderr.write('\\x1b[1mwarning\\x1b[0m on stderr\\n')"));
        console->setFocus();
        pctest::typeLine(console, QStringLiteral("for i in range(3): print(i, end=' ')"));
        pctest::typeLine(console, QString());
        pctest::spin(300);
        const bool saved = console->grab().save(QString::fromLocal8Bit(argv[1]));
        delete console;
        pctest::exitCore();
        return saved ? 0 : 1;
    }
    pctest::runQueued(console, QStringLiteral(
        "import sys, redirector\nprint('Devices:', zarvo.deviceCount())\nfor i in range(3):\n    print('line', i)\n"
        "redirector.ConsoleRedirector(30).write('a warning line')\nsys.stderr.write('an error line\\n')"));
    pctest::runQueued(console, QStringLiteral("1 / 0"));
    console->setFocus();
    pctest::typeLine(console, QStringLiteral("6 * 7"));
    pctest::spin(100);
    QTest::keyClicks(console, QStringLiteral("zarvo.dev"));
    QTest::keyClick(console, Qt::Key_Tab);
    pctest::spin(300);
    const bool saved = console->grab().save(QString::fromLocal8Bit(argv[1]));
    delete console;
    pctest::exitCore();
    return saved ? 0 : 1;
}
