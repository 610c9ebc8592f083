// The X-ray box plug-in loaded by the core of the test program (the simulated hardware library
// with a motor of another name, the GUI services object, offscreen): its core-menu item, and
// its panel made by the tests on motors and an X-ray source that they plug in.
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "eqhost.h"
#include "mainwindow.h"
#include "simdevices.h"
#include "ui_mainwindow.h"
#include "zv/IMenuItem.h"
#include "zv/containers.h"

using namespace eqtest;
using PluginBeamcab::MainWindow;
using Calls = std::vector<std::string>;

namespace {

// Sends a key event to the widget as the window system would, through the application (and
// its event filters).
void key(QWidget* target, QEvent::Type type, int code, bool autoRepeat = false)
{
    // The event lives on the stack and sendEvent delivers it before returning, so the calls a key
    // causes are already recorded when the next line of a test reads them.
    QKeyEvent event(type, code, Qt::NoModifier, QString(), autoRepeat);
    QApplication::sendEvent(target, &event);
}
// The target gets the key directly, whether or not it has the focus, so the tests need no active
// window on the offscreen platform.
void press(QWidget* target, int code, bool autoRepeat = false) { key(target, QEvent::KeyPress, code, autoRepeat); }
void release(QWidget* target, int code, bool autoRepeat = false) { key(target, QEvent::KeyRelease, code, autoRepeat); }

// The cabinet's motors (two of them named "X axis"; the later one counts) and its X-ray
// source, plugged in for one test, and the panel made on them.
class Panel : public ::testing::Test
{
protected:
    // Plugs in the devices first and makes the panel on them afterwards, so each test starts with
    // a complete cabinet. A fatal failure in here makes gtest skip the test body, so the tests use
    // the pointers without checking them again.
    void SetUp() override
    {
        // The serials are the handles for unplugging: a later test removes this motor as 7401 and
        // the source as 7406.
        det = plugged.motor("Det - Z", 7401);
        xEarlier = plugged.motor("X axis", 7402);
        x = plugged.motor("X axis", 7403);
        y = plugged.motor("Y axis", 7404);
        tube = plugged.motor("Rtg - Z", 7405);
        source = plugged.add(ZV_DEVTYPE_XRAY, "SimXray", 7406);
        ASSERT_TRUE(det && xEarlier && x && y && tube && source);
        // Without a parent widget the unique_ptr is the sole owner.
        window = std::make_unique<MainWindow>(nullptr, core());
        // The panel must be visible, since a hidden one ignores keys and leaves its read-outs as
        // they are.
        window->show();
        ui = window->ui;
    }

    // Declared ahead of the window because members are destroyed in reverse order: the panel goes
    // first, while the devices it uses are still plugged in.
    simtest::Plugged plugged;
    simhw::ISimDev* det = nullptr;
    // The namesake of x, there to show that no call and no read-out goes to it.
    simhw::ISimDev* xEarlier = nullptr;
    simhw::ISimDev* x = nullptr;
    simhw::ISimDev* y = nullptr;
    simhw::ISimDev* tube = nullptr;
    simhw::ISimDev* source = nullptr;
    // Deleted before the devices are unplugged.
    std::unique_ptr<MainWindow> window;
    // Borrowed from the window and valid only as long as it lives.
    PluginBeamcab::Ui_MainWindow* ui = nullptr;
};

} // namespace

