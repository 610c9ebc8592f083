// The wheel over a spin box, combo box or slider that the user has not clicked into scrolls
// the panel around it and leaves the control's value; once the control has the focus the
// wheel changes it as before. Scroll bars keep the wheel.
#include <QApplication>
#include <QComboBox>
#include <QDial>
#include <QDoubleSpinBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "wheelguard.h"
#include "wheelsweep.h"

using wheeltest::shownValue;
using wheeltest::wheelOver;

namespace {

// A tall panel inside a scroll area, one control of each kind among filler rows.
struct Panel {
    Panel()
    {
        installWheelGuard(qApp);
        auto* content = new QWidget;
        auto* layout = new QVBoxLayout(content);
        auto* spin = new QSpinBox;
        spin->setRange(0, 511);
        spin->setValue(30);
        auto* real = new QDoubleSpinBox;
        real->setValue(30.0);
        auto* combo = new QComboBox;
        combo->addItems({"Quorlin", "AdaptiveFF", "Median"});
        auto* slider = new QSlider(Qt::Horizontal);
        slider->setRange(0, 100);
        slider->setValue(50);
        auto* dial = new QDial;
        dial->setRange(0, 100);
        dial->setValue(50);
        controls = {spin, real, combo, slider, dial};
        for (QWidget* w : controls) {
            layout->addWidget(w);
            for (int i = 0; i < 6; ++i)
                layout->addSpacing(40);
        }
        area.setWidget(content);
        area.resize(300, 200);
        area.show();
        QApplication::setActiveWindow(&area);
        QTest::qWaitForWindowExposed(&area);
    }
    QScrollArea area;
    QList<QWidget*> controls;
};

} // namespace

TEST(WheelGuard, WheelWithoutFocusScrollsThePanelAndLeavesTheValue)
{
    Panel panel;
    QScrollBar* bar = panel.area.verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    for (QWidget* w : panel.controls) {
        SCOPED_TRACE(w->metaObject()->className());
        EXPECT_EQ(w->focusPolicy(), Qt::StrongFocus) << "a wheel must not hand it the focus";
        // The window gave its first control the focus when it was activated.
        if (QWidget* focus = QApplication::focusWidget())
            focus->clearFocus();
        bar->setValue(bar->maximum() / 2);
        const int position = bar->value();
        const QString before = shownValue(w);
        wheelOver(w, -2);
        EXPECT_EQ(shownValue(w), before);
        EXPECT_GT(bar->value(), position) << "the panel scrolls down";
        wheelOver(w, 3);
        EXPECT_EQ(shownValue(w), before);
        EXPECT_LT(bar->value(), position) << "and up again";
    }
}

TEST(WheelGuard, WheelChangesAControlThatHasTheFocus)
{
    Panel panel;
    ASSERT_TRUE(QTest::qWaitForWindowActive(&panel.area));
    for (QWidget* w : panel.controls) {
        SCOPED_TRACE(w->metaObject()->className());
        panel.area.ensureWidgetVisible(w);
        w->setFocus(Qt::MouseFocusReason);
        ASSERT_TRUE(w->hasFocus());
        const QString before = shownValue(w);
        wheelOver(w, -1);
        EXPECT_NE(shownValue(w), before);
    }
}

TEST(WheelGuard, ScrollBarsAndPlainWidgetsAreNotGuarded)
{
    QScrollBar bar(Qt::Vertical);
    QWidget plain;
    QSpinBox spin;
    QComboBox combo;
    QSlider slider;
    EXPECT_FALSE(isWheelGuarded(&bar));
    EXPECT_FALSE(isWheelGuarded(&plain));
    EXPECT_FALSE(isWheelGuarded(nullptr));
    EXPECT_TRUE(isWheelGuarded(&spin));
    EXPECT_TRUE(isWheelGuarded(&combo));
    EXPECT_TRUE(isWheelGuarded(&slider));

    // A scroll bar still moves under the wheel without the focus.
    installWheelGuard(qApp);
    bar.setRange(0, 100);
    bar.setValue(50);
    bar.resize(20, 200);
    wheelOver(&bar, -1);
    EXPECT_GT(bar.value(), 50);
}

TEST(WheelGuard, ASecondInstallKeepsOneFilter)
{
    installWheelGuard(qApp);
    installWheelGuard(qApp);
    installWheelGuard(nullptr);
    EXPECT_EQ(qApp->findChildren<QObject*>("zvWheelGuard").size(), 1);
}
