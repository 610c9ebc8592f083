// The motor view and the motor side of the device-control window, with motors of the
// simulated hardware library plugged into the core of the test program: rows, buttons and
// shortcuts, status events, hot-plug and unplug (also of the selected motor); then the
// window's handling of devices without a view, of repeated and unknown device events, and
// the plug-in's main-window role.
#include <QAbstractItemModel>
#include <QAction>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

#include "devhelm.h"
#include "devhelmhost.h"
#include "simplug.h"
#include "devviewmotor.h"
#include "modalscript.h"
#include "mainwindow.h"
#include "qfancytabwidget.h"
#include "simhwlib/simcontrol.h"
#include "ui_devviewmotor.h"
#include "zv/IDevMotor.h"
#include "zv/IHwDevMotor.h"
#include "zv/ISettings.h"

using namespace devhelmtest;
using namespace PluginDevhelm;

namespace {

QString cell(DevViewMotor& view, int row, int column)
{
    QTableWidgetItem* item = view.form()->tblMotors->item(row, column);
    return item ? item->text() : QString("<none>");
}

QStringList rowTexts(DevViewMotor& view, int row)
{
    return {cell(view, row, 0), cell(view, row, 1), cell(view, row, 2), cell(view, row, 3)};
}

void clickRow(DevViewMotor& view, int row)
{
    view.on_tblMotors_clicked(view.form()->tblMotors->model()->index(row, 0));
}

// The movement buttons (Move abs., <, >, Move all, Set dest., Reset) and Stop.
struct Buttons {
    bool movement;
    bool stop;
};

Buttons buttons(DevViewMotor& view)
{
    Ui_DevViewMotor* f = view.form();
    bool all = true, none = true;
    for (QPushButton* b : {f->btMoveAbs, f->btLeft, f->btRight, f->btMoveAll, f->btSetTarget, f->btSetZero}) {
        all = all && b->isEnabled();
        none = none && !b->isEnabled();
    }
    EXPECT_TRUE(all || none) << "the movement buttons go together";
    return {all, f->btStop->isEnabled()};
}

std::string lastCall(simhw::ISimDev* sim)
{
    std::vector<std::string> calls = sim->calls();
    return calls.empty() ? std::string() : calls.back();
}

// A shown motor view with two motors "X" and "Y".
struct MotorTab {
    MotorTab()
    {
        x = plugged.motor("X", 7101, &simX);
        y = plugged.motor("Y", 7102, &simY);
        view = std::make_unique<DevViewMotor>(nullptr, core(), nullptr);
        view->addMotor(x);
        view->addMotor(y);
        view->resize(800, 600);
        view->show();
    }
    Plugged plugged;
    simhw::ISimDev* simX = nullptr;
    simhw::ISimDev* simY = nullptr;
    zv::IDevMotor* x = nullptr;
    zv::IDevMotor* y = nullptr;
    std::unique_ptr<DevViewMotor> view;
};

} // namespace

