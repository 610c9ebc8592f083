// The progress calculator, its signal form, the general-format spin box and the worker-thread
// body of the equalization forms.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMetaType>
#include <QSignalSpy>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <stdexcept>
#include <vector>

#include "progresscalc.h"
#include "qmydoublespinbox.h"
#include "qprogresscalc.h"
#include "threadfunc.h"
#include "threads.h"

namespace {

// Records every report.
class RecCalc : public ProgressCalc
{
public:
    void reportProgress(double progress) override
    {
        reports.push_back(progress);
        ProgressCalc::reportProgress(progress);
    }
    std::vector<double> reports;
};

} // namespace

TEST(ProgressCalc, NewObjectAndCount)
{
    RecCalc calc;
    EXPECT_EQ(calc.totalProgress(), 0.0);
    EXPECT_EQ(calc.currentSubIndex(), 0u);
    EXPECT_EQ(calc.currentSubProgress(), 0.0);
    // A count of 0 gives a total of 0, not a NaN.
    calc.calcProgress(true);
    EXPECT_EQ(calc.totalProgress(), 0.0);
    EXPECT_EQ(calc.reports, std::vector<double>{0.0});
    calc.setCurrentSubProgressFinished();
    EXPECT_EQ(calc.totalProgress(), 0.0);
    EXPECT_EQ(calc.currentSubIndex(), 1u);
    // A new count resets index, total and last report, and reports nothing.
    calc.reports.clear();
    calc.setSubProgressCount(4);
    EXPECT_EQ(calc.currentSubIndex(), 0u);
    EXPECT_EQ(calc.totalProgress(), 0.0);
    EXPECT_TRUE(calc.reports.empty());
}

