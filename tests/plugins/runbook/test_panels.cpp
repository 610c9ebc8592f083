// The dark look: palette, edge panels and their handles, the foldable container, the tab widget,
// the toggle button badges and the status bar that keeps one widget open.
#include "apanels.h"
#include "guitest.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPixmap>
#include <QTabBar>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// A widget that can say it was closed, as the status bar's tool windows do.
class Closable : public QWidget
{
    Q_OBJECT
public:
    // Hides QWidget::close() and only emits the signal; the widget stays visible. Whoever listens
    // has to hide it, which is what the status bar test relies on.
    void close() { emit closed(); }
signals:
    void closed();
};

void send(QWidget* w, QEvent::Type type, QPoint pos, Qt::MouseButton button = Qt::LeftButton)
{
    // Moves carry no held button here, so each one is hovering and never a drag.
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease || type == QEvent::MouseMove
                                      ? Qt::MouseButtons()
                                      : Qt::MouseButtons(button);
    QMouseEvent e(type, QPointF(pos), QPointF(w->mapToGlobal(pos)),
                  type == QEvent::MouseMove ? Qt::NoButton : button, held, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

// The move comes first, as with a real pointer, so the widget knows what is hovered when the press
// arrives. The events go straight to w, even where a child covers the position.
void clickAt(QWidget* w, QPoint pos, Qt::MouseButton button = Qt::LeftButton)
{
    send(w, QEvent::MouseMove, pos);
    send(w, QEvent::MouseButtonPress, pos, button);
    send(w, QEvent::MouseButtonRelease, pos, button);
}

} // namespace

TEST(DarkPalette, EveryRoleInEveryGroup)
{
    guitest::app();
    const QPalette p = QDarkStyle::palette();
    // The default palette is the reference for the roles that the dark look does not set.
    const QPalette plain;
    struct Role {
        QPalette::ColorRole role;
        QColor color;
    };
    const Role roles[] = {
        {QPalette::Window, QColor(49, 52, 60)},         {QPalette::WindowText, QColor(201, 203, 207)},
        {QPalette::Base, QColor(23, 21, 27)},           {QPalette::AlternateBase, QColor(49, 52, 60)},
        {QPalette::ToolTipBase, QColor(201, 203, 207)}, {QPalette::ToolTipText, QColor(201, 203, 207)},
        {QPalette::Text, QColor(201, 203, 207)},        {QPalette::Button, QColor(49, 52, 60)},
        {QPalette::ButtonText, QColor(201, 203, 207)},  {QPalette::BrightText, QColor(Qt::red)},
        {QPalette::Link, QColor(42, 130, 218)},         {QPalette::Highlight, QColor(38, 64, 88)},
        {QPalette::HighlightedText, QColor(Qt::white)},
    };
    // The disabled group is expected to have the same colours as the others, so nothing is greyed
    // out through the palette.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        for (const Role& r : roles) {
            EXPECT_EQ(p.color(group, r.role), r.color) << "group " << group << " role " << r.role;
            // A brush keeps its colour even when its style paints nothing, so comparing colours
            // alone would not be enough.
            EXPECT_EQ(p.brush(group, r.role).style(), Qt::SolidPattern);
        }
        // Roles the dark look leaves alone keep the default palette's colours.
        for (QPalette::ColorRole role : {QPalette::Light, QPalette::Dark, QPalette::Mid, QPalette::Shadow,
                                         QPalette::LinkVisited, QPalette::PlaceholderText})
            EXPECT_EQ(p.color(group, role), plain.color(group, role)) << "group " << group << " role " << role;
    }
}