TEST(MotorView, FormAndViewOperations)
{
    ASSERT_NE(simLibrary(), nullptr);
    DevViewMotor view(nullptr, core(), nullptr);
    Ui_DevViewMotor* f = view.form();
    EXPECT_EQ(view.deviceClass(), 11);
    EXPECT_EQ(view.fullName(), "Motors");
    EXPECT_EQ(view.devName(), "Motors");
    EXPECT_EQ(view.widget(), &view);
    EXPECT_EQ(view.getDev(), nullptr);
    EXPECT_EQ(view.windowTitle(), "MainWindow");
    ASSERT_EQ(f->tblMotors->columnCount(), 4);
    QStringList headers;
    for (int c = 0; c < 4; ++c)
        headers << f->tblMotors->horizontalHeaderItem(c)->text();
    EXPECT_EQ(headers, QStringList({"Name", "Position", "Destination", "Status"}));
    EXPECT_EQ(f->edDest->text(), "1");
    EXPECT_EQ(f->edDest->maxLength(), 15);
    EXPECT_EQ(f->btStopAll->text(), "Stop all (ESC)");
    EXPECT_EQ(f->btSetZero->text(), "Reset");
    // Nothing selected: no movement and no Stop.
    Buttons b = buttons(view);
    EXPECT_FALSE(b.movement);
    EXPECT_FALSE(b.stop);
    // The tool bar: Dock hidden, Undock and the core-menu button shown.
    EXPECT_FALSE(f->acDock->isVisible());
    EXPECT_TRUE(f->acUndock->isVisible());
    auto* menuButton = view.findChild<QToolButton*>("btZarvoMenu");
    ASSERT_NE(menuButton, nullptr);
    ASSERT_NE(menuButton->menu(), nullptr);
    EXPECT_FALSE(menuButton->menu()->actions().isEmpty()) << "the core's menu";
    // Undock and dock swap the actions and tell the window.
    QSignalSpy undock(&view, &DevView::sigUndock), dock(&view, &DevView::sigDock);
    f->acUndock->trigger();
    EXPECT_EQ(undock.count(), 1);
    EXPECT_TRUE(f->acDock->isVisible());
    EXPECT_FALSE(f->acUndock->isVisible());
    f->acDock->trigger();
    EXPECT_EQ(dock.count(), 1);
    EXPECT_TRUE(f->acUndock->isVisible());
    view.enableUndocking(false);
    EXPECT_FALSE(f->acUndock->isVisible());
    EXPECT_FALSE(f->acDock->isVisible());
    // The view's menu bar goes and comes back.
    QMenuBar* own = view.viewMenuBar();
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own->findChild<QMenu*>("menuFile"), nullptr);
}

TEST(MotorView, RowsFollowTheMotors)
{
    MotorTab tab;
    DevViewMotor& view = *tab.view;
    ASSERT_EQ(view.form()->tblMotors->rowCount(), 2);
    EXPECT_EQ(rowTexts(view, 0), QStringList({"X", "0", "0", "Idle"}));
    EXPECT_EQ(rowTexts(view, 1), QStringList({"Y", "0", "0", "Idle"}));
    // The refresh shows positions with six significant digits and the running state.
    tab.simX->motorSetup()->position = 12.3456789;
    tab.simY->motorSetup()->running = true;
    view.onRefreshMotors();
    EXPECT_EQ(rowTexts(view, 0), QStringList({"X", "12.3457", "0", "Idle"}));
    EXPECT_EQ(cell(view, 1, 3), "Running");
    // Adding a motor twice keeps one row.
    view.addMotor(tab.x);
    EXPECT_EQ(view.form()->tblMotors->rowCount(), 2);

    // Removing the first renumbers the second, which keeps its destination.
    clickRow(view, 1);
    view.form()->edDest->setText("4.5");
    view.on_btSetTarget_clicked();
    EXPECT_EQ(cell(view, 1, 2), "4.5");
    view.removeMotor(tab.x);
    ASSERT_EQ(view.form()->tblMotors->rowCount(), 1);
    EXPECT_EQ(rowTexts(view, 0), QStringList({"Y", "0", "4.5", "Running"}));
    EXPECT_EQ(view.destinationList(), QList<double>({4.5}));
    EXPECT_EQ(view.selectedMotor(), tab.y) << "another motor's removal keeps the selection";
    // An unknown motor changes nothing.
    view.removeMotor(tab.x);
    view.removeMotor(nullptr);
    EXPECT_EQ(view.form()->tblMotors->rowCount(), 1);
}

