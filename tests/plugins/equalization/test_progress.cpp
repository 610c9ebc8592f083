// The progress calculator, its signal form, the general-format spin box and the worker-thread
// body of the equalization forms.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMetaType>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QLocale>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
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
    // Three sub-progresses of 900: one step adds 1/27 %, so only every third step reaches
    // the report step of 0.1.
    calc.setSubProgressCount(3);
    for (int i = 0; i < 3; ++i)
        calc.setSubProgressMaxCount(i, 900.0);
    std::vector<int> reportedAt;
    for (int step = 1; step <= 9; ++step) {
        const int before = spy.count();
        calc.setCurrentSubProgressValue(step, false);
        if (spy.count() != before)
            reportedAt.push_back(step);
    }
    EXPECT_EQ(reportedAt, (std::vector<int>{3, 6, 9}));
    ASSERT_EQ(spy.count(), 3);
    EXPECT_NEAR(spy.at(0).at(0).toDouble(), 1.0 / 9.0, 1e-9);
    EXPECT_NEAR(spy.at(2).at(0).toDouble(), 1.0 / 3.0, 1e-9);
    // A forced report comes even when nothing changed.
    calc.calcProgress(true);
    calc.calcProgress(true);
    ASSERT_EQ(spy.count(), 5);
    EXPECT_NEAR(spy.at(4).at(0).toDouble(), 1.0 / 3.0, 1e-9);
    // The plain calculator's callback is never called.
    calc.setCurrentSubProgressFinished();
    EXPECT_EQ(called, 0);
    // The meta-object system can make one, by class and by its registered name.
    QObject* made = QProgressCalc::staticMetaObject.newInstance();
    ASSERT_NE(made, nullptr);
    EXPECT_NE(qobject_cast<QProgressCalc*>(made), nullptr);
    delete made;
    const QMetaType byName = QMetaType::fromName("QProgressCalc*");
    ASSERT_TRUE(byName.isValid());
    EXPECT_EQ(byName.metaObject(), &QProgressCalc::staticMetaObject);
}

