// The range manager couples edits, sliders and the frame.
#include "qmpxframe.h"
#include "qrangemgr.h"

#include <QLineEdit>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

class RangeMgrTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto* box = new QVBoxLayout(&window);
        // The casts give the braced list one element type; with a mix of QLineEdit and QSlider
        // pointers it could not be deduced.
        for (QWidget* w : {static_cast<QWidget*>(minEdit), static_cast<QWidget*>(maxEdit),
                           static_cast<QWidget*>(minSlider), static_cast<QWidget*>(maxSlider)})
            box->addWidget(w);
        frame.resize(100, 100);
        const uint32_t values[2] = {1, 2};
        frame.setData(values, 2, 1);
        mgr = new QRangeMgr(&window, minEdit, maxEdit, minSlider, maxSlider, &frame);
    }

    QPair<double, double> frameRange() const { return {frame.image->minimum, frame.image->maximum}; }
    // QSignalSpy keeps the arguments of each emission as QVariants, here the minimum first and
    // then the maximum.
    static QPair<double, double> pair(const QList<QVariant>& args)
    {
        return {args[0].toDouble(), args[1].toDouble()};
    }

    // Declared before the edits and sliders because their initialisers take its address as parent.
    // As their parent it also deletes them, so the fixture has no teardown.
    QWidget window;
    QLineEdit* minEdit = new QLineEdit(&window);
    QLineEdit* maxEdit = new QLineEdit(&window);
    QSlider* minSlider = new QSlider(Qt::Horizontal, &window);
    QSlider* maxSlider = new QSlider(Qt::Horizontal, &window);
    QMpxFrame frame;
    QRangeMgr* mgr = nullptr;
};

TEST_F(RangeMgrTest, Defaults)
{
    EXPECT_EQ(mgr->minValue, 0);
    EXPECT_EQ(mgr->maxValue, 1);
    EXPECT_EQ(mgr->steps, 1000);
    // One slider position is worth the width of the limits divided by the steps: (1 - 0) / 1000.
    EXPECT_DOUBLE_EQ(mgr->step, 0.001);
    EXPECT_EQ(minSlider->maximum(), 1000);
    EXPECT_EQ(maxSlider->minimum(), 0);
    EXPECT_FALSE(mgr->updating);
}

TEST_F(RangeMgrTest, LettersChangeNothing)
{
    QSignalSpy spy(mgr, &QRangeMgr::rangeChanged);
    minEdit->setText(QStringLiteral("abc"));
    // An exponent without digits is what the field holds halfway through typing 1e5, and it must
    // not move the range.
    maxEdit->setText(QStringLiteral("1e"));
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(mgr->minValue, 0);
    EXPECT_EQ(mgr->maxValue, 1);
}

TEST_F(RangeMgrTest, TypedMinimumAboveMaximumIsCorrected)
{
    mgr->setLimits(0, 10);
    // Set before the spy exists, so that only the typed edit is counted below.
    mgr->setMinMax(1, 3, false);
    QSignalSpy spy(mgr, &QRangeMgr::rangeChanged);
    minEdit->setText(QStringLiteral("5"));
    ASSERT_EQ(spy.count(), 1);
    // The typed 5 is above the maximum 3, so the range sent out starts at 3 and ends one higher,
    // at 4. The manager itself keeps the 5, and the slider stands at 5 / 0.01 = 500.
    EXPECT_EQ(pair(spy.last()), (QPair<double, double>(3, 4)));
    EXPECT_EQ(frameRange(), (QPair<double, double>(3, 4)));
    EXPECT_EQ(mgr->minValue, 5);
    EXPECT_EQ(minSlider->value(), 500);
    EXPECT_EQ(frame.colorBar.maximum, 4);
}

TEST_F(RangeMgrTest, SliderWritesTheEdit)
{
    mgr->setLimits(0, 100);
    QSignalSpy spy(mgr, &QRangeMgr::rangeChanged);
    maxSlider->setValue(250);
    // Position 250 of 1000 over limits 0 to 100 is 250 * 0.1 = 25.
    EXPECT_EQ(maxEdit->text(), QStringLiteral("25"));
    EXPECT_EQ(mgr->maxValue, 25);
    ASSERT_EQ(spy.count(), 1) << "the edit written by the slider is not fed back";
    EXPECT_EQ(pair(spy.last()), (QPair<double, double>(0, 25)));
    EXPECT_EQ(frameRange(), (QPair<double, double>(0, 25)));
}