TEST(MotorView, ButtonsMoveTheSelectedMotor)
{
    MotorTab tab;
    DevViewMotor& view = *tab.view;
    Ui_DevViewMotor* f = view.form();
    clickRow(view, 1);
    EXPECT_EQ(view.selectedMotor(), tab.y);
    Buttons b = buttons(view);
    EXPECT_TRUE(b.movement);
    EXPECT_TRUE(b.stop);
    // Destinations, including text that is not a number (0).
    struct Case {
        QPushButton* button;
        const char* field;
        const char* call;
    } cases[] = {
        {f->btLeft, "2.5", "moveRelative -2.5"},
        {f->btRight, "2.5", "moveRelative 2.5"},
        {f->btMoveAbs, "-3", "moveAbsolute -3"},
        {f->btMoveAbs, "abc", "moveAbsolute 0"},
        {f->btLeft, "", "moveRelative -0"},
        {f->btRight, "1e400x", "moveRelative 0"},
        {f->btSetZero, "9", "setZero"},
        {f->btStop, "9", "stop"},
    };
    for (const Case& c : cases) {
        f->edDest->setText(c.field);
        view.onRefreshMotors(); // the buttons come back while the motor is idle
        c.button->click();
        EXPECT_EQ(lastCall(tab.simY), c.call) << c.button->text().toStdString() << " " << c.field;
        if (c.button != f->btStop) {
            b = buttons(view);
            EXPECT_FALSE(b.movement) << "disabled for the motion";
            EXPECT_TRUE(b.stop);
        }
    }
    EXPECT_TRUE(tab.simX->calls().empty()) << "the other motor is left alone";

    // Move all: every motor to its own destination, in row order; Stop all stops both.
    view.onRefreshMotors();
    f->edDest->setText("7");
    f->btSetTarget->click();
    f->btMoveAll->click();
    EXPECT_EQ(lastCall(tab.simX), "moveAbsolute 0");
    EXPECT_EQ(lastCall(tab.simY), "moveAbsolute 7");
    f->btStopAll->click();
    EXPECT_EQ(lastCall(tab.simX), "stop");
    EXPECT_EQ(lastCall(tab.simY), "stop");

    // A running motor: the refresh keeps the movement buttons off, Stop on.
    tab.simY->motorSetup()->running = true;
    view.onRefreshMotors();
    b = buttons(view);
    EXPECT_FALSE(b.movement);
    EXPECT_TRUE(b.stop);
    tab.simY->motorSetup()->running = false;
    tab.simY->motorSetup()->position = 1.5;
    view.onRefreshMotors();
    EXPECT_TRUE(buttons(view).movement);
    EXPECT_EQ(f->lPosition->text(), "1.5");

    // A click below the last row disables the buttons; the selection stays.
    view.on_tblMotors_clicked(QModelIndex());
    b = buttons(view);
    EXPECT_FALSE(b.movement);
    EXPECT_FALSE(b.stop);
    EXPECT_EQ(view.selectedMotor(), tab.y);
}

