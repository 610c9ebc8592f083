// A probe plug-in for the tests of the whole program, listed after "devhelm" in "zarvo.ini".
// Once the core has started it does what another plug-in or a script would: it calls the
// device-control plug-in's private interface IDevhelm from a thread of its own, plugs and
// unplugs devices of the simulated hardware library (so that the core announces them), and
// looks at the program's top-level widgets on the GUI thread (through IGUI::runInGuiThread).
// It knows the device-control classes only by their class and object names, as a plug-in
// that does not link them would.
//
// Environment:
//   DEVHELM_PROBE_REPORT  file that receives what the probe saw, one "key=value" line each,
//                         ending with "done=1"
//   DEVHELM_PROBE_SIMHW   the simulated hardware library the core loaded (its controls)
//   DEVHELM_PROBE_SHOTS   optional folder for pictures of the main window and the motor view
//   DEVHELM_PROBE_QUIT    instead of the tour: ends the program as a user would, with the
//                         core menu's "Quit" of a tab's tool-bar button ("menu"), or with
//                         "File > Exit" of the motor view ("motor") or of the bias-source
//                         view ("hv"); the program is expected to end by itself. With
//                         "unplug" the first declared device is unplugged from a thread of
//                         the probe and the core menu's "Quit" follows at once; with
//                         "slowunplug" that device runs a measurement that never ends (a
//                         detector that stopped answering), is unplugged, and "Quit" follows
//                         a second later, while the removal still waits for the run
#include <QAbstractButton>
#include <QAction>
#include <QMenu>
#include <QToolButton>
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QModelIndex>
#include <QPixmap>
#include <QScreen>
#include <QStackedLayout>
#include <QTableWidget>
#include <QWidget>

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "idevhelm.h"
#include "probekit.h"
#include "simhwlib/simcontrol.h"
#include "zv/IDev.h"
#include "zv/IGUI.h"
#include "zv/IZarvo.h"
#include "zv/IZvPlugin.h"
#include "zv/containers.h"

namespace {

constexpr uint32_t kPlugSerialA = 9001;
constexpr uint32_t kPlugSerialB = 9002;
constexpr uint32_t kAuxSerial = 9003;
// The first device the library declares.
constexpr uint32_t kDeclaredSerial = simhw::DECLARED_FIRST_SERIAL;

using probekit::env;

class Probe final : public zv::IZvPlugin, probekit::Probe
{
public:
    int initialize(zv::IZarvo* zarvo) override
    {
        core = zarvo;
        return 0;
    }
    int onStart() override
    {
        worker = std::thread([this] { run(); });
        return 0;
    }
    int onClose() override
    {
        if (worker.joinable())
            worker.join();
        if (unplugger.joinable())
            unplugger.join();
        return 0;
    }
    const char* name() const override { return "devhelmprobe"; }
    const char* description() const override { return "Looks at the device-control window"; }
    zv::IObject* privateInterface() override { return nullptr; }

private:
    // GUI thread: the top-level widget of the device-control window.
    static QWidget* mainWindow()
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (std::string(w->metaObject()->className()) == "PluginDevhelm::MainWindow")
                return w;
        return nullptr;
    }
    // GUI thread: the motor table, or null.
    static QTableWidget* motorTable()
    {
        QWidget* window = mainWindow();
        return window ? window->findChild<QTableWidget*>("tblMotors") : nullptr;
    }
    static QObject* motorView()
    {
        QTableWidget* table = motorTable();
        QObject* o = table;
        while (o && std::string(o->metaObject()->className()) != "PluginDevhelm::DevViewMotor")
            o = o->parent();
        return o;
    }
    static std::string rowsText()
    {
        QTableWidget* table = motorTable();
        if (!table)
            return "none";
        std::string text;
        for (int r = 0; r < table->rowCount(); ++r) {
            text += r ? ";" : "";
            for (int c = 0; c < table->columnCount(); ++c) {
                QTableWidgetItem* item = table->item(r, c);
                text += (c ? "," : "") + (item ? item->text().toStdString() : std::string());
            }
        }
        return text;
    }
    // GUI thread: the class names of the views in the window's tabs, in tab order (the order
    // of the tab widget's page stack).
    static std::string viewsText()
    {
        std::string text;
        QWidget* window = mainWindow();
        QObject* tabs = window ? window->findChild<QObject*>("tabWidget") : nullptr;
        auto* stack = tabs ? tabs->findChild<QStackedLayout*>() : nullptr;
        for (int i = 0; stack && i < stack->count(); ++i) {
            const std::string cls = stack->widget(i)->metaObject()->className();
            text += (text.empty() ? "" : ",") + cls.substr(cls.rfind(':') + 1);
        }
        return text;
    }
    // GUI thread: the widget's picture and the whole screen's, into the shots folder.
    void shoot(QWidget* widget, const std::string& name)
    {
        if (shots.empty() || !widget)
            return;
        widget->grab().save(QString::fromStdString(shots + "/" + name + ".png"));
        if (QScreen* screen = QGuiApplication::primaryScreen())
            screen->grabWindow(0).save(QString::fromStdString(shots + "/screen_" + name + ".png"));
    }

