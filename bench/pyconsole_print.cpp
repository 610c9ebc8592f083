// 20,000 print lines of queued code reaching the Python console (interpreter thread,
// redirector, queued output, one paragraph each), against appending the same 20,000
// paragraphs to a plain QTextEdit in the same run. Alternating rounds, medians;
// x_textedit = QTextEdit time / console time (the target is at least 1/3).
#include "qpyconsole.h"

#include "bench_qt.h"
#include "bench_ratio.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTextEdit>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "zv/IZarvo.h"

namespace {

constexpr int kLines = 20000;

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

void BM_PrintLines(benchmark::State& state)
{
    static zv::IZarvo* core = startCore();
    if (!core) {
        state.SkipWithError("core did not start");
        return;
    }
    QPyConsole* console = QPyConsole::getInstance(nullptr, QStringLiteral("bench"), core);
    console->resize(700, 420);
    console->show();
    if (!console->isStarted()) {
        console->startInterpreter();
        if (!waitFor([&] { return console->isStarted(); }, 30000)) {
            state.SkipWithError("interpreter did not start");
            return;
        }
    }
    int shown = 0;
    // Connected after the console's own slot: counts outputs once they are in the document.
    QObject::connect(console, &QConsole::newOutput, console, [&](const QString&, int) { ++shown; });
    QTextEdit plain;
    plain.resize(700, 420);
    plain.show();
    bool ok = true;
    auto ours = [&] {
        shown = 0;
        console->executeCode(QStringLiteral("for i in range(%1):\n    print(i)").arg(kLines), -1);
        ok = waitFor([&] { return shown >= kLines && !console->isRunningCode(); }, 120000) && ok;
    };
    auto base = [&] {
        for (int i = 0; i < kLines; ++i) {
            plain.append(QString::number(i));
            plain.moveCursor(QTextCursor::End);
        }
        QCoreApplication::processEvents();
    };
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
BENCHMARK(BM_PrintLines)->Iterations(1)->Unit(benchmark::kMillisecond);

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
