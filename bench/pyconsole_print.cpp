// 100,000 print lines of queued code reaching the Python console (interpreter thread,
// redirector, queued output drawn in batches, one paragraph each, in a bounded scroll-back),
// until the last one is in the document, against inserting the same 100,000 paragraphs into a plain QTextEdit in
// one edit in the same run. Alternating rounds, medians; x_textedit = QTextEdit time /
// console time (the target is at least 1/3). The same for one print of a 10 MB line
// (shown cut at 1 MiB) against a plain QTextEdit given the cut paragraph.
#include "qpyconsole.h"

#include "bench_qt.h"
#include "bench_ratio.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTextBlock>
#include <QTextEdit>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "zv/IZarvo.h"

namespace {

constexpr int kLines = 100000;
constexpr int kLongLine = 10000000;

void* gCoreLib = nullptr;

zv::IZarvo* startCore()
{
    char pattern[] = "/tmp/pyconsole_bench_XXXXXX";
    if (!mkdtemp(pattern))
        return nullptr;
    const std::string dir = pattern;
    std::filesystem::create_directories(dir + "/logs");
    if (chdir(dir.c_str()) != 0)
        return nullptr;
    std::ofstream(dir + "/zarvo.ini") << "[Settings]\nLogRotateCount = 0\nFileDevice = true\nAppDataDir = " << dir
                                      << "\nLogsDir = " << dir << "/logs\nConfigsDir = " << dir << "\n";
    void* lib = gCoreLib = dlopen(ZV_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return nullptr;
    auto init = reinterpret_cast<int (*)(int, char**)>(dlsym(lib, "zvInitialize"));
    auto get = reinterpret_cast<zv::IZarvo* (*)()>(dlsym(lib, "zvGetZarvo"));
    std::string program = "bench", option = "-i", path = dir + "/zarvo.ini";
    char* argv[] = {program.data(), option.data(), path.data(), nullptr};
    return init && get && init(3, argv) == 0 ? get() : nullptr;
}

bool waitFor(const std::function<bool()>& pred, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

QPyConsole* startedConsole(benchmark::State& state)
{
    static zv::IZarvo* core = startCore();
    if (!core) {
        state.SkipWithError("core did not start");
        return nullptr;
    }
    QPyConsole* console = QPyConsole::getInstance(nullptr, QStringLiteral("bench"), core);
    console->resize(700, 420);
    console->show();
    if (!console->isStarted()) {
        console->startInterpreter();
        if (!waitFor([&] { return console->isStarted(); }, 30000)) {
            state.SkipWithError("interpreter did not start");
            return nullptr;
        }
    }
    return console;
}

// The best a text widget does with the paragraphs: all of them in one edit.
void insertParagraphs(QTextEdit& plain, const QStringList& paragraphs)
{
    QTextCursor cursor(plain.document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    for (const QString& text : paragraphs) {
        if (!plain.document()->isEmpty())
            cursor.insertBlock();
        cursor.insertText(text);
    }
    cursor.endEditBlock();
    plain.moveCursor(QTextCursor::End);
    QCoreApplication::processEvents();
}

// Times ours (the console printing) against base (a plain QTextEdit taking the same text),
// each from empty, over a few rounds; the medians and their ratio are the counters.
void compareWithTextEdit(benchmark::State& state, QPyConsole* console, QTextEdit& plain,
                         const std::function<void()>& ours, const std::function<void()>& base, const bool& ok)
{
    for (auto _ : state) {
        std::vector<double> a, b;
        for (int round = 0; round < zvbench::rounds(5); ++round) {
            console->clearConsole();
            plain.clear();
            QCoreApplication::processEvents();
            a.push_back(zvbench::medianNs(ours, 1));
            b.push_back(zvbench::medianNs(base, 1));
        }
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        state.counters["console_ms"] = a[a.size() / 2] / 1e6;
        state.counters["textedit_ms"] = b[b.size() / 2] / 1e6;
        state.counters["x_textedit"] = b[b.size() / 2] / a[a.size() / 2];
    }
    if (!ok)
        state.SkipWithError("output did not arrive in time");
}

void BM_PrintLines(benchmark::State& state)
{
    QPyConsole* console = startedConsole(state);
    if (!console)
        return;
    QTextEdit plain;
    plain.resize(700, 420);
    plain.show();
    QStringList lines;
    for (int i = 0; i < kLines; ++i)
        lines.append(QString::number(i));
    bool ok = true;
    // The console keeps a bounded scroll-back (and drops the oldest waiting lines of a writer
    // far ahead of it): done once the script has ended and its last line is shown, at the end
    // or just before the prompt that may follow it.
    const QString last = QString::number(kLines - 1);
    auto lastLineShown = [&] {
        QTextBlock block = console->document()->lastBlock();
        for (int i = 0; i < 2 && block.isValid(); ++i, block = block.previous())
            if (block.text() == last)
                return true;
        return false;
    };
    auto ours = [&] {
        console->executeCode(QStringLiteral("for i in range(%1):\n    print(i)").arg(kLines), -1);
        ok = waitFor([&] { return !console->isRunningCode() && lastLineShown(); }, 120000) && ok;
    };
    auto base = [&] { insertParagraphs(plain, lines); };
    compareWithTextEdit(state, console, plain, ours, base, ok);
}
BENCHMARK(BM_PrintLines)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PrintLongLine(benchmark::State& state)
{
    QPyConsole* console = startedConsole(state);
    if (!console)
        return;
    QTextEdit plain;
    plain.resize(700, 420);
    // Wrapped as the console wraps: at word boundaries a line without blanks takes time
    // that grows with the square of its length.
    plain.setWordWrapMode(QTextOption::WrapAnywhere);
    plain.show();
    const QStringList cut{QConsole::shownText(QString(kLongLine, QLatin1Char('x')))};
    bool ok = true;
    auto ours = [&] {
        const int before = console->document()->blockCount();
        console->executeCode(QStringLiteral("print('x' * %1)").arg(kLongLine), -1);
        ok = waitFor([&] { return console->document()->blockCount() > before && !console->isRunningCode(); }, 60000) &&
             ok;
    };
    auto base = [&] { insertParagraphs(plain, cut); };
    compareWithTextEdit(state, console, plain, ours, base, ok);
}
BENCHMARK(BM_PrintLongLine)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return zvbench::runWithApplication(argc, argv, [] {
        delete QPyConsole::instance();
        if (gCoreLib)
            if (auto exitCore = reinterpret_cast<int (*)(int)>(dlsym(gCoreLib, "zvExit")))
                exitCore(0);
    });
}
