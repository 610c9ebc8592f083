// The two-handle slider: ordering and clamping of its pairs, the signals of values and
// positions, dragging one handle, both or the bar between them, and the handle tool tip.
#include "arangeslider.h"
#include "guitest.h"

#include <QHelpEvent>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionSlider>

#include <memory>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

namespace {

// Starts the application in its constructor. As the first base of Probe it is built before the
// slider, which as a widget can't be created without an application.
struct AppFirst {
    AppFirst() { guitest::app(); }
};

// A slider of known size and range that tells the tests where its handles are and how often it was
// painted.
class Probe : private AppFirst, public ARangeSlider {
public:
    Probe() : ARangeSlider(Qt::Horizontal)
    {
        resize(220, 24);
        setRange(0, 99);
    }
    // Asks the style where a handle would be at the given position, by overwriting that one field
    // of the option. The slider itself doesn't move, so drag targets can be computed ahead.
    QRect handleRect(int position) const
    {
        QStyleOptionSlider option;
        initStyleOption(&option);
        option.sliderPosition = position;
        return style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
    }
    QPoint centreOf(int position) const { return handleRect(position).center(); }
    int paints = 0;

protected:
    void paintEvent(QPaintEvent* e) override
    {
        ++paints;
        ARangeSlider::paintEvent(e);
    }
};

void press(QWidget* w, QPoint p) { QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, p); }
// Names no button as changed and the left one as held, which is how Qt describes a move in the
// middle of a drag.
void move(QWidget* w, QPoint p)
{
    QMouseEvent e(QEvent::MouseMove, QPointF(p), w->mapToGlobal(QPointF(p)), Qt::NoButton, Qt::LeftButton,
                  Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}
void release(QWidget* w, QPoint p) { QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, p); }

} // namespace

TEST(RangeSlider, SetValuesOrdersClampsAndSignalsOnlyChanges)
{
    Probe s;
    EXPECT_EQ(s.minimumValue(), 0);
    EXPECT_EQ(s.maximumValue(), 99);
    QSignalSpy values(&s, &ARangeSlider::valuesChanged);
    QSignalSpy minimum(&s, &ARangeSlider::minimumValueChanged);
    QSignalSpy maximum(&s, &ARangeSlider::maximumValueChanged);
    QSignalSpy positions(&s, &ARangeSlider::positionsChanged);
    // The pair is given in reverse and must be sorted before it is stored. Each value signal fires
    // once with the sorted numbers, while positionsChanged stays silent although the positions
    // follow.
    s.setValues(80, 20);
    EXPECT_EQ(s.minimumValue(), 20);
    EXPECT_EQ(s.maximumValue(), 80);
    EXPECT_EQ(s.minimumPosition(), 20);
    EXPECT_EQ(s.maximumPosition(), 80);
    ASSERT_EQ(values.size(), 1);
    EXPECT_EQ(values[0][0].toInt(), 20);
    EXPECT_EQ(values[0][1].toInt(), 80);
    ASSERT_EQ(minimum.size(), 1);
    EXPECT_EQ(minimum[0][0].toInt(), 20);
    ASSERT_EQ(maximum.size(), 1);
    EXPECT_EQ(maximum[0][0].toInt(), 80);
    EXPECT_EQ(positions.size(), 0);

    s.setValues(-5, 200);
    EXPECT_EQ(s.minimumValue(), 0);
    EXPECT_EQ(s.maximumValue(), 99);
    EXPECT_EQ(values.size(), 2);
    s.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&s, 5000));
    // Lets paint events still waiting from show() run first, so that the count taken next is
    // stable. The later call gives an unwanted repaint its chance to appear.
    QApplication::processEvents();
    int paints = s.paints;
    // Clamps to 0 and 99 again, so nothing changes, even though the arguments themselves lie
    // outside the range.
    s.setValues(-5, 200);
    QApplication::processEvents();
    EXPECT_EQ(values.size(), 2);
    EXPECT_EQ(s.paints, paints) << "an unchanged pair schedules no repaint";

    s.setValues(20, 60);
    // An end moved past its partner takes the partner along: from 20 and 60, a maximum of 5 gives
    // 5 and 5. Sorting the pair would have given 5 and 20.
    s.setMaximumValue(5);
    EXPECT_EQ(s.minimumValue(), 5);
    EXPECT_EQ(s.maximumValue(), 5);
    s.setMinimumValue(50);
    EXPECT_EQ(s.minimumValue(), 50);
    EXPECT_EQ(s.maximumValue(), 50);
}

// A new range pulls both values inside it. When its ends are equal there is nowhere to drag to, so
// a press on the handle must not start a drag.
TEST(RangeSlider, RangeChangeReclampsAndEqualEndsIgnorePresses)
{
    Probe s;
    s.setRange(10, 50);
    EXPECT_EQ(s.minimumValue(), 10);
    EXPECT_EQ(s.maximumValue(), 50);
    s.setRange(30, 30);
    EXPECT_EQ(s.minimumValue(), 30);
    EXPECT_EQ(s.maximumValue(), 30);
    s.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&s, 5000));
    press(&s, s.centreOf(30));
    EXPECT_FALSE(s.isSliderDown());
    EXPECT_FALSE(s.isMinimumSliderDown());
    EXPECT_FALSE(s.isMaximumSliderDown());
}