// Runs without the fixture, because here the panel must come from the menu item and not from the
// test.
TEST(BeamcabPlugin, TheCoreMenuItemShowsThePanelWithItsPicture)
{
    zv::PtrList<const zv::IMenuItem*> items;
    core()->zarvoMenu()->children(&items);
    const zv::IMenuItem* item = nullptr;
    for (uint32_t i = 0; i < items.size(); ++i)
        if (std::string(items.get(i)->name()) == "XRay Box")
            item = items.get(i);
    ASSERT_NE(item, nullptr);
    // This holds only while no other panel exists; the fixture's tests delete theirs when they
    // end.
    EXPECT_TRUE(windowsOfClass("PluginBeamcab::MainWindow").empty());
    item->callFunc();
    std::vector<QWidget*> windows = windowsOfClass("PluginBeamcab::MainWindow");
    ASSERT_EQ(windows.size(), 1u);
    // The cast rests on windowsOfClass having picked the widget by this very class name.
    auto* panel = static_cast<MainWindow*>(windows.front());
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->objectName(), "PluginBeamcab__MainWindow");
    EXPECT_EQ(panel->windowTitle(), "Xray Box");
    EXPECT_EQ(panel->centralWidget()->size(), QSize(625, 241));
    const QPixmap picture = panel->ui->label->pixmap();
    EXPECT_EQ(picture.size(), QSize(571, 201));
    EXPECT_TRUE(panel->ui->chbCatchKeys->isChecked());

    // Closed, it is only hidden; the item shows the same panel again.
    panel->close();
    EXPECT_FALSE(panel->isVisible());
    item->callFunc();
    // Compares the lists by pointer, so both a second panel and a replacement for the first would
    // fail here.
    EXPECT_EQ(windowsOfClass("PluginBeamcab::MainWindow"), windows);
    // The panel is not deleted here; hidden, it does not react to the keys of later tests.
    panel->hide();
}

// Checks the form against a table of name, rectangle (x, y, width, height) and starting text. The
// widgets are looked up by object name, so renaming one in the form fails here.
TEST_F(Panel, TheFormHoldsItsControlsWhereTheyBelong)
{
    struct Control {
        const char* name;
        QRect geometry;
        const char* text;
    } controls[] = {
        {"label", {100, 20, 571, 201}, ""},          {"btXrayUp", {124, 20, 40, 31}, "GO"},
        {"btXrayDown", {123, 195, 40, 31}, "GO"},    {"btSampleFront", {233, 190, 40, 31}, "GO"},
        {"btSampleBack", {411, 20, 40, 31}, "GO"},   {"btSampleLeft", {200, 103, 40, 31}, "GO"},
        {"btSampleRight", {444, 102, 40, 31}, "GO"}, {"btDetUp", {531, 19, 40, 31}, "GO"},
        {"btDetDown", {530, 190, 40, 31}, "GO"},     {"edXrayV", {50, 100, 51, 20}, "80"},
        {"edXrayI", {50, 130, 51, 20}, "150"},       {"label_2", {35, 102, 10, 16}, "V:"},
        {"label_3", {35, 132, 10, 16}, "I:"},        {"btXrayOnOff", {50, 170, 51, 41}, "OFF"},
        {"lXrayV", {50, 80, 47, 13}, "0V"},          {"lXrayI", {51, 151, 47, 13}, "0 I"},
        {"lSampleX", {410, 70, 47, 13}, "0"},        {"lSampleY", {390, 150, 47, 13}, "0"},
        {"lDet", {567, 170, 47, 13}, "0"},           {"lXray", {159, 169, 47, 13}, "0"},
        {"chbCatchKeys", {10, 10, 101, 20}, "Catch keys"},
    };
    for (const Control& c : controls) {
        auto* widget = window->findChild<QWidget*>(c.name);
        ASSERT_NE(widget, nullptr) << c.name;
        // At its drawn place; where its font asks more height, grown about the place's middle.
        QRect expected = c.geometry;
        const int least = widget->minimumSizeHint().height();
        // For example, an edit drawn at y 100 with height 20 has its centre at 109; if its font
        // needs 26, it is expected at y 96 (109 - 13) with height 26. The picture label is left
        // out and must keep its drawn rectangle.
        if (widget != ui->label && least > expected.height())
            expected = QRect(expected.x(), expected.center().y() - least / 2, expected.width(), least);
        EXPECT_EQ(widget->geometry(), expected) << c.name;
        // Read as a property because the table mixes labels, buttons, edits and a check box, which
        // share no base class with a text() method.
        EXPECT_EQ(widget->property("text").toString(), c.text) << c.name;
    }
    EXPECT_TRUE(ui->btXrayOnOff->isCheckable());
}

