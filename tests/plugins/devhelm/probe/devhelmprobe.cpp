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
//   DEVHELM_PROBE_EXIT    instead of the tour: "<loop>,<road>". The first declared device's
//                         Count is set to 777, then a loop of the kind named runs on the GUI
//                         thread ("file" a file dialog, "box" a message box, "input" an
//                         input dialog, "nested" a box above a box, "progress" a non-modal
//                         progress dialog turned by hand, "wmprogress" a window-modal one
//                         turned by hand, "savedata" the device window's File > Save Data of
//                         300 measured frames into DEVHELM_PROBE_SAVE_DIR as text files,
//                         "h5save" the same into one "frames.h5", "pixelsave" the device's
//                         Save Data of a data-driven run's 2 000 000 pixel events into one
//                         "frames.t3pa" (the first declared device a Timepix3; the save runs
//                         on a thread of its own), "measure" a run of the
//                         device window's Start, "hungstart" one whose start never answers,
//                         "clustering" the Clustering window's "Replay data..." file dialog,
//                         "spectrabox" a box of the Spectra Imaging window, "consoleloop" and
//                         "consoleinput" a script of the scripting console in an endless loop
//                         or waiting in input(), "consoletyped" an endless loop typed into the
//                         console's window; those plug-ins are listed too). "in_loop=1" is
//                         noted once it runs; the road ("quit" the core menu's Quit, "close"
//                         the main window's close, "exitgui" exitZarvo from a timer of the
//                         GUI thread, "exitthread" exitZarvo from the probe's thread, any
//                         other: nothing, the test ends the program) follows. The loop notes
//                         "loop_returned=1" and whether the window was still there then.
//   DEVHELM_PROBE_HOLDS   instead of the tour: ";"-separated entries of the device's menu
//                         ("Clustering") or of the core menu. Each is opened in turn (for every
//                         device whose menu has it), and "holds_<entry>=" notes the buttons of
//                         the windows that it opened that hold a double click's second half
//                         back. With "FW Flasher" among them,
//                         a Medipix3 network readout is plugged in first, the one device kind
//                         that the flasher serves.
#include <QAbstractButton>
#include <QElapsedTimer>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QInputDialog>
#include <QKeyEvent>
#include <QPointer>
#include <QProgressDialog>
#include <QThread>
#include <QTimer>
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
#include <set>
#include <string>
#include <thread>

