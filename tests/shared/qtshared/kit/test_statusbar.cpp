// The panel status bar with its toggle buttons and badges, the tool window it opens and
// closes, and the progress bar.
#include "qfancystatusbar.h"
#include "qfancytoolwindow.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

// Puts a status bar with three buttons and two tool windows into one window that is really shown,
// because isVisible() is true only when the parent is visible too. The tests click buttons by
// their position in bar.buttons, while addButton() receives separate ids: id 1 sits at index 0.
class StatusBarTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto* layout = new QVBoxLayout(&window);
        for (int i = 0; i < 2; ++i) {
            // The last argument false keeps the tool window hidden when the parent window is shown
            // later; the first check of the next test relies on that. The layout gives the tool
            // window to the parent window, which deletes it.
            tools[i] = new QFancyToolWindow(QStringLiteral("Tool %1").arg(i), new QLabel("content"), false);
            layout->addWidget(tools[i]);
        }
        layout->addWidget(&bar);
        bar.addButton(1, "Messages", tools[0]);
        bar.addButton(2, "Log", tools[1]);
        bar.addButton(3, "Nothing", nullptr);
        window.resize(500, 300);
        window.show();
        // A fatal failure in SetUp() skips the test body, so no click is sent to a window that
        // never appeared.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    // The window must be declared before the bar: members are destroyed in reverse order, so the
    // bar leaves its parent first. In the other order the window would delete a child that is
    // itself a member.
    QWidget window;
    QFancyStatusBar bar{&window};
    QFancyToolWindow* tools[2] = {};
};

// Clicking button 0 and then button 1 moves the open state from one tool to the other; a second
// click on the checked button 1 leaves none open.
TEST_F(StatusBarTest, AtMostOneToolWidgetIsOpen)
{
    EXPECT_FALSE(tools[0]->isVisible());
    QTest::mouseClick(bar.buttons[0], Qt::LeftButton);
    EXPECT_TRUE(bar.buttons[0]->isChecked());
    EXPECT_TRUE(tools[0]->isVisible());
    QTest::mouseClick(bar.buttons[1], Qt::LeftButton);
    EXPECT_FALSE(bar.buttons[0]->isChecked());
    EXPECT_FALSE(tools[0]->isVisible());
    EXPECT_TRUE(tools[1]->isVisible());
    QTest::mouseClick(bar.buttons[1], Qt::LeftButton);
    EXPECT_FALSE(tools[1]->isVisible());
    // A button without a widget toggles harmlessly and still closes the others.
    QTest::mouseClick(bar.buttons[0], Qt::LeftButton);
    QTest::mouseClick(bar.buttons[2], Qt::LeftButton);
    EXPECT_FALSE(tools[0]->isVisible());
    EXPECT_TRUE(bar.buttons[2]->isChecked());
}

// The tool window only emits closed(), so the bar has to react by hiding it and unchecking its
// button.
TEST_F(StatusBarTest, ClosingTheToolWindowUnchecksItsButton)
{
    QTest::mouseClick(bar.buttons[0], Qt::LeftButton);
    QSignalSpy closed(tools[0], &QFancyToolWindow::closed);
    QTest::mouseClick(tools[0]->title->closeButton, Qt::LeftButton);
    EXPECT_EQ(closed.count(), 1);
    EXPECT_FALSE(bar.buttons[0]->isChecked());
    EXPECT_FALSE(tools[0]->isVisible());
}

// The tool window is deleted while its button is still checked, so the bar must notice the
// deletion before it next closes or opens that widget.
TEST_F(StatusBarTest, ADeletedToolWidgetLeavesItsButtonHarmless)
{
    QTest::mouseClick(bar.buttons[0], Qt::LeftButton);
    delete tools[0];
    tools[0] = nullptr;
    QTest::mouseClick(bar.buttons[1], Qt::LeftButton);
    EXPECT_FALSE(bar.buttons[0]->isChecked());
    EXPECT_TRUE(tools[1]->isVisible());
    QTest::mouseClick(bar.buttons[0], Qt::LeftButton);
    bar.openWidget(0);
    EXPECT_FALSE(tools[1]->isVisible());
}

TEST(ToolWindow, CloseButtonOnlyAnnounces)
{
    QFancyToolWindow tool("Alone", new QLabel("x"), true);
    tool.show();
    QSignalSpy closed(&tool, &QFancyToolWindow::closed);
    QTest::mouseClick(tool.title->closeButton, Qt::LeftButton);
    EXPECT_EQ(closed.count(), 1);
    EXPECT_TRUE(tool.isVisible()) << "its owner hides it";
    EXPECT_EQ(tool.title->titleLabel->text(), "Alone");
    EXPECT_EQ(tool.title->maximumHeight(), 21);

    QFancyToolWindow empty;
    EXPECT_NE(empty.contentWidget, nullptr);
    QFancyToolWindow hidden("h", nullptr, false);
    EXPECT_TRUE(hidden.isHidden());
}