TEST(DarkSidePanel, OnlyTheHandleTogglesAndTheMinimumWidthComesBack)
{
    guitest::app();
    QWidget host;
    auto* panel = new ASidePanel(&host);
    panel->setMinimumWidth(150);
    panel->setGeometry(0, 0, 200, 201);
    host.resize(200, 201);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host, 5000));
    panel->grab();
    // Odd height: the handle centre is h / 2 by integer division.
    EXPECT_EQ(panel->handleRect, QRect(0, 80, 10, 40));

    struct Click {
        QPoint at;
        Qt::MouseButton button;
        bool expandedAfter;
    };
    // The rows build on each other: the fifth click folds the panel and the sixth has to open it
    // again. Their order cannot be changed without changing the expected states.
    const Click clicks[] = {
        {QPoint(5, 30), Qt::LeftButton, true},    // strip, above the handle
        {QPoint(5, 150), Qt::LeftButton, true},   // strip, below the handle
        {QPoint(50, 100), Qt::LeftButton, true},  // the scroll area
        {QPoint(5, 79), Qt::LeftButton, true},    // one pixel above the handle
        {QPoint(5, 100), Qt::LeftButton, false},  // the handle
        {QPoint(2, 119), Qt::RightButton, true},  // its last row, with the right button
    };
    for (const Click& c : clicks) {
        clickAt(panel, c.at, c.button);
        EXPECT_EQ(panel->expanded, c.expandedAfter) << c.at.x() << "," << c.at.y();
        EXPECT_EQ(panel->scrollArea->isVisible(), c.expandedAfter) << c.at.x() << "," << c.at.y();
    }

    clickAt(panel, QPoint(5, 100));
    ASSERT_FALSE(panel->expanded);
    // Collapsed, the panel lets go of its minimum width and needs only its strip.
    EXPECT_EQ(panel->minimumWidth(), 0);
    // A minimum width left at 150 would keep the folded panel wide. The panel has to remember the
    // value, because unfolding brings it back.
    EXPECT_EQ(panel->minimumSizeHint().width(), 10);
    clickAt(panel, QPoint(5, 100));
    EXPECT_TRUE(panel->expanded);
    EXPECT_EQ(panel->minimumWidth(), 150);

    panel->toggle(false);
    EXPECT_EQ(panel->minimumWidth(), 0);
    EXPECT_TRUE(panel->scrollArea->isHidden());
    panel->toggle(true);
    EXPECT_EQ(panel->minimumWidth(), 150);
    EXPECT_FALSE(panel->scrollArea->isHidden());
}

TEST(DarkSidePanel, HoveringDarkensTheHandleAndLeavingClearsIt)
{
    guitest::app();
    ASidePanel panel;
    // At a height of 100 the handle covers the rows 30 ... 69, so the pixel (3, 40) read below
    // lies inside it.
    panel.resize(100, 100);
    panel.setPalette(QDarkStyle::palette());
    QImage idle = panel.grab().toImage();
    const QColor base = panel.palette().color(QPalette::Window);
    EXPECT_EQ(idle.pixel(3, 40), base.darker(160).rgb());
    send(&panel, QEvent::MouseMove, QPoint(3, 40));
    EXPECT_TRUE(panel.hovered);
    QImage hot = panel.grab().toImage();
    // darker(160) divides the brightness by 1.6 and darker(200) by 2, so the hovered handle is the
    // darker one.
    EXPECT_EQ(hot.pixel(3, 40), base.darker(200).rgb());
    // After leaving there is no further move that could clear the hover state, so the leave event
    // has to do it.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&panel, &leave);
    EXPECT_FALSE(panel.hovered);
}

TEST(DarkSidePanel, PanelsStackAboveTheStretchCaptionedByTheirTitles)
{
    guitest::app();
    ASidePanel panel;
    // Created without a parent. addPanel wraps each widget in a collapsible panel that becomes its
    // parent and so deletes it.
    auto* a = new QWidget;
    a->setWindowTitle("First");
    auto* b = new QWidget;
    b->setWindowTitle("Second");
    panel.addPanel(a);
    panel.addPanel(b);
    auto* column = panel.scrollArea->widget()->layout();
    // Two panels and the stretch. The stretch has to stay last, so a new panel is inserted before
    // it and not appended.
    ASSERT_EQ(column->count(), 3);
    auto* first = dynamic_cast<QCollapsiblePanel*>(column->itemAt(0)->widget());
    auto* second = dynamic_cast<QCollapsiblePanel*>(column->itemAt(1)->widget());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->widget, a);
    EXPECT_EQ(second->widget, b);
    EXPECT_EQ(a->parentWidget(), first);
    EXPECT_NE(column->itemAt(2)->spacerItem(), nullptr);
}