// A jog is one long relative move at the press, cut short by a stop at the release. The recorded
// calls therefore show both that it began once and when it ended.
TEST_F(Panel, HoldingPageDownJogsTheDetectorOnceUntilTheRelease)
{
    QWidget* focus = ui->edXrayV;
    press(focus, Qt::Key_PageDown);
    EXPECT_EQ(det->calls(), Calls{"moveRelative 1000"});
    // Auto-repeated presses and releases change nothing.
    for (int i = 0; i < 3; ++i) {
        // Some window systems report a held key as pairs of release and press, both flagged as
        // repeats. Were the flag ignored, each pair would stop the motor and start it again.
        release(focus, Qt::Key_PageDown, true);
        press(focus, Qt::Key_PageDown, true);
    }
    EXPECT_EQ(det->calls(), Calls{"moveRelative 1000"});
    release(focus, Qt::Key_PageDown);
    EXPECT_EQ(det->calls(), (Calls{"moveRelative 1000", "stop"}));
    // The next press is a new jog, Page Up the other way.
    press(focus, Qt::Key_PageUp);
    release(focus, Qt::Key_PageUp);
    EXPECT_EQ(det->calls(), (Calls{"moveRelative 1000", "stop", "moveRelative -1000", "stop"}));
}

// Each key must give exactly one move and one stop on its own motor. The signs in the table fix
// the directions, so a swapped pair of keys fails as well.
TEST_F(Panel, EveryKeyDrivesItsMotorAndTheLaterXAxisIsTheOne)
{
    struct Case {
        int key;
        simhw::ISimDev* motor;
        const char* move;
    } cases[] = {
        {Qt::Key_Home, tube, "moveRelative 1000"},    {Qt::Key_End, tube, "moveRelative -1000"},
        {Qt::Key_Down, x, "moveRelative 1000"},       {Qt::Key_Up, x, "moveRelative -1000"},
        {Qt::Key_Right, y, "moveRelative 1000"},      {Qt::Key_Left, y, "moveRelative -1000"},
        {Qt::Key_PageDown, det, "moveRelative 1000"}, {Qt::Key_PageUp, det, "moveRelative -1000"},
    };
    for (const Case& c : cases) {
        // Every motor appears in two rows and keeps its earlier calls, so a row is judged from
        // where it began: the second one for the tube starts at 2 calls and must end at 4.
        const size_t before = c.motor->calls().size();
        press(ui->chbCatchKeys, c.key);
        release(ui->chbCatchKeys, c.key);
        Calls calls = c.motor->calls();
        // Fatal, because the next lines index the two new entries.
        ASSERT_EQ(calls.size(), before + 2) << c.key;
        EXPECT_EQ(calls[before], c.move) << c.key;
        EXPECT_EQ(calls[before + 1], "stop") << c.key;
    }
    EXPECT_TRUE(xEarlier->calls().empty());
    // A key of no role moves nothing.
    press(ui->chbCatchKeys, Qt::Key_A);
    release(ui->chbCatchKeys, Qt::Key_A);
    // Page Down and Page Up gave a move and a stop each, which makes 4; the key A must not add to
    // them.
    EXPECT_EQ(det->calls().size(), 4u);
}