// Destinations that are not finite numbers count as 0; destinations beyond the motor's reach
// (a 32-bit step count from its zero) are refused with a message and nothing is sent.
TEST(MotorView, DestinationsMustBeFiniteAndWithinTheMotorsReach)
{
    MotorTab tab;
    DevViewMotor& view = *tab.view;
    Ui_DevViewMotor* f = view.form();
    clickRow(view, 1);
    ASSERT_EQ(view.selectedMotor(), tab.y);
    struct Case {
        QPushButton* button;
        const char* field;
        const char* call; // null: refused
    } cases[] = {
        {f->btMoveAbs, "nan", "moveAbsolute 0"},
        {f->btMoveAbs, "-NaN", "moveAbsolute 0"},
        {f->btMoveAbs, "inf", "moveAbsolute 0"},
        {f->btRight, "-inf", "moveRelative 0"},
        {f->btMoveAbs, "2e9", "moveAbsolute 2e+09"},
        {f->btMoveAbs, "1e308", nullptr},
        {f->btMoveAbs, "-1e308", nullptr},
        {f->btMoveAbs, "3e9", nullptr},
        {f->btLeft, "-1e308", nullptr},
        {f->btRight, "1e308", nullptr},
        {f->btSetTarget, "1e308", nullptr},
        {f->btSetTarget, "nan", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(f->edDest->text().toStdString() + " " + c.button->text().toStdString() + " " + c.field);
        f->edDest->setText(c.field);
        view.onRefreshMotors();
        const size_t before = tab.simY->calls().size();
        BoxAnswerer boxes(QMessageBox::Ok);
        c.button->click();
        if (c.call && *c.call) {
            EXPECT_EQ(lastCall(tab.simY), c.call);
        } else {
            EXPECT_EQ(tab.simY->calls().size(), before) << "nothing sent";
        }
        if (c.call) {
            EXPECT_TRUE(boxes.seen.isEmpty()) << boxes.seen.join("; ").toStdString();
        } else {
            ASSERT_EQ(boxes.seen.size(), 1);
            EXPECT_TRUE(boxes.seen[0].startsWith("Motors: The destination ")) << boxes.seen[0].toStdString();
            EXPECT_TRUE(boxes.seen[0].contains("beyond the range of the motor \"Y\" (-2.14748e+09 to 2.14748e+09)"))
                << boxes.seen[0].toStdString();
            EXPECT_TRUE(buttons(view).movement) << "a refused move leaves the buttons on";
        }
    }
    // The refused destination was not kept; "nan" set the destination to 0.
    EXPECT_EQ(view.destinationList().value(1), 0.0);
    EXPECT_EQ(f->tblMotors->item(1, 2)->text(), "0");
    bool number = false;
    EXPECT_TRUE(std::isfinite(f->tblMotors->item(1, 1)->text().toDouble(&number)) && number)
        << f->tblMotors->item(1, 1)->text().toStdString();
}

TEST(MotorView, EscapeAndArrowsWhileActive)
{
    MotorTab tab;
    DevViewMotor& view = *tab.view;
    view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    // Escape stops every motor, also with no row selected.
    view.form()->tblMotors->setFocus();
    QTest::keyClick(view.form()->tblMotors, Qt::Key_Escape);
    EXPECT_EQ(lastCall(tab.simX), "stop");
    EXPECT_EQ(lastCall(tab.simY), "stop");
    // The arrows step the selected motor by the destination field.
    clickRow(view, 0);
    view.form()->edDest->setText("2.5");
    QTest::keyClick(view.form()->tblMotors, Qt::Key_Right);
    EXPECT_EQ(lastCall(tab.simX), "moveRelative 2.5");
    QTest::keyClick(view.form()->tblMotors, Qt::Key_Left);
    EXPECT_EQ(lastCall(tab.simX), "moveRelative -2.5");
    // In the destination field the keys belong to the field.
    const size_t before = tab.simX->calls().size();
    view.form()->edDest->setFocus();
    ASSERT_TRUE(view.form()->edDest->hasFocus());
    view.form()->edDest->setCursorPosition(3);
    QTest::keyClick(view.form()->edDest, Qt::Key_Left);
    QTest::keyClick(view.form()->edDest, Qt::Key_Escape);
    EXPECT_EQ(tab.simX->calls().size(), before);
    EXPECT_EQ(view.form()->edDest->cursorPosition(), 2);
    // A hidden view takes no keys.
    view.form()->tblMotors->setFocus();
    view.hide();
    QTest::keyClick(view.form()->tblMotors, Qt::Key_Escape);
    EXPECT_EQ(tab.simX->calls().size(), before);
}

TEST(MotorView, StatusEventsReachTheTableWhileShown)
{
    MotorTab tab;
    DevViewMotor& view = *tab.view;
    clickRow(view, 1);
    QSignalSpy spy(&view, &DevViewMotor::sigMotorStatusChanged);
    // The driver's thread reports a change: the row goes to the GUI thread.
    tab.simY->motorSetup()->running = true;
    tab.simY->raiseEvent(ZV_HWEVT_MOTOR_STATUS_CHANGED, 0);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toInt(), 1);
    ASSERT_TRUE(waitUntil([&] { return cell(view, 1, 3) == "Running"; }));
    EXPECT_FALSE(buttons(view).movement);

    // Hidden: neither events nor the timer touch the table.
    view.hide();
    tab.simY->motorSetup()->running = false;
    tab.simY->motorSetup()->position = 3;
    tab.simY->raiseEvent(ZV_HWEVT_MOTOR_STATUS_CHANGED, 0);
    QTest::qWait(700);
    EXPECT_EQ(rowTexts(view, 1), QStringList({"Y", "0", "0", "Running"}));
    // Shown again, the timer brings the table up to date.
    view.show();
    ASSERT_TRUE(waitUntil([&] { return cell(view, 1, 1) == "3" && cell(view, 1, 3) == "Idle"; }));

    // A motor that left the view is not listened to any more.
    view.removeMotor(tab.y);
    spy.clear();
    tab.simY->raiseEvent(ZV_HWEVT_MOTOR_STATUS_CHANGED, 0);
    EXPECT_EQ(spy.count(), 0);
    // A row that moved before its queued event arrived is ignored.
    view.onSlotMotorStatusChanged(5);
    view.onSlotMotorStatusChanged(-1);
    EXPECT_EQ(view.form()->tblMotors->rowCount(), 1);
}

