// A Start button that holds the second half of a double click back: whatever the user does
// twice within the hold (a double click, two clicks, Space twice, Enter twice) acts once, a
// gesture after the hold acts again, Enter and Return click the focused button as Space does,
// and clicks from code are never held back.
#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QToolButton>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "startclickguard.h"

namespace {

// A gesture as the window system delivers it to the focused button.
struct Gesture {
    const char* name;
    std::function<void(QAbstractButton*)> send;
};

void press(QAbstractButton* button, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QTest::keyClick(button, key, modifiers);
}

const std::vector<Gesture>& gestures()
{
    static const std::vector<Gesture> list = {
        {"mouse", [](QAbstractButton* b) { QTest::mouseClick(b, Qt::LeftButton); }},
        // The second press of a double click comes as a double-click event, then its release.
        {"double click",
         [](QAbstractButton* b) {
             QTest::mouseDClick(b, Qt::LeftButton);
             QTest::mouseRelease(b, Qt::LeftButton);
         }},
        {"space", [](QAbstractButton* b) { press(b, Qt::Key_Space); }},
        {"return", [](QAbstractButton* b) { press(b, Qt::Key_Return); }},
        {"keypad enter", [](QAbstractButton* b) { press(b, Qt::Key_Enter, Qt::KeypadModifier); }},
    };
    return list;
}

// A window with one guarded button of each kind that the windows use, counting its clicks.
struct Rig {
    Rig()
    {
        window.resize(300, 100);
        push = new QPushButton(QStringLiteral("Start"), &window);
        push->setGeometry(10, 10, 100, 30);
        tool = new QToolButton(&window);
        tool->setText(QStringLiteral("Start"));
        tool->setGeometry(150, 10, 100, 30);
        for (QAbstractButton* b : {static_cast<QAbstractButton*>(push), static_cast<QAbstractButton*>(tool)}) {
            StartButtonHold::install(b);
            // Installed twice, it still holds once.
            StartButtonHold::install(b);
            QObject::connect(b, &QAbstractButton::clicked, [this, b] { ++clicks[b == tool]; });
        }
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    int count(QAbstractButton* b) const { return clicks[b == tool]; }
    QWidget window;
    QPushButton* push = nullptr;
    QToolButton* tool = nullptr;
    int clicks[2] = {0, 0};
};

void pastTheHold() { QThread::msleep(StartClickGuard::kHoldMs + 30); }

} // namespace

// Every pair of gestures within the hold (the first one a click of the mouse, Space or Enter,
// the second any of them) clicks once; after the hold the next one clicks again.
TEST(StartButtonHold, TwoGesturesWithinTheHoldClickOnceAndOneAfterItClicksAgain)
{
    Rig rig;
    for (QAbstractButton* button : {static_cast<QAbstractButton*>(rig.push), static_cast<QAbstractButton*>(rig.tool)}) {
        SCOPED_TRACE(button->metaObject()->className());
        button->setFocus();
        for (const Gesture& first : gestures()) {
            if (std::string(first.name) == "double click")
                continue;
            for (const Gesture& second : gestures()) {
                SCOPED_TRACE(std::string(first.name) + " then " + second.name);
                pastTheHold();
                const int before = rig.count(button);
                first.send(button);
                EXPECT_EQ(rig.count(button), before + 1) << "the first gesture clicks";
                second.send(button);
                EXPECT_EQ(rig.count(button), before + 1) << "the second one, within the hold, does not";
                pastTheHold();
                second.send(button);
                EXPECT_EQ(rig.count(button), before + 2) << "after the hold it clicks";
            }
        }
    }
}

// The guard holds the user's gestures only: click() from code (a script, a test) always acts,
// and it does not hold the user's next click back either. A disabled button takes nothing.
TEST(StartButtonHold, ClicksFromCodePassAndADisabledButtonTakesNothing)
{
    Rig rig;
    rig.push->click();
    rig.push->click();
    EXPECT_EQ(rig.count(rig.push), 2);
    QTest::mouseClick(rig.push, Qt::LeftButton);
    EXPECT_EQ(rig.count(rig.push), 3);
    pastTheHold();
    rig.push->setEnabled(false);
    rig.push->setFocus();
    QTest::mouseClick(rig.push, Qt::LeftButton);
    press(rig.push, Qt::Key_Return);
    EXPECT_EQ(rig.count(rig.push), 3);
    // Enter with a modifier clicks nothing.
    rig.push->setEnabled(true);
    rig.push->setFocus();
    press(rig.push, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(rig.count(rig.push), 3);
    press(rig.push, Qt::Key_Return);
    EXPECT_EQ(rig.count(rig.push), 4);
}
