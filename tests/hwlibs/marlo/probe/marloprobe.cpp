// A probe plug-in for the whole program with the network readout library, listed after
// "devhelm" and "romwriter" in "zarvo.ini". Once the core has started it does, from a thread
// of its own, what a user does: it looks at the devices and the device-control window,
// measures a frame on the board with serial 7, opens "FW Flasher" from the menu of the board
// with serial 8 and flashes an FPGA image and a CPU firmware file through the window's
// buttons and dialogs, then measures again on board 7 while the test switches that board
// off. It knows the windows only by class names, object names and texts, as a plug-in that
// does not link them would.
//
// Environment:
//   MARLO_PROBE_REPORT  file that receives what the probe saw, one "key=value" line each,
//                       ending with "done=1"
//   MARLO_PROBE_FPGA    the FPGA image to flash; MARLO_PROBE_CPU the CPU firmware file
//   MARLO_PROBE_GO      file whose appearance starts the last measurement (after "stage=stop")
//   MARLO_PROBE_SHOTS   optional folder for pictures of the windows
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedLayout>
#include <QTextEdit>
#include <QToolButton>
#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "marloprobe.h"
#include "probekit.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx.h"
#include "zv/IGUI.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxFrame.h"
#include "zv/IZarvo.h"
#include "zv/IZvPlugin.h"
#include "zv/containers.h"

namespace {

using probekit::env;

bool fileExists(const std::string& path)
{
    return std::ifstream(path).good();
}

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
        return 0;
    }
    const char* name() const override { return "marloprobe"; }
    const char* description() const override { return "Drives the network readout through the windows"; }
    zv::IObject* privateInterface() override { return nullptr; }

