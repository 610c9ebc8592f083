// A device unplugged while its tab saves frames, with the progress loop serving events
// between files: the loop stops at its next step, the files already written stay whole, the
// tab goes once the loop has returned (deleting it inside the loop freed the view under its
// own save), a box says how many files were written, and the window goes on working. Run
// under AddressSanitizer.
#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "devctrlmpx.h"
#include "devhelmhost.h"
#include "devview.h"
#include "dlgsavedata.h"
#include "mainwindow.h"
#include "modalscript.h"
#include "simplug.h"
#include "zv/IDataMgr.h"
#include "zv/IMpxFrame.h"

using namespace devhelmtest;
using namespace PluginDevhelm;
namespace fs = std::filesystem;

namespace {

constexpr unsigned kFrames = 200;
// The unplug comes once the save has passed this many frames.
constexpr int kUnplugAt = 10;

std::string freshFolder(const std::string& name)
{
    const std::string dir = appDir() + "/files/" + name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// The frame files (not their descriptions) in dir.
std::vector<fs::path> frameFiles(const std::string& dir, const std::string& extension)
{
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file() && e.path().extension() == extension)
            files.push_back(e.path());
    return files;
}

// The save dialog's filter of the file type with extension (".txt"), picked, and path typed.
ModalStep saveAs(const QString& path, const QString& extension)
{
    return stepOn<QFileDialog>("save as " + path.toStdString(), [=](QFileDialog* dialog) {
        for (const QString& filter : dialog->nameFilters())
            if (filter.endsWith("(*" + extension + ")"))
                dialog->selectNameFilter(filter);
        dialog->setDirectory(QFileInfo(path).absolutePath());
        dialog->findChild<QLineEdit*>("fileNameEdit")->setText(path);
        static_cast<QDialog*>(dialog)->accept();
    });
}

ModalStep chooseInSaveData(const char* button)
{
    return stepOn<DlgSaveData>(std::string("tick ") + button, [=](DlgSaveData* dialog) {
        dialog->findChild<QRadioButton*>(button)->setChecked(true);
        dialog->findChild<QDialogButtonBox*>("bbOkCancel")->button(QDialogButtonBox::Ok)->click();
    });
}

QProgressDialog* progressDialog(const QString& label)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QProgressDialog*>(w); dialog && dialog->labelText() == label)
            return dialog;
    return nullptr;
}

// Runs the device's acquisition of count frames through the tab's controller.
bool acquire(DevCtrlMpx* ctrl, unsigned count)
{
    AcqParams& p = ctrl->acqParams();
    p = AcqParams();
    p.count = count;
    p.time = 0.001;
    ctrl->startAcq();
    return waitUntil([&] { return !ctrl->isAcqRunning() && ctrl->acqFrameCount() == count; }, 60000);
}

// The device-control window with the tab of a Medipix3 device plugged in for the test, which
// has measured frames frames.
struct TabWithFrames {
    std::unique_ptr<MainWindow> window;
    zv::IDev* device = nullptr;
    QPointer<DevView> view;
    qsizetype tabsBefore = 0;
};

void openTabWithFrames(TabWithFrames& tab, const char* name, uint32_t serial, unsigned frames)
{
    tab.window = std::make_unique<MainWindow>(nullptr, core(), false);
    tab.window->onInitialize();
    ASSERT_NE(simLibrary()->addFamilyDevice("mpx3", name, serial), nullptr);
    tab.device = simLibrary()->device(serial)->coreDevice();
    ASSERT_NE(tab.device, nullptr);
    ASSERT_TRUE(waitUntil([&] { return tab.window->getView(tab.device) != nullptr; }));
    tab.view = tab.window->getView(tab.device);
    tab.tabsBefore = tab.window->dockedViewList().size();
    ASSERT_TRUE(acquire(tab.window->getView(tab.device)->controller(), frames));
}

} // namespace

