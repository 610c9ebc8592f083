// The main of the benchmarks of widgets.
#pragma once

#include <QApplication>

#include <benchmark/benchmark.h>

#include <clocale>

namespace zvbench {

// Runs the benchmarks inside a QApplication (offscreen unless QT_QPA_PLATFORM says otherwise)
// that lives in main: it outlives every widget the benchmarks made, where a static application
// would be destroyed after Qt's own globals and crash the program on its way out.
// `beforeExit`, when given, runs after the benchmarks while the application still lives.
inline int runWithApplication(int argc, char** argv, void (*beforeExit)() = nullptr)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // As the program does after its QApplication took the user's locale: the benchmark library
    // reads its options ("--benchmark_min_time=0.001") with the C library's numbers.
    std::setlocale(LC_NUMERIC, "C");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (beforeExit)
        beforeExit();
    return 0;
}

} // namespace zvbench