// ---------------------------------------------------------------------------------------
// The window with motors and other devices

TEST(MainWindowMotors, HotPluggedMotorsShareOneTab)
{
    Plugged plugged;
    auto window = std::make_unique<MainWindow>(nullptr, core(), false);
    window->onInitialize();
    const int before = window->dockedViewList().size();
    simhw::ISimDev* simA = nullptr;
    zv::IDevMotor* a = plugged.motor("A", 7201, &simA);
    zv::IDevMotor* b = plugged.motor("B", 7202);
    ASSERT_TRUE(waitUntil([&] { return window->motorsView() && window->motorsView()->motorList().size() == 2; }));
    DevViewMotor* motors = window->motorsView();
    EXPECT_EQ(window->dockedViewList().size(), before + 1);
    const int tab = window->dockedViewList().indexOf(motors);
    EXPECT_EQ(window->tabWidget()->tabBar->tabText(tab), "Motors");
    EXPECT_EQ(window->getView(a), nullptr) << "no pixel view";

    // A repeated "NewDevice" adds nothing.
    window->onNewDevice(reinterpret_cast<unsigned long long>(static_cast<zv::IDev*>(a)));
    EXPECT_EQ(motors->motorList().size(), 2);
    EXPECT_FALSE(window->addNewDevice(b));

    // Unplugging the selected motor: its row goes, the selection with it, the tab stays.
    window->onChange(tab);
    motors->show();
    clickRow(*motors, 0);
    ASSERT_EQ(motors->selectedMotor(), a);
    plugged.unplug(7201);
    EXPECT_EQ(motors->motorList(), QList<zv::IDevMotor*>({b}));
    EXPECT_EQ(motors->selectedMotor(), nullptr);
    Buttons state = buttons(*motors);
    EXPECT_FALSE(state.movement);
    EXPECT_FALSE(state.stop);
    EXPECT_EQ(rowTexts(*motors, 0), QStringList({"B", "0", "0", "Idle"}));
    EXPECT_EQ(window->dockedViewList().indexOf(motors), tab);
    // The refresh and the keys carry on with the remaining motor.
    motors->onRefreshMotors();
    plugged.unplug(7202);
    EXPECT_TRUE(motors->motorList().isEmpty());
    EXPECT_EQ(window->dockedViewList().indexOf(motors), tab) << "the view stays, with an empty table";
    (void)simA;
}

TEST(MainWindowMotors, DevicesWithoutAViewAndUnknownRemovals)
{
    Plugged plugged;
    auto window = std::make_unique<MainWindow>(nullptr, core(), false);
    window->onInitialize();
    const int before = window->dockedViewList().size();
    const int viewsBefore = window->allViews().size();
    // An auxiliary device (type 13) gets no tab, from hot-plug or directly.
    simhw::ISimDev* aux = plugged.add(13, "Aux", 7301);
    ASSERT_NE(aux, nullptr);
    zv::IDev* auxDev = aux->coreDevice();
    ASSERT_NE(auxDev, nullptr);
    EXPECT_EQ(auxDev->deviceType(), 13);
    QTest::qWait(50);
    EXPECT_FALSE(window->addNewDevice(auxDev));
    EXPECT_EQ(window->dockedViewList().size(), before);
    // Its removal, and that of a device the window never showed, change nothing.
    const long user = reinterpret_cast<long>(window.get());
    MainWindow::onDeviceRemovedWrapper(reinterpret_cast<long>(auxDev), user);
    int notADevice = 0;
    MainWindow::onDeviceRemovedWrapper(reinterpret_cast<long>(&notADevice), user);
    plugged.unplug(7301);
    EXPECT_EQ(window->dockedViewList().size(), before);
    EXPECT_EQ(window->allViews().size(), viewsBefore);
    // A null device is no device.
    EXPECT_FALSE(window->addNewDevice(nullptr));
    window->onNewDevice(0);
    EXPECT_EQ(window->dockedViewList().size(), before);
}

