// One line of the core log: the writer opens, appends to, flushes and closes "log.log" for
// every line so that nothing is lost when the process dies. The baseline writes the same
// line with a flush into a file that stays open, so x_open_file shows what that safety
// costs (0.1 = ten times slower than keeping the file open).
#include "bench_ratio.h"
#include "zvlog.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

constexpr int linesPerSample = 200;

std::string tempDir()
{
    char pattern[] = "/tmp/zvbenchlogXXXXXX";
    const char* made = mkdtemp(pattern);
    return made ? made : "/tmp";
}

double openFileNsPerLine(const std::string& path, const std::string& text)
{
    FILE* file = fopen(path.c_str(), "w");
    double ns = zvbench::medianNs([&] {
        for (int i = 0; i < linesPerSample; ++i) {
            fprintf(file, "(%s) [%s]: %s\n", zv::ZvLog::getLastTime().c_str(), "core", text.c_str());
            fflush(file);
        }
    }) / linesPerSample;
    fclose(file);
    return ns;
}

void BM_CoreLogLine(benchmark::State& state)
{
    std::string dir = tempDir();
    std::string text(static_cast<size_t>(state.range(0)), 'x');
    zv::ZvLog log(dir + "/log.log", true, false, true, true);
    for (auto _ : state)
        log.logStr("core", text);
    double ours = zvbench::medianNs([&] {
        for (int i = 0; i < linesPerSample; ++i)
            log.logStr("core", text);
    }) / linesPerSample;
    double baseline = openFileNsPerLine(dir + "/baseline.log", text);
    zvbench::reportRatio(state, "open_file", baseline, ours);
    std::error_code error;
    std::filesystem::remove_all(dir, error);
}
BENCHMARK(BM_CoreLogLine)->Arg(40)->Arg(1000);

// Formatting a message with the log's growing buffer, against snprintf into a buffer that
// is large enough from the start.
void BM_CoreLogFormat(benchmark::State& state)
{
    std::string text(static_cast<size_t>(state.range(0)), 'y');
    auto format = [](const char* fmt, ...) {
        va_list args;
        va_start(args, fmt);
        std::string result = zv::formatLogText(fmt, args);
        va_end(args);
        return result;
    };
    for (auto _ : state)
        benchmark::DoNotOptimize(format("value %d: %s", 42, text.c_str()));
    double ours = zvbench::medianNs([&] {
        for (int i = 0; i < 1000; ++i)
            benchmark::DoNotOptimize(format("value %d: %s", 42, text.c_str()));
    }) / 1000;
    std::string buffer(text.size() + 64, '\0');
    double baseline = zvbench::medianNs([&] {
        for (int i = 0; i < 1000; ++i) {
            snprintf(buffer.data(), buffer.size(), "value %d: %s", 42, text.c_str());
            benchmark::DoNotOptimize(buffer.data());
        }
    }) / 1000;
    zvbench::reportRatio(state, "snprintf", baseline, ours);
}
BENCHMARK(BM_CoreLogFormat)->Arg(40)->Arg(2000);

} // namespace
