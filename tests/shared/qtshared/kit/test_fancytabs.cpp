// The side tab bar and tab widget: clicks and their signals, disabled tabs, indexes past
// the last tab, geometry and the closing tab widget.
#include "qfancytabwidget.h"

#include <QCloseEvent>
#include <QLabel>
#include <QSignalSpy>
#include <QStackedLayout>
#include <QTest>

#include <gtest/gtest.h>

namespace {

QIcon testIcon()
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::red);
    return QIcon(pixmap);
}

// Every test starts with three enabled tabs in a shown window and with no tab current, so the
// index is -1 until a test chooses one.
class FancyTabsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (int i = 0; i < 3; ++i) {
            pages[i] = new QLabel(QStringLiteral("page %1").arg(i));
            tabs.addTab(pages[i], testIcon(), QStringLiteral("Tab %1").arg(i));
        }
        tabs.resize(400, 400);
        tabs.show();
        // The bar has its final geometry only once the window is up, and centreOf depends on that.
        // A failure here makes gtest skip the test body.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&tabs));
    }

    // The point is in the bar's own coordinates, which is what the QTest mouse functions expect
    // when the bar is their target.
    QPoint centreOf(int index) const { return tabs.tabBar->tabRect(index).center(); }

    QFancyTabWidget tabs;
    QLabel* pages[3] = {};
};

// A press alone must select the tab, so no release is sent. The index changes inside the press,
// while the signals follow once the event loop runs.
TEST_F(FancyTabsTest, ClickSelectsAfterThePressHandler)
{
    EXPECT_EQ(tabs.currentIndex(), -1);
    QSignalSpy barChanged(tabs.tabBar, &QFancyTabBar::currentChanged);
    QSignalSpy aboutToShow(&tabs, &QFancyTabWidget::currentAboutToShow);
    QSignalSpy changed(&tabs, &QFancyTabWidget::currentChanged);
    QTest::mousePress(tabs.tabBar, Qt::LeftButton, {}, centreOf(1));
    // Selected at once, announced from the event loop.
    EXPECT_EQ(tabs.currentIndex(), 1);
    // Still zero because no events have been processed since the press.
    EXPECT_EQ(barChanged.count(), 0);
    QTRY_COMPARE(barChanged.count(), 1);
    EXPECT_EQ(barChanged[0][0].toInt(), 1);
    EXPECT_EQ(aboutToShow.count(), 1);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].toInt(), 1);
    EXPECT_EQ(tabs.modesStack->currentWidget(), pages[1]);
    // Gives a second, wrongly queued signal the time to arrive before the count is checked again.
    QTest::qWait(10);
    EXPECT_EQ(barChanged.count(), 1) << "one click, one signal";
}

// Unlike a click, a call from code emits before it returns, so the count is checked without
// running the event loop.
TEST_F(FancyTabsTest, SetCurrentIndexEmitsAtOnceAndIgnoresBadIndexes)
{
    QSignalSpy changed(&tabs, &QFancyTabWidget::currentChanged);
    tabs.setCurrentIndex(2);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(tabs.modesStack->currentWidget(), pages[2]);
    // With three tabs the valid indexes are 0 to 2, so 3 is the first one past the end. The widget
    // and its bar are tried separately, since each has its own setter.
    for (int bad : {-1, 3, 100}) {
        tabs.setCurrentIndex(bad);
        tabs.tabBar->setCurrentIndex(bad);
    }
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(tabs.currentIndex(), 2);
}

TEST_F(FancyTabsTest, DisabledTabsCannotBeChosen)
{
    tabs.setTabEnabled(0, false);
    EXPECT_FALSE(tabs.isTabEnabled(0));
    EXPECT_TRUE(tabs.isTabEnabled(1));
    // An index without a tab counts as disabled.
    EXPECT_FALSE(tabs.isTabEnabled(-1));
    EXPECT_FALSE(tabs.isTabEnabled(3));
    tabs.setTabEnabled(7, false); // ignored
    QSignalSpy changed(&tabs, &QFancyTabWidget::currentChanged);
    QTest::mouseClick(tabs.tabBar, Qt::LeftButton, {}, centreOf(0));
    tabs.setCurrentIndex(0);
    // A click is announced from the event loop, so checking the count at once would miss a signal
    // that is merely late.
    QTest::qWait(10);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(tabs.currentIndex(), -1);
}