// The window goes while motors stay: their listeners go with the view.
TEST(MainWindowMotors, ClosingTheWindowReleasesTheMotors)
{
    Plugged plugged;
    simhw::ISimDev* sim = nullptr;
    plugged.motor("Z", 7401, &sim);
    auto window = std::make_unique<MainWindow>(nullptr, core(), false);
    window->onInitialize();
    ASSERT_NE(window->motorsView(), nullptr);
    // Undocked, the view is a window of its own; it still goes with the main window.
    QPointer<DevViewMotor> motors = window->motorsView();
    motors->form()->acUndock->trigger();
    EXPECT_EQ(motors->parent(), nullptr);
    window.reset();
    EXPECT_TRUE(motors.isNull());
    sim->raiseEvent(ZV_HWEVT_MOTOR_STATUS_CHANGED, 0); // nobody listens: no crash
}

namespace {

// A view of any device, named as a pixel view would be.
class NamedView : public DevView
{
public:
    NamedView(zv::IDev* device, const QString& name) : DevView(nullptr, core(), device), dev(device), name(name) {}
    QString fullName() const override { return name; }
    zv::IDev* getDev() override { return dev; }
    zv::IDev* dev;
    QString name;
};

} // namespace

TEST(MainWindowMotors, TitleCarriesTheSerialNumber)
{
    // The simulated device has the serial 1001, the file device 0; the motor view no device.
    NamedView serial(simDevice(), "SimMpx3 A"), file(fileDevice(), "FileDevice 0"), none(nullptr, "Motors");
    EXPECT_EQ(MainWindow::viewTitle(&serial), "SimMpx3 A sn 1001");
    EXPECT_EQ(MainWindow::viewTitle(&file), "FileDevice 0");
    EXPECT_EQ(MainWindow::viewTitle(&none), "Motors");
}

// Start with the core's pixel devices, then motors by hot-plug: the file view's undock action
// stays hidden until a dock; the Motors tab undocks into a window of its own and docks back
// as the last tab.
TEST(MainWindowMotors, MotorTabUndocksAndDocks)
{
    auto window = std::make_unique<MainWindow>(nullptr, core(), false);
    window->onInitialize();
    const QList<DevView*> docked = window->dockedViewList();
    const int motorTab = static_cast<int>(docked.size());
    ASSERT_GE(motorTab, 1);
    auto* file = qobject_cast<DevViewMpx*>(window->getView(fileDevice()));
    ASSERT_NE(file, nullptr);
    auto* fileUndock = file->findChild<QAction*>("acUndock");
    ASSERT_NE(fileUndock, nullptr);
    // Alone it may not undock; beside other docked views it may.
    const bool severalDocked = motorTab > 1;
    EXPECT_EQ(fileUndock->isVisible(), severalDocked);
    Plugged plugged;
    plugged.motor("U", 7701);
    ASSERT_TRUE(waitUntil([&] { return window->motorsView() != nullptr; }));
    DevViewMotor* motors = window->motorsView();
    EXPECT_EQ(fileUndock->isVisible(), severalDocked) << "hidden until a dock when alone";
    EXPECT_TRUE(motors->form()->acUndock->isVisible());
    window->onShowView(true);
    window->onChange(motorTab);

    motors->form()->acUndock->trigger();
    EXPECT_EQ(window->dockedViewList(), docked);
    EXPECT_EQ(motors->parent(), nullptr);
    EXPECT_TRUE(motors->isVisible()) << "a window of its own";
    EXPECT_EQ(window->tabWidget()->tabBar->count(), motorTab);
    EXPECT_EQ(fileUndock->isVisible(), severalDocked);

    motors->form()->acDock->trigger();
    EXPECT_EQ(window->dockedViewList(), docked + QList<DevView*>({motors}));
    EXPECT_EQ(window->tabWidget()->tabBar->tabText(motorTab), "Motors");
    EXPECT_TRUE(fileUndock->isVisible()) << "two docked views: both may undock";
    EXPECT_TRUE(motors->form()->acUndock->isVisible());
    EXPECT_FALSE(motors->form()->acDock->isVisible());
    EXPECT_EQ(window->allViews().size(), motorTab + 1) << "the views list is unchanged";
    window.reset();
}