TEST(QProgressCalc, QueuedFromAWorkerInOrder)
{
    // The run's worker updates the progress; a receiver on the GUI thread gets every report
    // queued, in the order the worker made them.
    QProgressCalc calc;
    QObject receiver;
    std::vector<double> seen;
    std::vector<bool> onGuiThread;
    QObject::connect(&calc, &QProgressCalc::sigProgress, &receiver,
                     [&](double progress) {
                         seen.push_back(progress);
                         onGuiThread.push_back(QThread::currentThread() == qApp->thread());
                     },
                     Qt::QueuedConnection);
    calc.setSubProgressCount(4);
    std::thread worker([&calc] {
        for (int i = 0; i < 4; ++i)
            calc.setCurrentSubProgressFinished();
    });
    worker.join();
    // Nothing arrives until the GUI thread runs its events.
    EXPECT_TRUE(seen.empty());
    QDeadlineTimer deadline(10000);
    while (seen.size() < 4 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(seen, (std::vector<double>{25.0, 50.0, 75.0, 100.0}));
    EXPECT_EQ(onGuiThread, std::vector<bool>(seen.size(), true));
}

TEST(QMyDoubleSpinBox, GeneralFormatInFourCharacters)
{
    QMyDoubleSpinBox box;
    box.setRange(-1e6, 1e6);
    struct Case {
        int decimals;
        double value;
        const char* text;
    };
    // The box shows and reads its numbers in its own locale: the texts below are those of the
    // C form, whose "." becomes the locale's decimal mark, and what it shows reads back.
    for (const QLocale& locale : {QLocale(QLocale::English), QLocale(QLocale::German, QLocale::Germany), QLocale::c()}) {
        box.setLocale(locale);
        for (const Case& c : {Case{2, 10, "  10"}, Case{2, 0.05, "0.05"}, Case{2, 100, "1e+02"}, Case{2, 0.5, " 0.5"},
                              Case{2, 123.456, "1.2e+02"}, Case{2, 0, "   0"}, Case{2, -1.5, "-1.5"},
                              Case{2, -0.5, "-0.5"}, Case{2, 1e300, "1e+300"}, Case{6, 0.1, " 0.1"},
                              Case{4, 123.456, "123.5"}, Case{6, 0.00001, "1e-05"}, Case{6, 12345, "12345"}}) {
            box.setDecimals(c.decimals);
            const QString shown = box.textFromValue(c.value);
            EXPECT_EQ(shown, QString::fromLatin1(c.text).replace('.', locale.decimalPoint()))
                << locale.name().toStdString() << " " << c.decimals << " " << c.value;
            if (!QString::fromLatin1(c.text).contains('e'))
                EXPECT_DOUBLE_EQ(box.valueFromText(shown.trimmed()), QString::fromLatin1(c.text).trimmed().toDouble())
                    << locale.name().toStdString() << " " << shown.toStdString();
        }
        // Typed text is read as a plain double spin box reads it.
        box.setDecimals(2);
        EXPECT_DOUBLE_EQ(box.valueFromText(QStringLiteral("12") + locale.decimalPoint() + QStringLiteral("5")), 12.5);
    }
    QObject* made = QMyDoubleSpinBox::staticMetaObject.newInstance();
    ASSERT_NE(qobject_cast<QMyDoubleSpinBox*>(made), nullptr);
    delete made;
}

TEST(QMyDoubleSpinBox, TypedValuesBeyondTheRangeAsAPlainSpinBox)
{
    // Typing goes through QDoubleSpinBox unchanged: what it keeps of text beyond the range,
    // and the clamping of a value set beyond it, are those of the plain box.
    QMyDoubleSpinBox mine;
    QDoubleSpinBox plain;
    for (QDoubleSpinBox* box : {static_cast<QDoubleSpinBox*>(&mine), &plain}) {
        box->setDecimals(3);
        box->setRange(0.001, 1000);
        box->setValue(0.1);
    }
    for (const char* typed : {"5000", "1000", "-3", "12.5", "0.0001"}) {
        for (QDoubleSpinBox* box : {static_cast<QDoubleSpinBox*>(&mine), &plain}) {
            box->setValue(0.1);
            QLineEdit* edit = box->findChild<QLineEdit*>();
            ASSERT_NE(edit, nullptr);
            edit->selectAll();
            QTest::keyClicks(box, typed);
            box->interpretText();
        }
        EXPECT_DOUBLE_EQ(mine.value(), plain.value()) << typed;
        EXPECT_GE(mine.value(), 0.001) << typed;
        EXPECT_LE(mine.value(), 1000.0) << typed;
    }
    mine.setValue(5000);
    EXPECT_DOUBLE_EQ(mine.value(), 1000.0);
    mine.setValue(-1);
    EXPECT_DOUBLE_EQ(mine.value(), 0.001);
}

TEST(QMyDoubleSpinBox, PromotedInAFormThroughItsMetaType)
{
    // A form names the promoted class; the field is made from the registered type and used
    // wherever the form expects its QDoubleSpinBox.
    QWidget form;
    const QMetaType type = QMetaType::fromName("QMyDoubleSpinBox*");
    ASSERT_TRUE(type.isValid());
    const QMetaObject* meta = type.metaObject();
    ASSERT_NE(meta, nullptr);
    EXPECT_TRUE(meta->inherits(&QDoubleSpinBox::staticMetaObject));
    QObject* made = meta->newInstance(Q_ARG(QWidget*, &form));
    ASSERT_NE(made, nullptr);
    auto* field = qobject_cast<QDoubleSpinBox*>(made);
    ASSERT_NE(field, nullptr);
    field->setObjectName("sbTime");
    EXPECT_EQ(field->parentWidget(), &form);
    EXPECT_EQ(form.findChild<QDoubleSpinBox*>("sbTime"), field);
    field->setDecimals(6);
    field->setRange(0.000001, 1000);
    field->setSingleStep(0.1);
    field->setValue(0.1);
    // The form's own field type formats: the promoted class answers through it, with the
    // decimal mark of the field's locale (the default one).
    const QString point = field->locale().decimalPoint();
    EXPECT_EQ(field->textFromValue(0.1), " 0" + point + "1");
    EXPECT_EQ(field->textFromValue(1e7).toStdString(), "1e+07");
    // The line edit shows that text (the spin box drops the padding of its display).
    EXPECT_EQ(field->text(), "0" + point + "1");
    field->stepBy(1);
    EXPECT_EQ(field->text(), "0" + point + "2");
    field->setDecimals(2);
    field->setValue(123.456);
    EXPECT_EQ(field->text(), "1" + point + "2e+02");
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