TEST(DarkBottomPanel, OnlyTheHandleToggles)
{
    guitest::app();
    QWidget host;
    auto* panel = new ABottomPanel(&host);
    auto* child = new QWidget(panel);
    panel->setGeometry(0, 0, 101, 60);
    host.resize(101, 60);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host, 5000));
    // The margin keeps the child out of the top 10 rows, where the handle is drawn and clicked.
    EXPECT_EQ(panel->contentsMargins().top(), 10);
    panel->grab();
    // The same integer division as in the side panel, this time along the width: 101 / 2 - 20 =
    // 30, so the handle ends at column 69.
    EXPECT_EQ(panel->handleRect, QRect(30, 0, 40, 10));
    clickAt(panel, QPoint(10, 5));
    EXPECT_TRUE(panel->expanded);
    clickAt(panel, QPoint(50, 30));
    EXPECT_TRUE(panel->expanded);
    // The last pixel of the handle in both directions, and the right button counts as well.
    clickAt(panel, QPoint(69, 9), Qt::RightButton);
    EXPECT_FALSE(panel->expanded);
    EXPECT_TRUE(child->isHidden());
    panel->toggle(true);
    EXPECT_FALSE(child->isHidden());
}

TEST(DarkCollapsiblePanel, ReleasesInTheCaptionFoldTheInnerWidget)
{
    guitest::app();
    QCollapsiblePanel empty;
    empty.resize(120, 60);
    send(&empty, QEvent::MouseButtonRelease, QPoint(10, 10));
    // With no inner widget there is nothing to fold, so a release in the caption must not change
    // the state.
    EXPECT_FALSE(empty.collapsed);
    empty.grab(); // an empty caption paints without an inner widget

    QWidget host;
    auto* panel = new QCollapsiblePanel(&host);
    auto* inner = new QWidget;
    inner->setMinimumHeight(40);
    panel->setWidget(inner);
    panel->setGeometry(0, 0, 120, 80);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host, 5000));
    EXPECT_EQ(inner->parentWidget(), panel);
    EXPECT_EQ(panel->layout->contentsMargins(), QMargins(0, 23, 1, 1));

    // Row 25 is the last one that folds, although the inner widget's margin is 23. Only releases
    // are sent: the panel reacts without having seen a press.
    send(panel, QEvent::MouseButtonRelease, QPoint(10, 26));
    EXPECT_FALSE(panel->collapsed);
    send(panel, QEvent::MouseButtonRelease, QPoint(10, 25), Qt::RightButton);
    EXPECT_TRUE(panel->collapsed);
    EXPECT_TRUE(inner->isHidden());
    send(panel, QEvent::MouseButtonRelease, QPoint(10, 3));
    EXPECT_FALSE(panel->collapsed);
    EXPECT_FALSE(inner->isHidden());
    panel->collapsePanel(true);
    EXPECT_TRUE(inner->isHidden());
}

TEST(DarkTabWidget, CarriesItsStyleSheetsAndClosePictures)
{
    guitest::app();
    ATabWidget tabs;
    // Style sheet selectors match the class name in the meta object, so that name is part of how
    // the widget looks.
    EXPECT_STREQ(tabs.metaObject()->className(), "ATabWidget");
    EXPECT_EQ(tabs.styleSheet(), ATabWidget::tabWidgetStyleSheet());
    EXPECT_EQ(tabs.tabBar()->styleSheet(), ATabWidget::tabBarStyleSheet());
    EXPECT_TRUE(tabs.tabBar()->styleSheet().startsWith(".QTabBar { qproperty-drawBase: 0;"));
    // A resource that is not built into the program gives a null pixmap without any error, and the
    // style would merely lack its picture.
    for (const char* name : {":/atabwidgets/resources/closetab.png", ":/atabwidgets/resources/closetabh.png",
                             ":/atabwidgets/resources/closetabp.png", ":/atabwidgets/resources/up.png",
                             ":/atabwidgets/resources/down.png", ":/qfancytogglebutton/panel_button.png",
                             ":/qfancytogglebutton/panel_button_checked.png"})
        EXPECT_FALSE(QPixmap(QString::fromLatin1(name)).isNull()) << name;
    tabs.addTab(new QWidget, "One");
    tabs.resize(200, 100);
    const QImage shot = tabs.grab().toImage();
    const int t = tabs.tabBar()->height();
    // Four rows below the tab bar is the content area. The pixel comes from a real paint, so it
    // shows a result and not just a stored style text.
    EXPECT_EQ(shot.pixel(100, t + 4), qRgb(18, 18, 18));
}