// ---------------------------------------------------------------------------------------
// The plug-in's main-window role

TEST(DevhelmPlugin, MainUiSettingAndTheEducationDevice)
{
    {
        Devhelm plugin;
        plugin.initialize(core());
        EXPECT_TRUE(plugin.mainUiRole()) << "no MainUi key: the default devhelm";
    }
    // The setting's value decides, ignoring the case of ASCII letters only.
    struct Case {
        const char* value;
        bool mainUi;
    } cases[] = {
        {"devhelm", true},   {"DEVHELM", true}, {"DevHelm", true},        {"devhelm ", false},
        {" devhelm", false}, {"", false},       {"pyconsola_edu", false}, {"devhelm2", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Devhelm::isMainUiSetting(c.value), c.mainUi) << '"' << c.value << '"';
    // A device that says it is the education device takes the main role away.
    Plugged plugged;
    simhw::ISimDev* edu = plugged.addOnRefresh(13, "Edu", 7601, 22);
    ASSERT_NE(edu, nullptr);
    ASSERT_NE(edu->coreDevice(), nullptr);
    {
        Devhelm plugin;
        plugin.initialize(core());
        EXPECT_TRUE(plugin.isEduDeviceConnected());
        EXPECT_FALSE(plugin.mainUiRole());
    }
    plugged.unplug(7601);
    Devhelm after;
    after.initialize(core());
    EXPECT_FALSE(after.isEduDeviceConnected());
    EXPECT_TRUE(after.mainUiRole());
}

// With a window, the private interface answers from any thread; show runs on the GUI thread.
TEST(DevhelmPlugin, PrivateInterfaceFromAnotherThread)
{
    Plugged plugged;
    zv::IDevMotor* motor = plugged.motor("M", 7501);
    Devhelm plugin;
    plugin.initialize(core());
    plugin.createView(); // no GUI services here: the window is made on this, the GUI thread
    ASSERT_NE(plugin.window(), nullptr);
    plugin.window()->onInitialize();
    auto* api = static_cast<IDevhelm*>(plugin.privateInterface());
    std::vector<int> results;
    bool running = true;
    bool visibleInside = false;
    offGuiThread([&] {
        results = {api->start(motor), api->stop(nullptr), api->setColorMap(motor, 1),
                   api->setAcqParams(reinterpret_cast<zv::IDev*>(&plugin), 1, 1.0), api->show(true)};
        visibleInside = plugin.window()->isVisible();
        running = api->isRunning(motor);
    });
    EXPECT_EQ(results, std::vector<int>({0, 0, 0, 0, 0}));
    EXPECT_TRUE(visibleInside) << "show returned after the window was shown";
    EXPECT_FALSE(running);
    EXPECT_EQ(api->lastAcqResult(motor), 0);
    EXPECT_EQ(api->show(false), 0);
    EXPECT_FALSE(plugin.window()->isVisible());
    EXPECT_EQ(plugin.onClose(), 0);
    EXPECT_EQ(plugin.window(), nullptr);
    EXPECT_EQ(api->show(true), -1);
}