// The position follows the pointer in both modes. Without tracking the value stays at 60 and
// valuesChanged stays silent while the button is held.
TEST(RangeSlider, DraggingTheMaximumHandleWithAndWithoutTracking)
{
    for (bool tracking : {true, false}) {
        SCOPED_TRACE(tracking ? "tracking" : "no tracking");
        Probe s;
        s.setTracking(tracking);
        s.setValues(20, 60);
        s.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&s, 5000));
        // The spies are created after setValues and show, so that signals from the setup aren't
        // counted.
        QSignalSpy maxPos(&s, &ARangeSlider::maximumPositionChanged);
        QSignalSpy positions(&s, &ARangeSlider::positionsChanged);
        QSignalSpy values(&s, &ARangeSlider::valuesChanged);
        QPoint from = s.centreOf(60);
        press(&s, from);
        EXPECT_TRUE(s.isMaximumSliderDown());
        EXPECT_FALSE(s.isMinimumSliderDown());
        QPoint to = s.centreOf(80);
        move(&s, to);
        EXPECT_EQ(s.maximumPosition(), 80);
        EXPECT_GE(maxPos.size(), 1);
        EXPECT_GE(positions.size(), 1);
        if (tracking) {
            EXPECT_EQ(s.maximumValue(), 80);
            EXPECT_GE(values.size(), 1);
        } else {
            EXPECT_EQ(s.maximumValue(), 60);
            EXPECT_EQ(values.size(), 0);
        }
        release(&s, to);
        EXPECT_FALSE(s.isSliderDown());
        EXPECT_FALSE(s.isMaximumSliderDown());
    }
}

TEST(RangeSlider, SymmetricMovesBarDragAndSpringBack)
{
    {
        Probe s;
        s.setSymmetricMoves(true);
        s.setValues(40, 60);
        s.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&s, 5000));
        press(&s, s.centreOf(40));
        ASSERT_TRUE(s.isMinimumSliderDown());
        move(&s, s.centreOf(35));
        // The other handle mirrors the move about the middle: 40 goes down by 5 to 35, so 60 goes
        // up by 5 to 65.
        EXPECT_EQ(s.minimumValue(), 35);
        EXPECT_EQ(s.maximumValue(), 65);
        release(&s, s.centreOf(35));
    }
    {
        Probe s;
        s.setValues(10, 21);
        s.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&s, 5000));
        // The middle of the bar, between the two handles.
        QPoint grab((s.handleRect(10).right() + s.handleRect(21).left()) / 2, s.centreOf(15).y());
        press(&s, grab);
        // A press on the bar marks both handles as down, and that is how a drag of the whole pair
        // is told from a drag of one handle.
        ASSERT_TRUE(s.isMinimumSliderDown() && s.isMaximumSliderDown());
        QPoint to = grab + (s.centreOf(55) - s.centreOf(15));
        move(&s, to);
        EXPECT_EQ(s.maximumValue() - s.minimumValue(), 10);
        EXPECT_GT(s.minimumValue(), 40);
        release(&s, to);
    }
    {
        Probe s;
        // A style with a drag limit (the default one has none).
        QStyle* windows = QStyleFactory::create("Windows");
        ASSERT_TRUE(windows);
        // setStyle doesn't take ownership, so the slider is made the parent and deletes the style
        // with itself.
        windows->setParent(&s);
        s.setStyle(windows);
        s.setValues(20, 60);
        s.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&s, 5000));
        int m = s.style()->pixelMetric(QStyle::PM_MaximumDragDistance, nullptr, &s);
        press(&s, s.centreOf(60));
        move(&s, s.centreOf(80));
        // This move inside the limit matters: the value is now 80, so a return to 60 below shows
        // that the value from the press is restored and not just the last one kept.
        EXPECT_EQ(s.maximumValue(), 80);
        // A negative distance would mean that the style has no drag limit, and the next move
        // couldn't spring back.
        ASSERT_GE(m, 0);
        {
            move(&s, QPoint(s.centreOf(90).x(), s.height() + m + 50));
            EXPECT_EQ(s.maximumValue(), 60) << "a drag far outside springs back";
        }
        release(&s, s.centreOf(60));
    }
}

TEST(RangeSlider, OverlappingHandlesAndToolTip)
{
    Probe s;
    s.setValues(42, 42);
    s.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&s, 5000));
    // Both handles share this rectangle, so the side that is pressed decides: the left part takes
    // the minimum handle and the right part the maximum.
    QRect r = s.handleRect(42);
    press(&s, QPoint(r.left() + 1, r.center().y()));
    EXPECT_TRUE(s.isMinimumSliderDown());
    EXPECT_FALSE(s.isMaximumSliderDown());
    release(&s, QPoint(r.left() + 1, r.center().y()));
    press(&s, QPoint(r.right() - 1, r.center().y()));
    EXPECT_TRUE(s.isMaximumSliderDown());
    EXPECT_FALSE(s.isMinimumSliderDown());
    release(&s, QPoint(r.right() - 1, r.center().y()));

    // The %1 is replaced by the value of the handle under the pointer.
    s.setHandleToolTip("%1");
    QHelpEvent help(QEvent::ToolTip, r.center(), s.mapToGlobal(r.center()));
    EXPECT_TRUE(QApplication::sendEvent(&s, &help));
    EXPECT_EQ(QToolTip::text(), QString("42"));
    QToolTip::hideText();
    QHelpEvent elsewhere(QEvent::ToolTip, QPoint(s.width() - 2, 2), s.mapToGlobal(QPoint(s.width() - 2, 2)));
    // Sends both handles to the left end, so the point near the right edge is over neither of them
    // and the tip must not show the value 5.
    s.setValues(0, 5);
    QApplication::sendEvent(&s, &elsewhere);
    EXPECT_NE(QToolTip::text(), QString("5"));
}
