// The log manager's file view: a jump to 50 % of a 256 MiB log of 100-byte lines against the
// same jump in a 1 MiB log, in the same run (offscreen). Each jump follows an untimed jump
// to the start, so that it reads and shows a fresh view. Rounds alternate between the two
// files; medians. Counters: x_1MiB = time in the 1 MiB log / time in the 256 MiB log (at
// least 0.5 means the big jump costs at most twice the small one), and us_256MiB and
// us_1MiB, the median jump times in microseconds.
#include <QApplication>
#include <QScrollBar>

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_qt.h"
#include "bench_ratio.h"
#include "qfiletextedit.h"

namespace {

std::string tempDir()
{
    static std::string dir = [] {
        char pattern[] = "/tmp/chronicleviewbench_XXXXXX";
        const char* made = mkdtemp(pattern);
        return std::string(made ? made : "/tmp");
    }();
    return dir;
}

// bytes of 100-byte numbered lines.
std::string makeLog(const std::string& name, size_t bytes)
{
    const std::string path = tempDir() + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    std::string block;
    char line[101];
    for (size_t i = 0; i < bytes / 100; ++i) {
        std::snprintf(line, sizeof line, "2026-12-19 12:00:00.000 [core] entry %010zu %-51s\n", i, "device scan: no device");
        block.append(line, 100);
        if (block.size() >= (1u << 20)) {
            std::fwrite(block.data(), 1, block.size(), f);
            block.clear();
        }
    }
    std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
    return path;
}

struct Viewer {
    QScrollBar bar{Qt::Vertical};
    QFileTextEdit view;
    explicit Viewer(const std::string& path)
    {
        view.setScrollbar(&bar);
        view.resize(800, 600);
        view.show();
        QApplication::processEvents();
        view.openFile(QString::fromStdString(path));
    }
    void jump(int value)
    {
        bar.setValue(value);
        view.scrollMoved(value);
    }
};

void BM_JumpToMiddle(benchmark::State& state)
{
    const std::string big = makeLog("big.log", 256u << 20);
    const std::string small = makeLog("small.log", 1u << 20);
    Viewer bigView(big), smallView(small);
    const std::vector<zvbench::TimedOp> ops = {
        {[&] { bigView.jump(5000); }, [&] { bigView.jump(0); }},
        {[&] { smallView.jump(5000); }, [&] { smallView.jump(0); }},
    };
    std::vector<double> medians;
    for (auto _ : state)
        medians = zvbench::roundRobinMedianNs(ops, 51);
    // The jump lands where it should in both files.
    const bool placed = bigView.view.lineStarts().front() == (((256u << 20) / 2) / 100 + 1) * 100 &&
                        smallView.view.lineStarts().front() == (((1u << 20) / 2) / 100 + 1) * 100;
    if (!placed)
        state.SkipWithError("the jump did not land on the line after the middle");
    zvbench::reportRatio(state, "1MiB", medians[1], medians[0]);
    state.counters["us_256MiB"] = medians[0] / 1000;
    state.counters["us_1MiB"] = medians[1] / 1000;
    std::filesystem::remove_all(tempDir());
}
BENCHMARK(BM_JumpToMiddle)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return zvbench::runWithApplication(argc, argv);
}