// Press and release are sent separately, since a whole click would not show that the move begins
// at the press and the stop comes only with the release.
TEST_F(Panel, JogButtonsMoveWhilePressed)
{
    struct Case {
        QToolButton* button;
        simhw::ISimDev* motor;
        const char* move;
    } cases[] = {
        {ui->btXrayUp, tube, "moveRelative 1000"},   {ui->btXrayDown, tube, "moveRelative -1000"},
        {ui->btSampleFront, x, "moveRelative 1000"}, {ui->btSampleBack, x, "moveRelative -1000"},
        {ui->btSampleRight, y, "moveRelative 1000"}, {ui->btSampleLeft, y, "moveRelative -1000"},
        {ui->btDetDown, det, "moveRelative 1000"},   {ui->btDetUp, det, "moveRelative -1000"},
    };
    for (const Case& c : cases) {
        const std::string name = c.button->objectName().toStdString();
        const size_t before = c.motor->calls().size();
        QTest::mousePress(c.button, Qt::LeftButton);
        // Fatal, so that back() below is not called on an empty list.
        ASSERT_EQ(c.motor->calls().size(), before + 1) << name;
        EXPECT_EQ(c.motor->calls().back(), c.move) << name;
        QTest::mouseRelease(c.button, Qt::LeftButton);
        EXPECT_EQ(c.motor->calls().back(), "stop") << name;
    }
    EXPECT_TRUE(xEarlier->calls().empty());
}

// First jogs the tube at rest, to show that the key works, and then marks the motor as running.
// After that neither the key nor the button may add a move.
TEST_F(Panel, ARunningMotorGetsNoNewMove)
{
    press(ui->edXrayI, Qt::Key_Home);
    release(ui->edXrayI, Qt::Key_Home);
    tube->motorSetup()->running = true;
    press(ui->edXrayI, Qt::Key_Home);
    QTest::mousePress(ui->btXrayDown, Qt::LeftButton);
    EXPECT_EQ(tube->calls(), (Calls{"moveRelative 1000", "stop"}));
    // The release still stops it.
    release(ui->edXrayI, Qt::Key_Home);
    // The second stop comes from a press that started no move: the release sends its stop without
    // regard to that.
    EXPECT_EQ(tube->calls(), (Calls{"moveRelative 1000", "stop", "stop"}));
    // Lets go of the button so that it is not left pressed when the panel is deleted; no check
    // depends on the calls this causes.
    QTest::mouseRelease(ui->btXrayDown, Qt::LeftButton);
}

// The property "on" tells which switch comes next: true after a switch off, so the next one is
// turnXrayOn, and false after a switch on. The first switch is off even though the button already
// reads OFF from the form.
TEST_F(Panel, InsertSwitchesTheTubeOffFirstThenOnAndAFailureKeepsTheButton)
{
    press(ui->edXrayV, Qt::Key_Insert);
    EXPECT_EQ(source->calls(), Calls{"turnXrayOff"});
    EXPECT_EQ(ui->btXrayOnOff->text(), "OFF");
    EXPECT_TRUE(ui->btXrayOnOff->property("on").toBool());
    // Held down, it does nothing more.
    press(ui->edXrayV, Qt::Key_Insert, true);
    // This press is not flagged as a repeat, yet it must be ignored too, because the key has not
    // been released since the first one.
    press(ui->edXrayV, Qt::Key_Insert);
    release(ui->edXrayV, Qt::Key_Insert);
    press(ui->edXrayV, Qt::Key_Insert);
    release(ui->edXrayV, Qt::Key_Insert);
    // Of the four presses only the first and the one after the release count, hence two calls.
    EXPECT_EQ(source->calls(), (Calls{"turnXrayOff", "turnXrayOn"}));
    EXPECT_EQ(ui->btXrayOnOff->text(), "ON");
    EXPECT_FALSE(ui->btXrayOnOff->property("on").toBool());
    EXPECT_TRUE(window->statusBar()->currentMessage().isEmpty());

    // A refused switch leaves text and state as they were and says why.
    source->xraySetup()->result = -1008;
    // The button is checkable, so the click flips its checked state in any case; the text and the
    // property are what must stay unchanged.
    QTest::mouseClick(ui->btXrayOnOff, Qt::LeftButton);
    EXPECT_EQ(source->calls().back(), "turnXrayOff");
    EXPECT_EQ(ui->btXrayOnOff->text(), "ON");
    EXPECT_FALSE(ui->btXrayOnOff->property("on").toBool());
    const QString message = window->statusBar()->currentMessage();
    // The message has to name both the direction that failed and the code the source returned.
    EXPECT_TRUE(message.contains("off")) << message.toStdString();
    EXPECT_TRUE(message.contains("-1008")) << message.toStdString();
    // The next try is the same switch.
    source->xraySetup()->result = 0;
    QTest::mouseClick(ui->btXrayOnOff, Qt::LeftButton);
    // Because the refusal left the state alone, this click asks for off again rather than moving
    // on to on.
    EXPECT_EQ(source->calls().back(), "turnXrayOff");
    EXPECT_EQ(ui->btXrayOnOff->text(), "OFF");
    EXPECT_TRUE(window->statusBar()->currentMessage().isEmpty());
}