    zv::IDev* deviceOfType(int type)
    {
        zv::PtrList<zv::IDev*> list;
        core->deviceList(&list);
        for (zv::IDev* dev : list.vect())
            if (dev->deviceType() == type)
                return dev;
        return nullptr;
    }

    void run()
    {
        report.open(env("DEVHELM_PROBE_REPORT"));
        shots = env("DEVHELM_PROBE_SHOTS");
        zv::IPlugin* plugin = core->plugin("devhelm");
        auto* api = plugin ? static_cast<IDevhelm*>(plugin->privateInterface()) : nullptr;
        if (!api || !core->gui()) {
            note("error", "no devhelm interface or no GUI");
            note("done", 1);
            return;
        }
        note("object_id", api->getObjectID());
        note("object_name", api->getObjectName());
        const std::string how = env("DEVHELM_PROBE_QUIT");
        if (how == "unplug" || how == "slowunplug") {
            unplugThenQuit(api, how == "slowunplug");
            return;
        }
        if (!how.empty()) {
            quit(how);
            return;
        }

        // The start: shown at once in the main role, else hidden.
        const bool shown = waitOnGui([] { return mainWindow() && mainWindow()->isVisible(); }, 3000);
        note("visible_at_start", shown);
        onGui([&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(w);
                if (box && box->isVisible()) {
                    note("warning_title", box->windowTitle().toStdString());
                    note("warning_text", box->text().toStdString());
                    box->accept();
                }
            }
            QWidget* window = mainWindow();
            note("title", window ? window->windowTitle().toStdString() : "none");
            note("views", viewsText());
            note("motor_rows", rowsText());
            auto* label = window ? qobject_cast<QLabel*>(window->findChild<QWidget*>("noDevicesLabel")) : nullptr;
            note("no_device_label", label ? label->text().toStdString() : "none");
        });

        // The private interface from this thread.
        zv::IDev* file = deviceOfType(ZV_DEVTYPE_DATADEV);
        note("show_true", api->show(true));
        onGui([&] {
            QWidget* window = mainWindow();
            note("visible_after_show", window && window->isVisible());
        });
        note("start_null", api->start(nullptr));
        note("running_null", api->isRunning(nullptr));
        note("color_map_file", file ? api->setColorMap(file, 2) : -99);
        note("running_file", file ? api->isRunning(file) : -99);