TEST_F(RangeMgrTest, SlidersClampOutsideTheLimits)
{
    mgr->setLimits(0, 100);
    // Unclamped, -50 would be position -500, and 1e300 would be far beyond what an int holds; the
    // sliders stop at their ends, 0 and 1000.
    mgr->setMinMax(-50, 1e300, false);
    EXPECT_EQ(minSlider->value(), 0);
    EXPECT_EQ(maxSlider->value(), 1000);
    // Equal limits make the step zero, so no position can be computed by division and both sliders
    // go to 0.
    mgr->setLimits(5, 5);
    mgr->setMinMax(1, 7, false);
    EXPECT_EQ(minSlider->value(), 0) << "zero step";
    EXPECT_EQ(maxSlider->value(), 0);
    mgr->setLimits(0, 100);
    // NaN fails every ordered comparison, so a plain clamp could let it through to the conversion
    // to int; the slider must show 0.
    mgr->setMinMax(std::numeric_limits<double>::quiet_NaN(), 20, false);
    EXPECT_EQ(minSlider->value(), 0);
}

TEST_F(RangeMgrTest, ExactSetMinMaxReportsTwice)
{
    QSignalSpy spy(mgr, &QRangeMgr::rangeChanged);
    mgr->setMinMax(2, 2, true);
    ASSERT_EQ(spy.count(), 2);
    // The first report comes with the equal ends spread to 2 and 3, the second with the exact
    // pair. The frame must end on the exact one.
    EXPECT_EQ(pair(spy.at(0)), (QPair<double, double>(2, 3)));
    EXPECT_EQ(pair(spy.at(1)), (QPair<double, double>(2, 2)));
    EXPECT_EQ(frameRange(), (QPair<double, double>(2, 2)));
    EXPECT_EQ(minEdit->text(), QStringLiteral("2"));
    EXPECT_EQ(maxEdit->text(), QStringLiteral("2"));
    EXPECT_FALSE(mgr->updating);

    // Emissions add up in the spy, so it is emptied before the range coming from the frame is
    // checked to be reported just once.
    spy.clear();
    mgr->onMpxFrameRangeChanged(1, 9);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(pair(spy.last()), (QPair<double, double>(1, 9)));
}

TEST_F(RangeMgrTest, EditBeingTypedInIsLeftAlone)
{
    window.show();
    // An edit gets the keyboard focus only in an active window, and the case depends on that
    // focus.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    minEdit->setFocus();
    QCoreApplication::processEvents();
    ASSERT_TRUE(minEdit->hasFocus());
    minEdit->setText(QStringLiteral("0.5"));
    mgr->setLimits(0, 10);
    mgr->setMinMax(3, 7, false);
    // The focused edit keeps its text while the other edit and both sliders follow: with limits 0
    // to 10 a step is 0.01, so 3 and 7 become positions 300 and 700.
    EXPECT_EQ(minEdit->text(), QStringLiteral("0.5"));
    EXPECT_EQ(maxEdit->text(), QStringLiteral("7"));
    EXPECT_EQ(minSlider->value(), 300);
    EXPECT_EQ(maxSlider->value(), 700);
}

// Uses no fixture because sliders and frame are passed as null here; the edits alone must still
// drive the signal.
TEST(RangeMgrAlone, WithoutSlidersAndFrame)
{
    QLineEdit minEdit, maxEdit;
    QRangeMgr mgr(nullptr, &minEdit, &maxEdit, nullptr, nullptr, nullptr);
    QSignalSpy spy(&mgr, &QRangeMgr::rangeChanged);
    maxEdit.setText(QStringLiteral("12.5"));
    minEdit.setText(QStringLiteral("-3"));
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.last()[0].toDouble(), -3);
    EXPECT_EQ(spy.last()[1].toDouble(), 12.5);
    mgr.setMinMax(0.123456789, 4, false);
    // The edit shows eight significant digits, so the ninth is rounded away.
    EXPECT_EQ(minEdit.text(), QStringLiteral("0.12345679"));
}

} // namespace