TEST_F(Panel, EditsSetVoltageAndCurrent)
{
    ui->edXrayI->setText("120.5");
    // setText does not emit editingFinished, so the test emits it as the end of typing would.
    emit ui->edXrayI->editingFinished();
    EXPECT_EQ(source->calls(), Calls{"setCurrent 120.5"});
    // Return in the edit finishes the editing.
    ui->edXrayV->setText(" 35 ");
    QTest::keyClick(ui->edXrayV, Qt::Key_Return);
    // The blanks around the number are dropped before it is parsed.
    EXPECT_EQ(source->calls().back(), "setVoltage 35");
    EXPECT_TRUE(window->statusBar()->currentMessage().isEmpty());
}

TEST_F(Panel, TypedTextThatIsNotAFiniteNumberNeverReachesTheSource)
{
    // Gives the voltage an accepted value other than the form's 80, so that the text put back can
    // be told apart from the form's default.
    ui->edXrayV->setText("40");
    emit ui->edXrayV->editingFinished();
    ASSERT_EQ(source->calls(), Calls{"setVoltage 40"});
    // The current edit still holds the form's text, never taken by the source.
    for (QLineEdit* edit : {ui->edXrayV, ui->edXrayI}) {
        // A refused text is replaced by the last accepted one, 40 for the voltage; the current has
        // had none, so the form's 150 comes back.
        const QString before = edit == ui->edXrayV ? "40" : "150";
        // Number parsers commonly accept nan and inf, so checking only that parsing succeeded
        // would let them through; 1e999 exceeds the range of a double, and 12kV has a number only
        // at its start.
        for (const char* text : {"nan", "abc", "inf", "-inf", "1e999", "", "12kV"}) {
            const std::string name = edit->objectName().toStdString() + " \"" + text + "\"";
            edit->setText(text);
            emit edit->editingFinished();
            const QString message = window->statusBar()->currentMessage();
            // The message quotes the text as typed, for example "12kV" in quotes, since the edit
            // itself no longer shows it.
            EXPECT_TRUE(message.contains(QString("\"%1\"").arg(text))) << name << ": " << message.toStdString();
            EXPECT_TRUE(message.contains("not a finite number")) << name << ": " << message.toStdString();
            EXPECT_EQ(edit->text(), before) << name;
        }
    }
    // After 7 texts in each of 2 edits the list still holds only the first set point.
    EXPECT_EQ(source->calls(), Calls{"setVoltage 40"});
    EXPECT_EQ(ui->btXrayOnOff->text(), "OFF");
}