#include "idevhelm.h"
#include "ipyconsola.h"
#include "probekit.h"
#include "simhwlib/simcontrol.h"
#include "windowend.h"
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
// The Medipix3 readout plugged in for the firmware flasher (see DEVHELM_PROBE_HOLDS).
constexpr uint32_t kFlashableSerial = 4723;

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
    // GUI thread: the first action of the program's windows with the text, or null.
    static QAction* namedAction(const QString& text)
    {
        for (QWidget* top : QApplication::topLevelWidgets())
            for (QAction* a : top->findChildren<QAction*>())
                if (a->text() == text)
                    return a;
        return nullptr;
    }
    // GUI thread: the top-level widget of the class, or null.
    static QWidget* topLevel(const char* className)
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (std::string(w->metaObject()->className()) == className)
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
        if (const std::string holds = env("DEVHELM_PROBE_HOLDS"); !holds.empty()) {
            reportHolds(holds);
            note("done", 1);
            return;
        }
        if (const std::string exit = env("DEVHELM_PROBE_EXIT"); !exit.empty()) {
            exitInsideLoop(api, exit.substr(0, exit.find(',')), exit.substr(exit.find(',') + 1));
            return;
        }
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

    // GUI thread: whether a loop of the kind runs now.
    static bool loopRuns(const std::string& loop)
    {
        if (loop == "progress")
            return !qApp->findChildren<QObject*>("zvwinTurnedLoop", Qt::FindDirectChildrenOnly).isEmpty() &&
                   !QApplication::activeModalWidget();
        if (loop == "pixelsave") {
            // The save's thread runs: its progress dialog is there (it shows only after a
            // second).
            if (QApplication::activeModalWidget())
                return false;
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* progress = qobject_cast<QProgressDialog*>(w))
                    if (progress->labelText() == "Saving data...")
                        return true;
            return false;
        }
        if (loop == "savedata" || loop == "h5save") {
            // The save's own progress dialog shows.
            if (QApplication::activeModalWidget())
                return false;
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* progress = qobject_cast<QProgressDialog*>(w))
                    if (progress->isVisible() && progress->labelText() == "Saving files...")
                        return true;
            return false;
        }
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return false;
        if (loop == "nested")
            return modal->property("probeInner").toBool();
        if (loop == "file" || loop == "clustering")
            return modal->inherits("QFileDialog");
        if (loop == "input")
            return modal->inherits("QInputDialog");
        if (loop == "wmprogress")
            return modal->inherits("QProgressDialog");
        return modal->inherits("QMessageBox");
    }

    // GUI thread: answers the dialogs of the device window's Save Data (all frames, into
    // folder as ASCII matrices); true when one was answered.
    static bool answerSaveDialogs(const std::string& folder, const std::string& extension)
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return false;
        if (QString(modal->metaObject()->className()).endsWith("DlgSaveData")) {
            if (auto* raw = modal->findChild<QAbstractButton*>("rbSaveRaw"))
                raw->click();
            QMetaObject::invokeMethod(modal, "accept", Qt::QueuedConnection);
            return true;
        }
        if (auto* files = qobject_cast<QFileDialog*>(modal)) {
            for (const QString& filter : files->nameFilters())
                if (filter.contains(QString::fromStdString("*." + extension)))
                    files->selectNameFilter(filter);
            files->setDirectory(QString::fromStdString(folder));
            if (auto* name = files->findChild<QLineEdit*>("fileNameEdit"))
                name->setText(QString::fromStdString("frames." + extension));
            if (auto* buttons = files->findChild<QDialogButtonBox*>("buttonBox"))
                for (QAbstractButton* button : buttons->buttons())
                    if (buttons->buttonRole(button) == QDialogButtonBox::AcceptRole) {
                        QMetaObject::invokeMethod(button, "click", Qt::QueuedConnection);
                        return true;
                    }
            return false;
        }
        return false;
    }

    // GUI thread: runs the loop of the kind named until it returns (the exit makes it), then
    // notes that it returned and whether the main window was still there.
    void runLoop(const std::string& loop)
    {
        QWidget* window = mainWindow();
        QPointer<QWidget> guard(window);
        if (loop == "file") {
            QFileDialog::getOpenFileName(window, "Probe file dialog");
        } else if (loop == "box") {
            QMessageBox::information(window, "Probe box", "A box");
        } else if (loop == "input") {
            QInputDialog::getText(window, "Probe input", "Text:");
        } else if (loop == "nested") {
            QMessageBox outer(QMessageBox::Information, "Probe outer box", "Outer", QMessageBox::Ok, window);
            QTimer::singleShot(100, &outer, [&outer] {
                QMessageBox inner(QMessageBox::Information, "Probe inner box", "Inner", QMessageBox::Ok, &outer);
                inner.setProperty("probeInner", true);
                inner.exec();
            });
            outer.exec();
        } else if (loop == "progress" || loop == "wmprogress") {
            // Turned by hand as a window's save does: the non-modal one tells the exit that it
            // runs, the window-modal one is seen as a modal window and ends on its cancel.
            std::unique_ptr<zvwin::TurnedLoop> turned(loop == "progress" ? new zvwin::TurnedLoop : nullptr);
            QProgressDialog dialog("Probe progress", "Abort", 0, 1000000, window);
            if (loop == "wmprogress")
                dialog.setWindowModality(Qt::WindowModal);
            dialog.setMinimumDuration(0);
            QElapsedTimer clock;
            clock.start();
            for (int i = 0; clock.elapsed() < 60000; ++i) {
                dialog.setValue(i % 1000000);
                QCoreApplication::processEvents();
                if (dialog.wasCanceled() || (turned && turned->endAsked()))
                    break;
                QThread::msleep(2);
            }
        } else if (loop == "clustering" || loop == "spectrabox") {
            // The plug-in's window, opened from the device's menu.
            const bool clustering = loop == "clustering";
            QAction* open = namedAction(clustering ? "Clustering" : "Spectra Imaging");
            note("window_action_found", open != nullptr);
            if (open)
                open->trigger();
            // The plug-in makes its window on a later turn of the loop.
            const char* windowClass = clustering ? "PluginClustering::MainWindow" : "PluginHuescan::MainWindow";
            QElapsedTimer clock;
            clock.start();
            while (open && !topLevel(windowClass) && clock.elapsed() < 10000) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
                QThread::msleep(5);
            }
            QWidget* plugin = topLevel(windowClass);
            note("plugin_window", plugin != nullptr);
            if (plugin && clustering) {
                if (auto* replay = plugin->findChild<QAbstractButton*>("btReplay"))
                    replay->click();
            } else if (plugin) {
                QMessageBox::information(plugin, "Probe box", "A box of the window");
            }
        } else if (loop == "savedata" || loop == "h5save" || loop == "pixelsave") {
            QTimer answer;
            const std::string folder = env("DEVHELM_PROBE_SAVE_DIR");
            const std::string extension = loop == "h5save" ? "h5" : loop == "pixelsave" ? "t3pa" : "txt";
            QObject::connect(&answer, &QTimer::timeout, [folder, extension] { answerSaveDialogs(folder, extension); });
            answer.start(20);
            QAction* save = nullptr;
            for (QAction* a : window ? window->findChildren<QAction*>("acSaveData") : QList<QAction*>())
                save = a->isEnabled() ? a : save;
            note("save_action_found", save != nullptr);
            if (save)
                save->trigger();
        }
        note("loop_returned", 1);
        note("window_at_return", !guard.isNull());
    }

    // Sets the Count, runs the loop on the GUI thread (a queued call, so that this thread goes
    // on) and, once it runs, takes the road.
    void exitInsideLoop(IDevhelm* api, const std::string& loop, const std::string& road)
    {
        simhw::ISimHwLib* sim = simControls();
        simhw::ISimDev* device = sim ? sim->device(kDeclaredSerial) : nullptr;
        zv::IDev* coreDevice = device ? device->coreDevice() : nullptr;
        const bool tab = waitOnGui([&] { return quitAction("menu") != nullptr; }, 10000);
        note("device_found", coreDevice != nullptr && tab);
        if (!coreDevice || !tab) {
            note("done", 1);
            return;
        }
        onGui([] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
                    box->accept();
        });
        if (loop == "measure" || loop == "hungstart") {
            // A long run of the window's Start: 777 frames of 50 ms, or one whose start never
            // answers.
            if (loop == "hungstart")
                device->pixelSetup()->script.end = simhw::AcqScript::End::Silent;
            note("count_set", api->setAcqParams(coreDevice, 777, 0.05));
            onGui([this] {
                QWidget* window = mainWindow();
                for (QToolButton* start : window ? window->findChildren<QToolButton*>("btStartStop") : QList<QToolButton*>())
                    if (start->isVisible() && start->isEnabled()) {
                        note("start_clicked", 1);
                        start->click();
                        break;
                    }
            });
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!api->isRunning(coreDevice) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Inside the run a while.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            note("in_loop", api->isRunning(coreDevice));
            note("done", 1);
            return;
        }
        if (loop == "consoletyped") {
            zv::IPlugin* plugin = core->plugin("pyconsola");
            auto* console = plugin ? static_cast<IPyconsola*>(plugin->privateInterface()) : nullptr;
            note("console_found", console != nullptr);
            note("count_set", api->setAcqParams(coreDevice, 777, 0.001));
            const std::string folder = env("DEVHELM_PROBE_SAVE_DIR");
            const std::string marker = folder + "/typed_runs";
            const std::string started = folder + "/started.py";
            std::ofstream(started) << "pass\n";
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            if (console) {
                console->showWindow();
                // Refused until the console's interpreter has started.
                while (console->runScript(started.c_str()) != 0 && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            QPointer<QWidget> prompt;
            waitOnGui([&] {
                for (QWidget* w : QApplication::allWidgets())
                    if (w->inherits("QPyConsole") && w->isVisible())
                        prompt = w;
                return !prompt.isNull();
            }, 20000);
            note("console_widget", !prompt.isNull());
            // Typed as a user types: key events queued on the GUI thread (made there, so that
            // nothing but the queue hands them over), the loop's line then an empty one.
            const auto type = [&](const QString& text) {
                for (QChar c : text) {
                    QCoreApplication::postEvent(prompt, new QKeyEvent(QEvent::KeyPress, 0, Qt::NoModifier, QString(c)));
                    QCoreApplication::postEvent(prompt, new QKeyEvent(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c)));
                }
                QCoreApplication::postEvent(prompt, new QKeyEvent(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r"));
                QCoreApplication::postEvent(prompt, new QKeyEvent(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier, "\r"));
            };
            if (prompt)
                onGui([&] {
                    type(QStringLiteral("open(r'%1', 'w').close()").arg(QString::fromStdString(marker)));
                    type(QStringLiteral("while True: pass"));
                    type(QString());
                });
            bool runs = false;
            while (!runs && std::chrono::steady_clock::now() < until) {
                runs = std::ifstream(marker).good();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // Well inside the loop, past the time after which it serves events.
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            note("in_loop", runs);
            if (runs && road == "quit") {
                // Served from within the loop, as the user's click on Quit is.
                onGui([this] {
                    QTimer::singleShot(0, qApp, [] {
                        if (QAction* action = quitAction("menu"))
                            action->trigger();
                    });
                });
                note("road_taken", 1);
            }
            note("done", 1);
            return;
        }
        if (loop == "consoleloop" || loop == "consoleinput") {
            zv::IPlugin* plugin = core->plugin("pyconsola");
            auto* console = plugin ? static_cast<IPyconsola*>(plugin->privateInterface()) : nullptr;
            note("console_found", console != nullptr);
            note("count_set", api->setAcqParams(coreDevice, 777, 0.001));
            const std::string folder = env("DEVHELM_PROBE_SAVE_DIR");
            const std::string marker = folder + "/script_runs";
            const std::string script = folder + "/script.py";
            std::ofstream(script) << "open(r'" << marker << "', 'w').write('1')\n"
                                  << (loop == "consoleloop" ? "while True:\n    pass\n" : "input()\n");
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            if (console) {
                console->showWindow();
                // Refused until the console's interpreter has started.
                int queued = -1;
                while ((queued = console->runScript(script.c_str())) != 0 && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                note("script_queued", queued);
            }
            bool runs = false;
            while (!runs && std::chrono::steady_clock::now() < until) {
                runs = std::ifstream(marker).good();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            note("in_loop", runs);
            note("done", 1);
            return;
        }
        if (loop == "pixelsave") {
            // A data-driven run whose events take the save a while.
            std::vector<zv::_RawTpx3Pixel> events;
            for (uint32_t n = 0; n < 2000000; ++n)
                events.push_back(simhw::ddEvent(n));
            device->pixelSetup()->ddEvents = std::move(events);
            note("type_set", api->setAcqType(coreDevice, 3));
            api->setAcqParams(coreDevice, 1, 0.05);
        }
        if (loop == "savedata" || loop == "h5save" || loop == "pixelsave") {
            // The frames to save: 300 short ones.
            if (loop != "pixelsave")
                api->setAcqParams(coreDevice, 300, 0.001);
            note("start", api->start(coreDevice));
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            while (api->isRunning(coreDevice) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            note("measured", !api->isRunning(coreDevice));
        }
        note("count_set", api->setAcqParams(coreDevice, 777, 0.001));
        loopKind = loop;
        core->gui()->runInGuiThread(
            [](unsigned long long user) {
                auto* self = reinterpret_cast<Probe*>(user);
                self->runLoop(self->loopKind);
            },
            reinterpret_cast<unsigned long long>(this), false);
        const bool running = waitOnGui([&] { return loopRuns(loop); }, 20000);
        note("in_loop", running);
        if (!running) {
            onGui([this] {
                QWidget* modal = QApplication::activeModalWidget();
                note("seen", modal ? std::string(modal->metaObject()->className()) + " \"" +
                                         modal->windowTitle().toStdString() + "\""
                                   : std::string("no modal window"));
            });
            note("done", 1);
            return;
        }
        if (road == "exitthread") {
            note("exit_returned", core->exitZarvo() == 0);
        } else if (road == "quit" || road == "close" || road == "exitgui") {
            onGui([this, road] {
                QTimer::singleShot(0, qApp, [this, road] {
                    if (road == "quit") {
                        if (QAction* action = quitAction("menu"))
                            action->trigger();
                    } else if (road == "close") {
                        if (QWidget* window = mainWindow())
                            window->close();
                    } else {
                        core->exitZarvo();
                    }
                });
            });
        }
        note("road_taken", 1);
        note("done", 1);
    }

    // Opens each entry's window (see DEVHELM_PROBE_HOLDS) and notes its held buttons.
    void reportHolds(const std::string& entries)
    {
        waitOnGui([] { return quitAction("menu") != nullptr; }, 10000);
        // The firmware flasher serves only a network Medipix3 readout (hardware type 23): one
        // is plugged in for it.
        if (entries.find("FW Flasher") != std::string::npos)
            if (simhw::ISimHwLib* sim = simControls()) {
                sim->addFamilyDeviceOfInfoType("mpx3", "SimFlashable", kFlashableSerial, 23);
                waitOnGui([] { return namedAction("FW Flasher") != nullptr; }, 10000);
            }
        size_t from = 0;
        while (from < entries.size()) {
            const size_t end = std::min(entries.find(';', from), entries.size());
            const std::string entry = entries.substr(from, end - from);
            from = end + 1;
            // The buttons that the entry's windows bring are those that were not shown before
            // (a plug-in may make its window hidden, at its load).
            std::set<QAbstractButton*> before;
            const auto allButtons = [] {
                std::vector<QAbstractButton*> list;
                for (QWidget* w : QApplication::topLevelWidgets())
                    for (QAbstractButton* b : w->isVisible() ? w->findChildren<QAbstractButton*>() : QList<QAbstractButton*>())
                        list.push_back(b);
                return list;
            };
            const auto added = [&] {
                std::vector<QAbstractButton*> list;
                for (QAbstractButton* b : allButtons())
                    if (!before.count(b))
                        list.push_back(b);
                return list;
            };
            onGui([&] {
                for (QAbstractButton* b : allButtons())
                    before.insert(b);
                // The entry of every device that has it.
                std::set<QAction*> entryActions;
                for (QWidget* top : QApplication::topLevelWidgets())
                    for (QAction* a : top->findChildren<QAction*>())
                        if (a->text() == QString::fromStdString(entry))
                            entryActions.insert(a);
                for (QAction* open : entryActions)
                    open->trigger();
            });
            waitOnGui([&] { return !added().empty(); }, 10000);
            // The window's own parts may follow on later turns of the loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            std::string held;
            onGui([&] {
                std::set<std::string> names;
                for (QAbstractButton* b : added())
                    if (b->findChild<QObject*>("zvStartButtonHold", Qt::FindDirectChildrenOnly))
                        names.insert(b->objectName().toStdString());
                for (const std::string& name : names)
                    held += (held.empty() ? "" : ",") + name;
            });
            note("holds_" + entry, held);
        }
    }

    std::string loopKind;
    std::thread worker;
    // Joined when the plug-in closes, after the quit.
    std::thread unplugger;
    std::string shots;
};

Probe probe;

} // namespace

extern "C" __attribute__((visibility("default"))) zv::IZvPlugin* zvGetPlugin() { return &probe; }