TEST_F(StatusBarTest, OpenWidgetClearsTheBadgeButLeavesTheButton)
{
    bar.setButtonBadgeNumber(0, 7);
    EXPECT_EQ(bar.buttons[0]->getIconBadgeNumber(), 7);
    bar.openWidget(0);
    EXPECT_TRUE(tools[0]->isVisible());
    EXPECT_FALSE(bar.buttons[0]->isChecked());
    EXPECT_EQ(bar.buttons[0]->getIconBadgeNumber(), 0);
    // Indexes past the last button are ignored.
    bar.openWidget(3);
    // With three buttons, 3 is the first index out of range, and negative ones are ignored as
    // well. These calls pass simply by not crashing.
    bar.openWidget(-1);
    bar.setButtonBadgeNumber(5, 1);
    bar.setButtonBadgeNumber(-2, 1);
}

TEST_F(StatusBarTest, BadgesAreRoundAndWidenTheButton)
{
    QFancyToggleButton& button = *bar.buttons[1];
    const int plain = button.sizeHint().width();
    button.setIconBadgeNumber(3);
    EXPECT_EQ(button.badgeLabel->text(), "3");
    EXPECT_GE(button.badgeLabel->width(), button.badgeLabel->height());
    EXPECT_EQ(button.sizeHint().width(), plain + button.badgeLabel->width());
    // The extra 10 pixels show that the badge follows the real width, not the size hint: in a
    // button 100 wide, a badge 16 wide would start at x 81.
    button.resize(button.sizeHint() + QSize(10, 0));
    EXPECT_TRUE(button.badgeLabel->isVisible());
    EXPECT_EQ(button.badgeLabel->x(), button.width() - button.badgeLabel->width() - 3);
    button.setIconBadgeNumber(1234);
    EXPECT_GT(button.badgeLabel->width(), button.badgeLabel->height());
    button.setIconBadgeNumber(0);
    EXPECT_FALSE(button.badgeLabel->isVisible());
    EXPECT_TRUE(button.badgeLabel->text().isEmpty());
    EXPECT_EQ(button.sizeHint().width(), plain);

    // The badge changes colour with the checked state.
    button.setIconBadgeNumber(2);
    button.setChecked(true);
    EXPECT_TRUE(button.badgeLabel->styleSheet().contains("#e1e1e1"));
    button.setChecked(false);
    EXPECT_TRUE(button.badgeLabel->styleSheet().contains("#818181"));
    EXPECT_EQ(button.idText, "2");
    EXPECT_FALSE(button.focusPolicy() & Qt::TabFocus);
}

TEST(ProgressBar, RangeValueAndFill)
{
    QFancyProgressBar bar;
    EXPECT_EQ(bar.sizeHint(), QSize(100, 20));
    struct Case {
        int value;
        // Last filled column. The fill has 95 columns, 3 to 97, so value 1 leaves round(94.05) =
        // 94 empty and ends at 3, while value 0 ends at 2, before the first column.
        int xEnd;
    };
    // Width 100: the fill runs from x 3 to 97 at most; half is 97 - round(47.5).
    for (const Case& c : {Case{0, 2}, Case{50, 49}, Case{100, 97}, Case{1, 3}}) {
        bar.setValue(c.value);
        EXPECT_EQ(bar.fillEnd(100), c.xEnd) << c.value;
    }
    bar.setValue(40);
    bar.setValue(101);
    bar.setValue(-1);
    EXPECT_EQ(bar.value, 40) << "values outside the range are ignored";
    bar.setRange(50, 60);
    EXPECT_EQ(bar.value, 50) << "a value outside the new range becomes its minimum";
    bar.setRange(0, 100);
    EXPECT_EQ(bar.value, 50);
    bar.setRange(5, 5);
    EXPECT_EQ(bar.fillEnd(100), 97) << "an empty range shows as complete";

    // Painted: green inside the fill, the trough beyond it.
    bar.setRange(0, 100);
    // The value must be set after the range, since 50 would be ignored in the range 5 to 5. The
    // fill then ends at x 49, between the two columns sampled below.
    bar.setValue(50);
    bar.resize(100, 20);
    const QImage image = bar.grab().toImage();
    const QColor inside = image.pixelColor(20, 10);
    EXPECT_GT(inside.green(), inside.red());
    const QColor beyond = image.pixelColor(80, 10);
    EXPECT_LT(beyond.green(), 120);
}

} // namespace