// Finite numbers are passed on whatever their size, so the panel leaves the range to the source.
// On a refusal it shows the value, the code and the line the source logged during the call, and
// puts the previous text back.
TEST_F(Panel, ASetPointTheSourceRefusesShowsTheSourcesReason)
{
    // The source reports its refusal through its log, as a library does, and answers -1005.
    const char* reason = "Set point refused: the source accepts 10 to 50 kV and 1 to 200 uA";
    // Runs inside the set call, so the log line arrives before the call returns its result. With a
    // result of 0 it stays silent, which keeps the two accepted set points below free of messages.
    source->xraySetup()->duringSet = [this, reason] {
        if (source->xraySetup()->result != 0)
            source->sendLog(1, reason);
    };
    ui->edXrayV->setText("40");
    emit ui->edXrayV->editingFinished();
    ui->edXrayI->setText("100");
    emit ui->edXrayI->editingFinished();
    ASSERT_EQ(source->calls(), (Calls{"setVoltage 40", "setCurrent 100"}));

    struct Case {
        QLineEdit* edit;
        const char* text;
        const char* call;
        const char* shown;
    } cases[] = {
        {ui->edXrayV, "-5", "setVoltage -5", "-5"},      {ui->edXrayV, "1e308", "setVoltage 1e+308", "1e+308"},
        {ui->edXrayV, "75", "setVoltage 75", "75"},      {ui->edXrayI, "-5", "setCurrent -5", "-5"},
        {ui->edXrayI, "1e308", "setCurrent 1e+308", "1e+308"}, {ui->edXrayI, "500", "setCurrent 500", "500"},
    };
    // From here each set point is refused because of this result; the simulated source does not
    // compare the value with the range named in the reason.
    source->xraySetup()->result = -1005;
    for (const Case& c : cases) {
        const std::string name = c.edit->objectName().toStdString() + " " + c.text;
        // Stays 40 for the voltage and 100 for the current through all rows, as each refusal
        // restores it.
        const QString before = c.edit->text();
        c.edit->setText(c.text);
        emit c.edit->editingFinished();
        EXPECT_EQ(source->calls().back(), c.call) << name;
        const QString message = window->statusBar()->currentMessage();
        // The value appears as the panel formats it and not as typed: 1e308 is shown as " to
        // 1e+308 (-1005)".
        EXPECT_TRUE(message.contains(QString(" to %1 (-1005)").arg(c.shown))) << name << ": " << message.toStdString();
        EXPECT_TRUE(message.contains(reason)) << name << ": " << message.toStdString();
        EXPECT_EQ(c.edit->text(), before) << name;
    }
    // Nothing but the set points went to the source: it was not switched.
    EXPECT_EQ(source->calls().size(), 2u + std::size(cases));
    EXPECT_EQ(ui->btXrayOnOff->text(), "OFF");

    // A value the source takes clears the message and stays in the edit.
    source->xraySetup()->result = 0;
    ui->edXrayV->setText("45");
    emit ui->edXrayV->editingFinished();
    EXPECT_EQ(source->calls().back(), "setVoltage 45");
    EXPECT_TRUE(window->statusBar()->currentMessage().isEmpty());
    EXPECT_EQ(ui->edXrayV->text(), "45");
}

TEST_F(Panel, ReadOutsShowPositionsAndMonitorsWhileVisible)
{
    det->motorSetup()->position = 12.5;
    x->motorSetup()->position = -3;
    // Must not show up in lSampleX, which belongs to the later motor of this name.
    xEarlier->motorSetup()->position = 99;
    y->motorSetup()->position = 0.1;
    // So small a position is shown in exponent form, while 0.1 above stays a plain decimal.
    tube->motorSetup()->position = 1e-7;
    source->xraySetup()->voltageMonitor = 39.5;
    source->xraySetup()->currentMonitor = 99;
    // Called directly, so the test need not wait for the timer's 1000 ms.
    window->onRefresh();
    EXPECT_EQ(ui->lDet->text(), "12.5");
    EXPECT_EQ(ui->lSampleX->text(), "-3");
    EXPECT_EQ(ui->lSampleY->text(), "0.1");
    EXPECT_EQ(ui->lXray->text(), "1e-07");
    EXPECT_EQ(ui->lXrayV->text(), "39.5 V");
    EXPECT_EQ(ui->lXrayI->text(), "99 I");
    EXPECT_EQ(window->timer->interval(), 1000);
    EXPECT_TRUE(window->timer->isActive());

    window->hide();
    det->motorSetup()->position = 7;
    window->onRefresh();
    // The detector now stands at 7, but a hidden panel skips the refresh and the old 12.5 remains.
    EXPECT_EQ(ui->lDet->text(), "12.5");
}