// Removing the current tab does not move the selection: the index stays 2 although only tabs 0 and
// 1 are left. Code that uses currentIndex must therefore expect a number past the last tab.
TEST_F(FancyTabsTest, RemoveKeepsTheCurrentNumberAndThePage)
{
    tabs.setCurrentIndex(2);
    // A QPointer turns null when its object is deleted, which is how the test can tell that the
    // page survived.
    QPointer<QLabel> page = pages[2];
    tabs.removeTab(2);
    EXPECT_EQ(tabs.currentIndex(), 2);
    EXPECT_EQ(tabs.tabBar->count(), 2);
    EXPECT_EQ(tabs.modesStack->count(), 2);
    ASSERT_FALSE(page.isNull()) << "the page is not deleted";
    EXPECT_EQ(tabs.widgetIndex(page), -1);
    // Past the last tab: nothing happens.
    tabs.removeTab(5);
    tabs.removeTab(-1);
    tabs.setTabText(9, "x");
    tabs.setTabToolTip(9, "x");
    EXPECT_EQ(tabs.widget(9), nullptr);
    EXPECT_EQ(tabs.tabBar->count(), 2);
    // Painting with the current index past the end draws the other tabs.
    tabs.tabBar->repaint();
    // removeTab left the page alive, so the test deletes it itself.
    delete page;
}

TEST_F(FancyTabsTest, TextToolTipPagesAndCorner)
{
    tabs.setTabText(1, "Renamed");
    EXPECT_EQ(tabs.tabBar->tabText(1), "Renamed");
    tabs.setTabToolTip(1, "tip");
    EXPECT_EQ(tabs.tabBar->tabToolTip(1), "tip");
    EXPECT_EQ(tabs.widget(1), pages[1]);
    EXPECT_EQ(tabs.widgetIndex(pages[2]), 2);

    auto* page = new QLabel("inserted");
    tabs.insertTab(0, page, testIcon(), "First");
    EXPECT_EQ(tabs.widget(0), page);
    EXPECT_EQ(tabs.tabBar->tabText(0), "First");

    // The corner area is never empty: its stretch is counted too, so two added widgets make three.
    EXPECT_EQ(tabs.cornerWidgetCount(), 1) << "the stretch";
    tabs.addCornerWidget(new QLabel("corner"));
    tabs.insertCornerWidget(1, new QLabel("corner 0"));
    EXPECT_EQ(tabs.cornerWidgetCount(), 3);

    EXPECT_TRUE(tabs.isSelectionWidgetVisible());
    tabs.setSelectionWidgetVisible(false);
    EXPECT_FALSE(tabs.isSelectionWidgetVisible());
    tabs.repaint();
}

TEST_F(FancyTabsTest, TabSizesAndTheirDivision)
{
    QFancyTabBar& bar = *tabs.tabBar;
    const QSize full = bar.tabSizeHint(false);
    const QSize small = bar.tabSizeHint(true);
    EXPECT_GE(full.width(), 70);
    // The small form of a tab is exactly 32 pixels lower than the full one.
    EXPECT_EQ(full.height() - small.height(), 32);
    EXPECT_EQ(bar.sizeHint(), QSize(full.width(), 3 * full.height()));
    EXPECT_EQ(bar.minimumSizeHint(), QSize(small.width(), 3 * small.height()));
    // Too little height: the height is shared out equally, the rest stays below.
    bar.setMinimumHeight(0);
    tabs.setMinimumHeight(0);
    // One pixel too few for three full tabs. If a full tab were 60 high, the bar would get 179,
    // each tab 179 / 3 = 59, and the tabs would start at 0, 59 and 118, leaving 2 pixels unused at
    // the bottom.
    bar.resize(bar.width(), 3 * full.height() - 1);
    const int h = bar.height() / 3;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(bar.tabRect(i), QRect(0, i * h, full.width(), h)) << i;
}

TEST_F(FancyTabsTest, Colours)
{
    EXPECT_EQ(tabs.baseColor(false), QColor(42, 42, 42));
    EXPECT_EQ(tabs.baseColor(true), QColor(42, 42, 42).lighter(230));
    EXPECT_EQ(tabs.borderColor(false).value(), 21);
    EXPECT_EQ(tabs.shadowColor(false).value(), 29);
    EXPECT_EQ(tabs.highlightColor(false).value(), 48);
    // The brush goes into the Mid role of both the bar and the corner area. One is checked in the
    // Active group and the other in the Disabled group, so that a brush set for a single group
    // would be noticed.
    tabs.setBackgroundBrush(Qt::blue);
    EXPECT_EQ(tabs.tabBar->palette().brush(QPalette::Active, QPalette::Mid).color(), QColor(Qt::blue));
    EXPECT_EQ(tabs.cornerWidgetArea->palette().brush(QPalette::Disabled, QPalette::Mid).color(),
              QColor(Qt::blue));
}

TEST(CloseTabWidget, AnnouncesItsClosing)
{
    QCloseTabWidget widget;
    widget.show();
    QSignalSpy closing(&widget, &QCloseTabWidget::sigOnClose);
    // close() returns true only if the widget accepted the event, so announcing the closing must
    // not stop it.
    EXPECT_TRUE(widget.close());
    EXPECT_EQ(closing.count(), 1);
    EXPECT_FALSE(widget.isVisible());
}

} // namespace