        // The file tab replays the first sample, as a user's click on Start does.
        if (file) {
            onGui([] {
                QWidget* window = mainWindow();
                auto* startButton = window ? window->findChild<QAbstractButton*>("btStartStop") : nullptr;
                if (startButton)
                    startButton->click();
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            onGui([this] { shoot(mainWindow(), "main"); });
        }

        // Scripted hot-plug through the core: two motors, then an auxiliary device.
        auto factory = reinterpret_cast<zv::GetHwLibFunc>(
            dlsym(dlopen(env("DEVHELM_PROBE_SIMHW").c_str(), RTLD_NOW), "zvGetHwLib"));
        simhw::ISimHwLib* sim = factory ? simhw::control(factory()) : nullptr;
        if (sim) {
            const int before = [&] {
                int rows = 0;
                onGui([&] { rows = motorTable() ? motorTable()->rowCount() : 0; });
                return rows;
            }();
            // Found by the core's next refresh of the devices, as a user's "Refresh Devices".
            for (auto [serial, motorName] : {std::pair{kPlugSerialA, "StageA"}, std::pair{kPlugSerialB, "StageB"}})
                if (simhw::ISimDev* added = sim->addDeviceOnRefresh(ZV_DEVTYPE_MOTOR, "Stage", serial))
                    added->motorSetup()->name = motorName;
            core->refreshDevices();
            waitOnGui([&] { return motorTable() && motorTable()->rowCount() == before + 2; }, 5000);
            onGui([&] { note("motor_rows_plugged", rowsText()); });
            sim->addDevice(ZV_DEVTYPE_AUX, "Aux", kAuxSerial);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            onGui([&] { note("views_with_aux", viewsText()); });
            zv::IDev* motor = deviceOfType(ZV_DEVTYPE_MOTOR);
            note("start_motor", api->start(motor));
            note("running_motor", api->isRunning(motor));

            // The motor view in front, the first plugged motor selected, then unplugged.
            onGui([&] {
                QObject* view = motorView();
                QWidget* window = mainWindow();
                QObject* tabs = window ? window->findChild<QObject*>("tabWidget") : nullptr;
                QWidget* page = qobject_cast<QWidget*>(view);
                auto* stack = tabs ? tabs->findChild<QStackedLayout*>() : nullptr;
                if (stack && page)
                    QMetaObject::invokeMethod(tabs, "setCurrentIndex", Q_ARG(int, stack->indexOf(page)));
                if (view && motorTable())
                    QMetaObject::invokeMethod(view, "on_tblMotors_clicked",
                                              Q_ARG(QModelIndex, motorTable()->model()->index(before, 0)));
                note("title_motors", window ? window->windowTitle().toStdString() : "none");
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            onGui([this] { shoot(mainWindow(), "motors"); });
            sim->unplug(kPlugSerialA);
            onGui([&] {
                note("motor_rows_unplugged", rowsText());
                QWidget* window = mainWindow();
                auto* stop = window ? window->findChild<QAbstractButton*>("btStop") : nullptr;
                note("stop_enabled_after_unplug", stop && stop->isEnabled());
            });
            // An unknown device's removal changes nothing.
            sim->unplug(kAuxSerial);
            onGui([&] { note("views_after_aux", viewsText()); });
            sim->unplug(kPlugSerialB);
            onGui([&] { note("motor_rows_end", rowsText()); });
        }

        // Hiding and showing again; without the main role closing the window keeps the
        // program running.
        note("show_false", api->show(false));
        onGui([&] { note("visible_after_hide", mainWindow() && mainWindow()->isVisible()); });
        note("show_again", api->show(true));
        onGui([&] {
            QWidget* window = mainWindow();
            note("visible_again", window && window->isVisible());
            note("active_again", window && window->isActiveWindow());
        });
        note("done", 1);
    }

    // GUI thread: the action that ends the program the way named, or null.
    static QAction* quitAction(const std::string& how)
    {
        QWidget* window = mainWindow();
        if (!window)
            return nullptr;
        if (how == "menu") {
            for (QToolButton* button : window->findChildren<QToolButton*>("btZarvoMenu"))
                if (button->menu())
                    for (QAction* a : button->menu()->actions())
                        if (a->text() == "Quit")
                            return a;
            return nullptr;
        }
        const char* viewClass = how == "motor" ? "PluginDevhelm::DevViewMotor" : "PluginDevhelm::DevViewHvSource";
        for (QWidget* w : window->findChildren<QWidget*>())
            if (std::string(w->metaObject()->className()) == viewClass)
                return w->findChild<QAction*>("acExit");
        return nullptr;
    }

    // Triggers the quit action on the GUI thread; the trigger has to return before the
    // program goes (the exit then closes this plug-in, which waits for this thread).
    void quit(const std::string& how)
    {
        const bool found = waitOnGui([&] { return quitAction(how) != nullptr; }, 10000);
        note("quit_action_found", found);
        if (found) {
            onGui([&] {
                if (QAction* action = quitAction(how))
                    action->trigger();
            });
            note("quit_returned", 1);
        }
        note("done", 1);
    }

    // The simulated library's controls, or null.
    static simhw::ISimHwLib* simControls()
    {
        auto factory = reinterpret_cast<zv::GetHwLibFunc>(
            dlsym(dlopen(env("DEVHELM_PROBE_SIMHW").c_str(), RTLD_NOW), "zvGetHwLib"));
        return factory ? simhw::control(factory()) : nullptr;
    }

    // The unplug of the first declared device from a thread of its own, then the core menu's
    // "Quit" (slow: after a measurement that never ends was started, and a second later).
    void unplugThenQuit(IDevhelm* api, bool slow)
    {
        simhw::ISimHwLib* sim = simControls();
        simhw::ISimDev* device = sim ? sim->device(kDeclaredSerial) : nullptr;
        zv::IDev* coreDevice = device ? device->coreDevice() : nullptr;
        note("unplug_device_found", coreDevice != nullptr);
        const bool tab = waitOnGui([&] { return quitAction("menu") != nullptr; }, 10000);
        if (!coreDevice || !tab) {
            note("done", 1);
            return;
        }
        if (slow) {
            device->pixelSetup()->script.end = simhw::AcqScript::End::Silent;
            api->setAcqParams(coreDevice, 1, 0.01);
            note("start", api->start(coreDevice));
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!api->isRunning(coreDevice) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            note("running_before_unplug", api->isRunning(coreDevice));
        }
        unplugger = std::thread([sim] { sim->unplug(kDeclaredSerial); });
        if (slow)
            std::this_thread::sleep_for(std::chrono::seconds(1));
        quit("menu");
    }

    std::thread worker;
    // Joined when the plug-in closes, after the quit.
    std::thread unplugger;
    std::string shots;
};

Probe probe;

} // namespace

extern "C" __attribute__((visibility("default"))) zv::IZvPlugin* zvGetPlugin() { return &probe; }