// The cursor shows whether the edit got the key and the motor's calls show whether the panel
// caught it. From position 2, the end of "80", the first Left leads to 1 and the second to 0,
// while only the second one moves the motor.
TEST_F(Panel, WithoutCatchKeysTheFocusedWidgetAloneGetsTheArrows)
{
    QLineEdit* edit = ui->edXrayV;
    edit->setText("80");
    edit->setCursorPosition(2);
    ui->chbCatchKeys->setChecked(false);
    press(edit, Qt::Key_Left);
    release(edit, Qt::Key_Left);
    EXPECT_EQ(edit->cursorPosition(), 1);
    EXPECT_TRUE(y->calls().empty());
    // Caught, the key moves the motor and still reaches the widget.
    ui->chbCatchKeys->setChecked(true);
    press(edit, Qt::Key_Left);
    release(edit, Qt::Key_Left);
    EXPECT_EQ(edit->cursorPosition(), 0);
    EXPECT_EQ(y->calls(), (Calls{"moveRelative -1000", "stop"}));
}

// Closes the panel while Page Down is still held, so the stop can only come from the closing and
// not from a release.
TEST_F(Panel, ClosingStopsTheJogAndUnticksCatchKeys)
{
    press(ui->edXrayV, Qt::Key_PageDown);
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(ui->chbCatchKeys->isChecked());
    // The stop goes to all four motors, not only to the one that was jogging.
    for (simhw::ISimDev* motor : {det, x, y, tube})
        EXPECT_EQ(motor->calls().back(), "stop");
    // No longer caught, also once shown again, until ticked.
    window->show();
    press(ui->edXrayV, Qt::Key_Home);
    release(ui->edXrayV, Qt::Key_Home);
    // The one stop dates from the closing; Home has added neither a move nor a stop.
    EXPECT_EQ(tube->calls(), Calls{"stop"});
}

// When the focus goes elsewhere, the release of a held key may never arrive and the motor would
// run on to the end of its move. Both kinds of deactivation, of the application and of the window,
// must therefore end the jog.
TEST_F(Panel, LosingActivationEndsAJogWhoseReleaseNeverCame)
{
    press(ui->edXrayV, Qt::Key_PageDown);
    QEvent appGone(QEvent::ApplicationDeactivate);
    QApplication::sendEvent(qApp, &appGone);
    for (simhw::ISimDev* motor : {det, x, y, tube})
        EXPECT_EQ(motor->calls().back(), "stop");
    // The held key counts as released: pressing it again is a new jog.
    press(ui->edXrayV, Qt::Key_PageDown);
    // Without forgetting the held key at the deactivation, this press would be taken for a key
    // still down and the last move would be missing.
    EXPECT_EQ(det->calls(), (Calls{"moveRelative 1000", "stop", "moveRelative 1000"}));
    QEvent windowGone(QEvent::WindowDeactivate);
    QApplication::sendEvent(window.get(), &windowGone);
    EXPECT_EQ(det->calls().back(), "stop");

    // Without a jog, losing activation stops nothing (moves of others go on).
    const size_t before = x->calls().size();
    QApplication::sendEvent(qApp, &appGone);
    EXPECT_EQ(x->calls().size(), before);
}

// The keys go straight to a child of the hidden panel, so they are dropped because it is hidden
// and not because they failed to arrive.
TEST_F(Panel, AHiddenPanelIgnoresKeys)
{
    window->hide();
    press(ui->edXrayV, Qt::Key_PageDown);
    release(ui->edXrayV, Qt::Key_PageDown);
    press(ui->edXrayV, Qt::Key_Insert);
    EXPECT_TRUE(det->calls().empty());
    EXPECT_TRUE(source->calls().empty());
}