TEST(ProgressCalc, Table)
{
    struct Case {
        const char* name;
        std::function<void(RecCalc&)> run;
        double total;
        std::vector<double> reports;
        size_t index;
    };
    const std::vector<Case> cases = {
        {"one of four finished", [](RecCalc& c) { c.setCurrentSubProgressFinished(); }, 25.0, {25.0}, 1},
        {"finished by index moves the current one on",
         [](RecCalc& c) { c.setSubProgressFinished(2); }, 25.0, {25.0}, 1},
        {"half of the current one", [](RecCalc& c) { c.setCurrentSubProgressValue(50.0, false); }, 12.5, {12.5}, 0},
        {"a rise below the step is not reported",
         [](RecCalc& c) { c.setSubProgressValue(1, 0.2, false); }, 0.05, {}, 0},
        {"unless forced", [](RecCalc& c) { c.setSubProgressValue(1, 0.2, true); }, 0.05, {0.05}, 0},
        {"a fall is reported only when forced",
         [](RecCalc& c) {
             c.setSubProgressValue(0, 80.0, false);
             c.setSubProgressValue(0, 40.0, false);
             c.setSubProgressValue(0, 20.0, true);
         },
         5.0, {20.0, 5.0}, 0},
        {"values above the maximum are not clamped",
         [](RecCalc& c) { c.setSubProgressValue(3, 200.0, false); }, 50.0, {50.0}, 0},
        {"indexes at or above the count are ignored",
         [](RecCalc& c) {
             c.setSubProgressMaxCount(4, 1.0);
             c.setSubProgressValue(4, 100.0, true);
             c.setSubProgressFinished(7);
         },
         0.0, {0.0, 0.0}, 1},
        {"past the count the current value only recomputes",
         [](RecCalc& c) {
             for (int i = 0; i < 4; ++i)
                 c.setCurrentSubProgressFinished();
             c.setCurrentSubProgressMaxCount(1.0);
             c.setCurrentSubProgressValue(5.0, true);
         },
         100.0, {25.0, 50.0, 75.0, 100.0, 100.0}, 4},
        {"a maximum of 0 counts 0 until finished",
         [](RecCalc& c) {
             c.setCurrentSubProgressMaxCount(0.0);
             c.setCurrentSubProgressValue(0.0, true);
         },
         0.0, {0.0}, 0},
        {"and 100 after",
         [](RecCalc& c) {
             c.setCurrentSubProgressMaxCount(0.0);
             c.setCurrentSubProgressFinished();
         },
         25.0, {25.0}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecCalc calc;
        calc.setSubProgressCount(4);
        c.run(calc);
        EXPECT_NEAR(calc.totalProgress(), c.total, 1e-9);
        EXPECT_FALSE(std::isnan(calc.totalProgress()));
        ASSERT_EQ(calc.reports.size(), c.reports.size());
        for (size_t i = 0; i < c.reports.size(); ++i)
            EXPECT_NEAR(calc.reports[i], c.reports[i], 1e-9) << i;
        EXPECT_EQ(calc.currentSubIndex(), c.index);
    }
}

TEST(ProgressCalc, ReportStepsAndCurrentSubProgress)
{
    RecCalc calc;
    calc.setSubProgressCount(4);
    for (int i = 0; i < 4; ++i)
        calc.setSubProgressMaxCount(i, 600.0);
    // One step of 600 adds about 0.042 % of the total: every third step reaches 0.1.
    std::vector<int> reportedAt;
    for (int step = 1; step <= 12; ++step) {
        const size_t before = calc.reports.size();
        calc.setCurrentSubProgressValue(step, false);
        if (calc.reports.size() != before)
            reportedAt.push_back(step);
    }
    EXPECT_EQ(reportedAt, (std::vector<int>{3, 6, 9, 12}));
    EXPECT_NEAR(calc.currentSubProgress(), 2.0, 1e-9);
    // A bigger step spaces the reports out.
    calc.setReportStep(1.0);
    calc.reports.clear();
    reportedAt.clear();
    for (int step = 13; step <= 59; ++step) {
        const size_t before = calc.reports.size();
        calc.setCurrentSubProgressValue(step, false);
        if (calc.reports.size() != before)
            reportedAt.push_back(step);
    }
    EXPECT_EQ(reportedAt, std::vector<int>{36});
    // After the last sub-progress the current one reads 0.
    for (int i = 0; i < 4; ++i)
        calc.setCurrentSubProgressFinished();
    EXPECT_NEAR(calc.totalProgress(), 100.0, 1e-9);
    EXPECT_EQ(calc.currentSubProgress(), 0.0);
    calc.setCurrentSubIndex(2);
    EXPECT_NEAR(calc.currentSubProgress(), 100.0, 1e-9);
}

TEST(ProgressCalc, CallbackGetsTheUserValue)
{
    ProgressCalc calc;
    std::vector<double> seen;
    calc.setCallback([](double progress, void* user) { static_cast<std::vector<double>*>(user)->push_back(progress); },
                     &seen);
    calc.setSubProgressCount(2);
    calc.setCurrentSubProgressFinished();
    calc.setCallback(nullptr, nullptr);
    calc.setCurrentSubProgressFinished();
    EXPECT_EQ(seen, std::vector<double>{50.0});
}

TEST(QProgressCalc, ReportsThroughItsSignal)
{
    QProgressCalc calc;
    EXPECT_EQ(calc.parent(), nullptr);
    int called = 0;
    calc.setCallback([](double, void* user) { ++*static_cast<int*>(user); }, &called);
    QSignalSpy spy(&calc, &QProgressCalc::sigProgress);
    calc.setSubProgressCount(4);
    for (int i = 0; i < 4; ++i)
        calc.setSubProgressMaxCount(i, 600.0);
    calc.setCurrentSubProgressValue(1, false);
    calc.setCurrentSubProgressValue(2, false);
    EXPECT_EQ(spy.count(), 0);
    calc.setCurrentSubProgressValue(3, false);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_NEAR(spy.at(0).at(0).toDouble(), 0.125, 1e-9);
    // A forced report comes even when nothing changed.
    calc.calcProgress(true);
    calc.calcProgress(true);
    EXPECT_EQ(spy.count(), 3);
    EXPECT_EQ(called, 0);
    // The meta-object system can make one.
    QObject* made = QProgressCalc::staticMetaObject.newInstance();
    ASSERT_NE(made, nullptr);
    EXPECT_NE(qobject_cast<QProgressCalc*>(made), nullptr);
    delete made;
}

TEST(QMyDoubleSpinBox, GeneralFormatInFourCharacters)
{
    QMyDoubleSpinBox box;
    box.setDecimals(2);
    box.setRange(-1e6, 1e6);
    struct Case {
        double value;
        const char* text;
    };
    for (const Case& c : {Case{0.5, " 0.5"}, Case{10, "  10"}, Case{100, "1e+02"}, Case{0.05, "0.05"},
                          Case{123.456, "1.2e+02"}, Case{0, "   0"}, Case{-1.5, "-1.5"}})
        EXPECT_EQ(box.textFromValue(c.value).toStdString(), c.text) << c.value;
    box.setDecimals(4);
    EXPECT_EQ(box.textFromValue(123.456).toStdString(), "123.5");
    // Typed text is read as a plain double spin box reads it.
    EXPECT_DOUBLE_EQ(box.valueFromText("12.5"), 12.5);
    QObject* made = QMyDoubleSpinBox::staticMetaObject.newInstance();
    ASSERT_NE(qobject_cast<QMyDoubleSpinBox*>(made), nullptr);
    delete made;
}

TEST(ThreadFunc, RunsOnceAndLetsNothingEscape)
{
    using PluginEqualization::threadFunc;
    // Null and empty function objects do nothing.
    threadFunc(nullptr);
    std::function<void()> empty;
    threadFunc(&empty);
    // On a detached worker, as the forms start it: runs once; a throwing one ends quietly.
    // Static: the detached workers may still be leaving the function objects when the test
    // has seen their signal.
    static std::promise<int> ran;
    static int count = 0;
    static std::function<void()> body = [] {
        ++count;
        ran.set_value(count);
    };
    ASSERT_EQ(ThreadWrapper::start(&threadFunc, &body), 0);
    std::future<int> result = ran.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), 1);
    static std::promise<void> threw;
    static std::function<void()> thrower = [] {
        threw.set_value();
        throw std::runtime_error("worker failed");
    };
    ASSERT_EQ(ThreadWrapper::start(&threadFunc, &thrower), 0);
    ASSERT_EQ(threw.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::function<void()> badCall = [] { std::function<void()>()(); };
    threadFunc(&badCall);
    // Still running after both: the process did not end.
    SUCCEED();
}

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