TEST(DarkToggleButton, BadgesZeroAndSeven)
{
    guitest::app();
    QWidget host;
    auto* button = new AToggleButton(3, "Messages", &host);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host, 5000));
    // The size before any badge number is set. Later sizes are compared with it, which keeps the
    // test independent of the font.
    const QSize plain = button->sizeHint();
    EXPECT_EQ(button->numberText, "3");
    EXPECT_TRUE(button->isCheckable());
    EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);

    button->setIconBadgeNumber(7);
    EXPECT_EQ(button->getIconBadgeNumber(), 7);
    EXPECT_EQ(button->badgeLabel->text(), "7");
    // A single digit is narrower than it is high, so the badge has to be widened to at least its
    // height.
    EXPECT_GE(button->badgeLabel->width(), button->badgeLabel->height());
    EXPECT_EQ(button->sizeHint().width(), plain.width() + button->badgeLabel->width());
    button->resize(button->sizeHint());
    EXPECT_TRUE(button->badgeLabel->isVisible());
    // The badge sits 3 pixels from the right edge and is placed for the new size when the button
    // is resized.
    EXPECT_EQ(button->badgeLabel->x(), button->width() - button->badgeLabel->width() - 3);

    button->setChecked(true);
    EXPECT_TRUE(button->badgeLabel->styleSheet().startsWith("background-color: #e1e1e1;"));
    button->setChecked(false);
    EXPECT_TRUE(button->badgeLabel->styleSheet().startsWith("background-color: #818181;"));

    button->setIconBadgeNumber(0);
    EXPECT_EQ(button->getIconBadgeNumber(), 0);
    EXPECT_TRUE(button->badgeLabel->text().isEmpty());
    EXPECT_TRUE(button->badgeLabel->isHidden());
    // A number of 0 hides the badge and also gives its width back.
    EXPECT_EQ(button->sizeHint(), plain);
}

TEST(DarkStatusBar, OneWidgetOpenAtATime)
{
    guitest::app();
    AStatusBar bar;
    // No buttons yet: nothing to show and nothing to fail.
    bar.showWidget(nullptr, true);
    // Declared after the bar, so they are destroyed before it. Were they its children and the bar
    // went first, it would try to delete objects on the stack.
    Closable first, second;
    bar.addButton(1, "First", &first);
    bar.addButton(2, "Second", &second);
    bar.show();
    ASSERT_EQ(bar.buttons.size(), 2);
    EXPECT_EQ(bar.minimumHeight(), 25);

    bar.buttons[0]->setChecked(true);
    EXPECT_TRUE(first.isVisible());
    bar.setButtonBadgeNumber(1, 4);
    EXPECT_EQ(bar.buttons[1]->getIconBadgeNumber(), 4);
    bar.buttons[1]->setChecked(true);
    // Checking one button has to uncheck the other and hide its widget; the test does neither
    // itself.
    EXPECT_FALSE(bar.buttons[0]->isChecked());
    EXPECT_FALSE(first.isVisible());
    EXPECT_TRUE(second.isVisible());
    // Opening a widget clears its button's badge.
    EXPECT_EQ(bar.buttons[1]->getIconBadgeNumber(), 0);

    // The widget only signals that it was closed. The bar answers by unchecking the button and
    // hiding the widget.
    second.close();
    EXPECT_FALSE(bar.buttons[1]->isChecked());
    EXPECT_FALSE(second.isVisible());

    // With two buttons the valid indices are 0 and 1. These are one below, the first one past the
    // end, and one far beyond; each has to be ignored.
    for (int index : {-1, 2, 100}) {
        bar.setButtonBadgeNumber(index, 9);
        bar.openWidget(index);
    }
    EXPECT_EQ(bar.buttons[0]->getIconBadgeNumber(), 0);
    EXPECT_EQ(bar.buttons[1]->getIconBadgeNumber(), 0);
    EXPECT_FALSE(first.isVisible());
    EXPECT_FALSE(second.isVisible());

    bar.openWidget(0);
    EXPECT_TRUE(first.isVisible());
    EXPECT_FALSE(bar.buttons[0]->isChecked()); // opening leaves the check state alone
}

TEST(DarkStatusBar, AWidgetThatGoesAwayIsForgotten)
{
    guitest::app();
    AStatusBar bar;
    // Made on the heap so that it can be deleted while the bar still knows it.
    auto* gone = new Closable;
    bar.addButton(1, "Gone", gone);
    delete gone;
    // Checking and unchecking both use the stored widget, so both paths are run after it has gone.
    bar.buttons[0]->setChecked(true);
    bar.buttons[0]->setChecked(false);
    // The bar holds a guarded pointer that turns null when the widget is destroyed. A raw pointer
    // would dangle here.
    EXPECT_TRUE(bar.widgets[0].isNull());
}

#include "test_panels.moc"