TEST_F(Panel, FailingAndSlowMotorCallsAndRemovedDevices)
{
    det->motorSetup()->moveResult = -1008;
    press(ui->edXrayV, Qt::Key_PageDown);
    release(ui->edXrayV, Qt::Key_PageDown);
    // The stop is sent even though the move was refused, so a release does not depend on the
    // result of the press.
    EXPECT_EQ(det->calls(), (Calls{"moveRelative 1000", "stop"}));

    // A slow move holds the GUI thread for its own time only.
    y->motorSetup()->moveDelayMs = 200;
    QElapsedTimer took;
    took.start();
    press(ui->edXrayV, Qt::Key_Right);
    release(ui->edXrayV, Qt::Key_Right);
    // Only a lower bound: the move is called in the GUI thread, so the press cannot return before
    // the 200 ms are over, and a loaded machine may take longer.
    EXPECT_GE(took.elapsed(), 200);
    EXPECT_EQ(y->calls(), (Calls{"moveRelative 1000", "stop"}));

    // A motor unplugged while the panel is open is dropped: its keys do nothing, and the
    // read-outs go on for the others.
    plugged.unplug(7401);
    // The motors are kept by name, so the entry has to go together with the device; otherwise the
    // next key or refresh would reach a motor that is no longer there.
    EXPECT_EQ(window->motors.count("Det - Z"), 0u);
    press(ui->edXrayV, Qt::Key_PageDown);
    release(ui->edXrayV, Qt::Key_PageDown);
    x->motorSetup()->position = 4;
    window->onRefresh();
    EXPECT_EQ(ui->lSampleX->text(), "4");
    plugged.unplug(7406);
    // The pointer is cleared at the unplugging, and Insert and the refresh below must both cope
    // with it being null.
    EXPECT_EQ(window->xray, nullptr);
    press(ui->edXrayV, Qt::Key_Insert);
    window->onRefresh();
    EXPECT_EQ(ui->btXrayOnOff->text(), "OFF");
}

// Sends every key role, the switch, a jog button, an edit and a refresh to a panel that has
// nothing to drive. Each must end quietly and leave the form's texts in place.
TEST(BeamcabBare, NoMotorsOfTheCabinetAndNoSourceDoNothing)
{
    // The core's only motor has another name, and there is no X-ray source.
    MainWindow window(nullptr, core());
    window.show();
    EXPECT_TRUE(window.motors.empty());
    EXPECT_EQ(window.xray, nullptr);
    for (int code : {Qt::Key_Home, Qt::Key_End, Qt::Key_Up, Qt::Key_Down, Qt::Key_Left, Qt::Key_Right,
                     Qt::Key_PageUp, Qt::Key_PageDown, Qt::Key_Insert}) {
        press(window.ui->edXrayV, code);
        release(window.ui->edXrayV, code);
    }
    QTest::mouseClick(window.ui->btXrayOnOff, Qt::LeftButton);
    QTest::mousePress(window.ui->btDetDown, Qt::LeftButton);
    QTest::mouseRelease(window.ui->btDetDown, Qt::LeftButton);
    emit window.ui->edXrayV->editingFinished();
    window.onRefresh();
    EXPECT_EQ(window.ui->lDet->text(), "0");
    // This is still the form's own text; a read-out from a source would have a blank before the
    // unit, as in "39.5 V".
    EXPECT_EQ(window.ui->lXrayV->text(), "0V");
    EXPECT_EQ(window.ui->btXrayOnOff->text(), "OFF");
    zv::IDev* other = deviceOfType(ZV_DEVTYPE_MOTOR);
    ASSERT_NE(other, nullptr);
    simhw::ISimDev* sim = simhw::control(other->privateInterface());
    ASSERT_NE(sim, nullptr);
    // Shows that the panel does not fall back on a motor of another name when its own are absent.
    EXPECT_TRUE(sim->calls().empty());
}