// File > Save Data... of every acquired frame, one file each ("acquired data" and "all frames
// as shown"), with the device unplugged from the library's side part way.
TEST(MainWindowUnplug, DeviceUnpluggedWhileSavingData)
{
    struct Case {
        const char* button;   // in the Save Data dialog
        const char* progress; // the progress dialog's text
        const char* counted;  // what the notice counts
    };
    const Case cases[] = {{"rbSaveRaw", "Saving files...", "files"},
                          {"rbSaveAllFrames", "Saving files...", "frames"}};
    uint32_t serial = 8470;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        ++serial;
        TabWithFrames tab;
        ASSERT_NO_FATAL_FAILURE(openTabWithFrames(tab, "SavedWhileUnplugged", serial, kFrames));
        MainWindow* window = tab.window.get();
        zv::IDev* device = tab.device;
        QPointer<DevView>& view = tab.view;
        const qsizetype tabsBefore = tab.tabsBefore;

        const std::string dir = freshFolder(std::string("unplugsave_") + c.button);
        const QString target = QString::fromStdString(dir + "/run.txt");
        ModalScript script(20000);
        script.then(chooseInSaveData(c.button)).then(saveAs(target, ".txt"));

        // Part way through the save, the unplug, from a thread of the library's side.
        std::atomic<bool> unplugged{false};
        std::thread unplug;
        QTimer poll;
        poll.setInterval(5);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            QProgressDialog* progress = progressDialog(c.progress);
            if (!progress || progress->value() < kUnplugAt || unplug.joinable())
                return;
            unplug = std::thread([&] {
                simLibrary()->unplug(serial);
                unplugged = true;
            });
        });
        poll.start();
        QPointer<QAction> save = view->findChild<QAction*>("acSaveData");
        ASSERT_TRUE(save);
        save->trigger();
        poll.stop();
        ASSERT_TRUE(unplug.joinable()) << "the save never reached frame " << kUnplugAt;
        EXPECT_TRUE(waitUntil([&] { return unplugged.load(); }, 20000));
        unplug.join();
        EXPECT_TRUE(waitUntil([&] { return view.isNull(); })) << "the tab was never deleted";
        EXPECT_EQ(window->dockedViewList().size(), tabsBefore - 1);
        EXPECT_EQ(window->getView(device), nullptr);

        // The files written stay, each a whole frame; the save stopped well before the end.
        const std::vector<fs::path> files = frameFiles(dir, ".txt");
        EXPECT_GE(files.size(), size_t(kUnplugAt));
        EXPECT_LT(files.size(), size_t(kFrames));
        for (const fs::path& file : files) {
            zv::IData* data = core()->dataMgr()->loadData(file.string().c_str(), 0);
            zv::IMpxFrame* frame = data ? data->asIMpxFrame(0) : nullptr;
            ASSERT_NE(frame, nullptr) << file << " cannot be read back";
            EXPECT_EQ(frame->width(), 256u);
            EXPECT_EQ(frame->height(), 256u);
            if (static_cast<zv::IData*>(frame) != data)
                frame->decRefCount();
            data->decRefCount();
        }

        // The box names what was written, without holding anything while nobody answers it.
        auto* notice = window->findChild<QMessageBox*>("removalNotice");
        ASSERT_NE(notice, nullptr) << "no message about the stopped save";
        EXPECT_FALSE(notice->isModal());
        EXPECT_EQ(notice->text(), QString("Saving stopped: the device was removed; %1 of %2 %3 were written.")
                                      .arg(files.size())
                                      .arg(kFrames)
                                      .arg(c.counted));
        notice->button(QMessageBox::Ok)->click();
        EXPECT_TRUE(waitUntil([&] { return window->findChild<QMessageBox*>("removalNotice") == nullptr; }));

        // The window goes on: a device plugged in afterwards gets its tab.
        Plugged plugged;
        ASSERT_NE(simLibrary()->addFamilyDevice("mpx2", "AfterTheUnplug", serial + 100), nullptr);
        plugged.adopt(serial + 100);
        zv::IDev* next = simLibrary()->device(serial + 100)->coreDevice();
        EXPECT_TRUE(waitUntil([&] { return window->getView(next) != nullptr; }));
        script.forget();
    }
}

// The unplug while a file dialog of the tab is open (a loop of its own, inside the tab's
// slot): Save Data's "Save Frames" and File > Open's "Load Frames". The tab leaves the window
// at once, the removal closes the dialog, nothing is saved or loaded, and the view is deleted
// once the slot has returned.
TEST(MainWindowUnplug, DeviceUnpluggedWhileAFileDialogIsOpen)
{
    struct Case {
        const char* action;
        const char* saveDataButton; // null: no Save Data dialog first
        const char* dialogTitle;
    };
    const Case cases[] = {{"acSaveData", "rbSaveRaw", "Save Frames"},
                          {"acSaveData", "rbSaveAllFrames", "Save Frames"},
                          {"acOpenFrame", nullptr, "Load Frames"}};
    uint32_t serial = 8490;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.dialogTitle);
        ++serial;
        TabWithFrames tab;
        ASSERT_NO_FATAL_FAILURE(openTabWithFrames(tab, "UnpluggedInTheDialog", serial, 3));
        MainWindow* window = tab.window.get();
        QPointer<DevView>& view = tab.view;
        const qsizetype tabsBefore = tab.tabsBefore;
        const std::string dir = freshFolder("unplugsave_dialog");

        std::thread unplug;
        std::atomic<bool> unplugged{false};
        bool tabGoneInDialog = false, viewKeptInDialog = false, dialogClosed = false;
        QString title;
        ModalScript script(20000);
        if (c.saveDataButton)
            script.then(chooseInSaveData(c.saveDataButton));
        script.then(stepOn<QFileDialog>("unplug under the file dialog", [&](QFileDialog* dialog) {
            title = dialog->windowTitle();
            QPointer<QFileDialog> open = dialog;
            unplug = std::thread([&] {
                simLibrary()->unplug(serial);
                unplugged = true;
            });
            tabGoneInDialog = waitUntil([&] { return window->dockedViewList().size() == tabsBefore - 1; }, 20000);
            viewKeptInDialog = !view.isNull();
            dialogClosed = waitUntil([&] { return open.isNull() || !open->isVisible(); }, 20000);
            if (!dialogClosed) {
                // As a user would: a name and OK, which must not reach the removed device.
                dialog->setDirectory(dir.c_str());
                dialog->findChild<QLineEdit*>("fileNameEdit")->setText(QString::fromStdString(dir + "/run.txt"));
                static_cast<QDialog*>(dialog)->accept();
            }
        }));
        QPointer<QAction> action = view->findChild<QAction*>(c.action);
        ASSERT_TRUE(action);
        action->trigger();
        EXPECT_EQ(script.pending(), 0u);
        EXPECT_EQ(title, c.dialogTitle);
        EXPECT_TRUE(tabGoneInDialog) << "the removal did not reach the window while the dialog was open";
        EXPECT_TRUE(viewKeptInDialog) << "the view was deleted inside its own slot";
        EXPECT_TRUE(dialogClosed) << "the removed device's dialog stayed open";
        ASSERT_TRUE(unplug.joinable());
        EXPECT_TRUE(waitUntil([&] { return unplugged.load(); }, 20000));
        unplug.join();
        EXPECT_TRUE(waitUntil([&] { return view.isNull(); })) << "the tab was never deleted";
        EXPECT_TRUE(fs::is_empty(dir)) << "a removed device's frames were saved";
        EXPECT_EQ(window->findChild<QMessageBox*>("removalNotice"), nullptr);
    }
}