private:
    static QWidget* topLevel(const char* className, const QString& title = QString())
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (std::string(w->metaObject()->className()) == className && (title.isEmpty() || w->windowTitle() == title))
                return w;
        return nullptr;
    }
    static QWidget* mainWindow() { return topLevel("PluginDevhelm::MainWindow"); }
    static QWidget* flasher() { return topLevel("PluginRomwriter::MainWindow", "Firmware Flasher"); }
    static QStackedLayout* stack()
    {
        QWidget* window = mainWindow();
        QObject* tabs = window ? window->findChild<QObject*>("tabWidget") : nullptr;
        return tabs ? tabs->findChild<QStackedLayout*>() : nullptr;
    }
    // GUI thread: brings tab i to the front; the window title then names its device.
    static void showTab(int i)
    {
        QWidget* window = mainWindow();
        QObject* tabs = window ? window->findChild<QObject*>("tabWidget") : nullptr;
        if (tabs)
            QMetaObject::invokeMethod(tabs, "setCurrentIndex", Q_ARG(int, i));
    }
    static std::string viewsText()
    {
        std::string text;
        QStackedLayout* s = stack();
        for (int i = 0; s && i < s->count(); ++i) {
            const std::string cls = s->widget(i)->metaObject()->className();
            text += (text.empty() ? "" : ",") + cls.substr(cls.rfind(':') + 1);
        }
        return text;
    }
    // GUI thread: the tab whose title names the device, or -1.
    static int tabOf(const std::string& fullName)
    {
        QStackedLayout* s = stack();
        for (int i = 0; s && i < s->count(); ++i) {
            showTab(i);
            if (mainWindow()->windowTitle().contains(QString::fromStdString(" - " + fullName + " ")))
                return i;
        }
        return -1;
    }
    static QAction* findAction(QMenu* menu, const QString& text)
    {
        for (QAction* a : menu ? menu->actions() : QList<QAction*>()) {
            if (a->text() == text)
                return a;
            if (QAction* inner = findAction(a->menu(), text))
                return inner;
        }
        return nullptr;
    }
    // GUI thread: the item of the device's menu button in its tab, or null.
    static QAction* menuItem(int tab, const QString& text)
    {
        QStackedLayout* s = stack();
        if (!s || tab < 0 || tab >= s->count())
            return nullptr;
        for (QToolButton* b : s->widget(tab)->findChildren<QToolButton*>("btZarvoMenu"))
            if (QAction* a = findAction(b->menu(), text))
                return a;
        return nullptr;
    }
    void shoot(QWidget* widget, const std::string& name)
    {
        if (!shots.empty() && widget)
            widget->grab().save(QString::fromStdString(shots + "/" + name + ".png"));
    }
    // GUI thread: closes every visible message box, noting its text under key.
    void acceptBoxes(const std::string& key)
    {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box && box->isVisible()) {
                note(key, box->text().toStdString());
                box->accept();
            }
        }
    }

    zv::IDev* deviceOfSerial(uint32_t serial)
    {
        zv::PtrList<zv::IDev*> list;
        core->deviceList(&list);
        for (zv::IDev* dev : list.vect()) {
            zv::_DevInfo info{};
            dev->deviceInfo(&info);
            if (info.serial == serial)
                return dev;
        }
        return nullptr;
    }

    // The flasher's widgets of one section, found by the section's title.
    struct Section {
        QPushButton* file = nullptr;
        QPushButton* flash = nullptr;
        QLineEdit* edit = nullptr;
        QTextEdit* log = nullptr;
    };
    static Section section(const QString& title)
    {
        Section s;
        QWidget* window = flasher();
        for (QGroupBox* box : window ? window->findChildren<QGroupBox*>() : QList<QGroupBox*>()) {
            if (box->title() != title)
                continue;
            for (QPushButton* b : box->findChildren<QPushButton*>())
                (b->text() == "File" ? s.file : s.flash) = b;
            s.edit = box->findChild<QLineEdit*>();
            s.log = box->findChild<QTextEdit*>();
        }
        return s;
    }
    static std::string logText(QTextEdit* log)
    {
        std::string text;
        for (const QString& line : log ? log->toPlainText().split('\n') : QStringList()) {
            // "2026-01-02 10:11:12 - text": the time stamp is no part of what is compared.
            QString t = line;
            if (t.size() > 22 && t.mid(19, 3) == " - ")
                t = t.mid(22);
            if (t.isEmpty())
                continue;
            text += (text.empty() ? "" : "|") + t.toStdString();
        }
        return text;
    }

    // Waits for the next modal widget of the given kind (bounded); null when none came.
    template <typename W>
    W* waitModal(int timeoutMs)
    {
        W* found = nullptr;
        waitOnGui([&] {
            found = qobject_cast<W*>(QApplication::activeModalWidget());
            return found != nullptr;
        }, timeoutMs);
        return found;
    }

    // One flash through a section: "File" and its dialog, "Flash" and its question, then the
    // progress until the buttons come back, answering the restart notice.
    void flashSection(const std::string& key, const QString& title, const std::string& path)
    {
        onGui([&] {
            Section s = section(title);
            if (s.file)
                QMetaObject::invokeMethod(s.file, "click", Qt::QueuedConnection);
        });
        QFileDialog* dialog = waitModal<QFileDialog>(5000);
        note(key + "_file_dialog", dialog != nullptr);
        if (dialog) {
            const QString file = QString::fromStdString(path);
            onGui([&] {
                dialog->selectNameFilter(QStringLiteral("All Files (*)"));
                dialog->setDirectory(QFileInfo(file).absolutePath());
                dialog->selectFile(file);
                if (dialog->selectedFiles() != QStringList{file})
                    if (auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                        edit->setText(QFileInfo(file).fileName());
            });
            // The dialog may read its folder for a moment before it names the file.
            const bool named = waitOnGui([&] { return dialog->selectedFiles() == QStringList{file}; }, 5000);
            onGui([&] {
                QDialog* plain = dialog;
                if (named)
                    QMetaObject::invokeMethod(plain, [plain] { plain->done(QDialog::Accepted); }, Qt::QueuedConnection);
                else
                    plain->reject();
            });
        }
        const bool chosen = waitOnGui([&] {
            Section s = section(title);
            return s.edit && s.edit->text().toStdString() == path && s.flash && s.flash->isEnabled();
        }, 5000);
        note(key + "_chosen", chosen);
        onGui([&] {
            Section s = section(title);
            if (s.flash)
                QMetaObject::invokeMethod(s.flash, "click", Qt::QueuedConnection);
        });
        QMessageBox* question = waitModal<QMessageBox>(5000);
        if (!question) {
            note(key + "_question", "none");
            return;
        }
        onGui([&] {
            note(key + "_question", question->text().toStdString());
            QMetaObject::invokeMethod(question->button(QMessageBox::Ok), "click", Qt::QueuedConnection);
        });
        // The progress bar as the user sees it, until the result comes.
        std::set<int> seen;
        QMessageBox* notice = nullptr;
        waitOnGui([&] {
            if (auto* bar = flasher() ? flasher()->findChild<QProgressBar*>() : nullptr)
                seen.insert(bar->value());
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box && box != question)
                notice = box;
            Section s = section(title);
            return notice != nullptr || (s.file && s.file->isEnabled());
        }, 60000);
        if (notice)
            onGui([&] {
                note(key + "_notice", notice->text().toStdString());
                QMetaObject::invokeMethod(notice->button(QMessageBox::Ok), "click", Qt::QueuedConnection);
            });
        waitOnGui([&] {
            Section s = section(title);
            return !QApplication::activeModalWidget() && s.file && s.file->isEnabled();
        }, 10000);
        std::string values;
        int between = 0;
        for (int v : seen) {
            values += (values.empty() ? "" : ",") + std::to_string(v);
            between += v > 0 && v < 100 ? 1 : 0;
        }
        note(key + "_progress_steps_between", between);
        // The watcher shows the worker's last progress within its 100 ms tick.
        waitOnGui([&] {
            auto* bar = flasher() ? flasher()->findChild<QProgressBar*>() : nullptr;
            return bar && bar->value() == 100;
        }, 2000);
        onGui([&] {
            auto* bar = flasher() ? flasher()->findChild<QProgressBar*>() : nullptr;
            note(key + "_bar", bar ? bar->value() : -1);
            Section s = section(title);
            note(key + "_log", logText(s.log));
        });
    }

    void run()
    {
        report.open(env("MARLO_PROBE_REPORT"));
        shots = env("MARLO_PROBE_SHOTS");
        if (!core->gui()) {
            note("error", "no GUI");
            note("done", 1);
            return;
        }
        note("visible_at_start", waitOnGui([] { return mainWindow() && mainWindow()->isVisible(); }, 10000));
        waitOnGui([&] { return deviceOfSerial(7) && deviceOfSerial(8) && deviceOfSerial(9); }, 10000);
        onGui([&] { acceptBoxes("box_at_start"); });
        zv::PtrList<zv::IDev*> list;
        core->deviceList(&list);
        for (zv::IDev* dev : list.vect()) {
            zv::_DevInfo info{};
            dev->deviceInfo(&info);
            note("device_" + std::to_string(info.serial),
                 dev->fullName() + ", class " + std::to_string(dev->deviceType()) + ", name " +
                     (info.name ? info.name : "") + ", type " + std::to_string(info.type));
        }
        onGui([&] {
            note("views", viewsText());
            std::string titles;
            for (int i = 0; stack() && i < stack()->count(); ++i) {
                showTab(i);
                titles += mainWindow()->windowTitle().toStdString() + ";";
            }
            note("titles", titles);
        });

        // A frame on board 7, compared with what the board sent.
        auto* a = dynamic_cast<zv::IDevMpx*>(deviceOfSerial(7));
        const std::string nameA = a ? a->fullName() : "-";
        const std::string nameB = deviceOfSerial(8) ? deviceOfSerial(8)->fullName() : "-";
        const std::string nameC = deviceOfSerial(9) ? deviceOfSerial(9)->fullName() : "-";
        int tabA = -1;
        onGui([&] { tabA = tabOf(nameA); });
        note("tab_7", tabA >= 0);
        // The picture shows the frame's whole range, as a user would set it.
        onGui([&] {
            for (QCheckBox* box : mainWindow() ? mainWindow()->findChildren<QCheckBox*>() : QList<QCheckBox*>())
                if (box->text().startsWith("Auto range") && box->isVisible())
                    box->setChecked(true);
        });
        if (a) {
            note("frame_rc", a->doSimpleAcquisition(1, 0.1, ZV_FTYPE_NONE, nullptr));
            zv::IMpxFrame* frame = a->acqFrameRefInc(0);
            std::string verdict = "no frame";
            if (frame) {
                const auto* v = reinterpret_cast<const uint32_t*>(frame->rawData());
                verdict = std::to_string(frame->size()) + " values";
                for (uint64_t i = 0; i < frame->size(); ++i)
                    if (v[i] != marloprobe::counter(i)) {
                        verdict += ", differs at " + std::to_string(i);
                        break;
                    }
                frame->decRefCount();
            }
            note("frame_7", verdict);
        }
        onGui([&] { showTab(tabA); });
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        onGui([&] {
            acceptBoxes("box_after_frame");
            shoot(mainWindow(), "device_window");
        });

        // The DAC panel of board 7: a box per DAC of the device's set; a changed value goes to
        // the device (and the board, which the test looks at).
        if (a && a->dacs()) {
            const int before = a->dacs()->dac(0, 0);
            int boxes = -1, shown = -1;
            onGui([&] {
                QStackedLayout* st = stack();
                QWidget* panel = st && tabA >= 0 ? st->widget(tabA)->findChild<QWidget*>("DacPanel") : nullptr;
                QWidget* columns = panel ? panel->findChild<QWidget*>("wgDacs") : nullptr;
                const QList<QSpinBox*> list = columns ? columns->findChildren<QSpinBox*>() : QList<QSpinBox*>();
                boxes = int(list.size());
                if (!list.isEmpty()) {
                    shown = list[0]->value();
                    list[0]->setValue(before + 1 <= list[0]->maximum() ? before + 1 : before - 1);
                }
            });
            note("dac_boxes", boxes);
            note("dac_count", a->dacs()->count());
            note("dac_shown", shown == before);
            note("dac_changed", waitOnGui([&] { return a->dacs()->dac(0, 0) != before; }, 3000));
        }

        // The flasher is offered to the boards of type 23 only, and opened for board 8.
        int tabB = -1, tabC = -1;
        onGui([&] {
            tabB = tabOf(nameB);
            tabC = tabOf(nameC);
            note("menu_7", menuItem(tabA, "FW Flasher") != nullptr);
            note("menu_8", menuItem(tabB, "FW Flasher") != nullptr);
            note("menu_9", menuItem(tabC, "FW Flasher") != nullptr);
            if (QAction* item = menuItem(tabB, "FW Flasher"))
                QMetaObject::invokeMethod(item, "trigger", Qt::QueuedConnection);
        });
        note("flasher_open", waitOnGui([] { return flasher() && flasher()->isVisible(); }, 5000));
        if (flasher_ready()) {
            flashSection("fpga", "FPGA Firmware", env("MARLO_PROBE_FPGA"));
            flashSection("cpu", "CPU Firmware", env("MARLO_PROBE_CPU"));
            onGui([&] { shoot(flasher(), "flasher"); });
        }

        // Board 7 is switched off during its next exposure.
        note("stage", "stop");
        int viewsBefore = 0;
        onGui([&] { viewsBefore = stack() ? stack()->count() : 0; });
        for (int i = 0; i < 500 && !fileExists(env("MARLO_PROBE_GO")); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (a) {
            const int rc = a->doSimpleAcquisition(1, 0.5, ZV_FTYPE_NONE, nullptr);
            note("stop_failed", rc != 0);
            note("stop_error", a->lastError());
        }
        note("gone_7", waitOnGui([&] { return deviceOfSerial(7) == nullptr; }, 10000));
        // Its view goes from the window on the GUI thread once the core has let it go: waited
        // for (bounded), then the views are listed.
        waitOnGui([&] { return stack() && stack()->count() < viewsBefore; }, 10000);
        bool alive = false;
        onGui([&] {
            acceptBoxes("box_after_stop");
            alive = mainWindow() && mainWindow()->isVisible();
            note("views_after_stop", viewsText());
        });
        note("alive", alive);
        note("done", 1);
    }

    bool flasher_ready()
    {
        bool ok = false;
        onGui([&] { ok = flasher() != nullptr; });
        return ok;
    }

    std::thread worker;
    std::string shots;
};

Probe probe;

} // namespace

extern "C" __attribute__((visibility("default"))) zv::IZvPlugin* zvGetPlugin()
{
    return &probe;
}
