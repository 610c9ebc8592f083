// A device unplugged while one of its tab's modal dialogs is open: the dialog closes, the tab
// goes, and the view is deleted only once the dialog's nested loop has returned (deleting it
// inside that loop freed the dialog on the stack of its panel). Run under AddressSanitizer.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "devhelmhost.h"
#include "devview.h"
#include "mainwindow.h"
#include "simplug.h"

using namespace devhelmtest;
using namespace PluginDevhelm;

namespace {

struct DialogCase {
    const char* family;
    const char* dialogClass;
    // Opens the dialog from the view, the way a click does; returns when the dialog has closed.
    std::function<bool(DevView*)> open;
};

std::function<bool(DevView*)> clickButton(const char* name)
{
    return [name](DevView* view) {
        auto* button = view->findChild<QAbstractButton*>(name);
        if (!button || !button->isEnabled())
            return false;
        button->click();
        return true;
    };
}

std::function<bool(DevView*)> triggerAction(const char* name)
{
    return [name](DevView* view) {
        auto* action = view->findChild<QAction*>(name);
        if (!action || !action->isEnabled())
            return false;
        action->trigger();
        return true;
    };
}

zv::IDev* coreDeviceOf(uint32_t serial)
{
    simhw::ISimDev* sim = simLibrary()->device(serial);
    return sim ? sim->coreDevice() : nullptr;
}

} // namespace

TEST(MainWindow, DeviceUnpluggedWhileItsDialogIsOpen)
{
    const DialogCase cases[] = {
        {"mpx2", "PluginDevhelm::DlgDevStgMpx2", clickButton("btnDevStg")},
        {"mpx2", "PluginDevhelm::DlgAcqStg", clickButton("btMeasStg")},
        {"mpx2", "DlgSaveData", triggerAction("acSaveData")},
        {"mpx2", "PluginDevhelm::DlgPixCfg", triggerAction("acPixCfgStg")},
        {"mpx3", "PluginDevhelm::DlgDevStgMpx3", clickButton("btnDevStg")},
        {"tpx3", "PluginDevhelm::DlgDevStgTpx3", clickButton("tbDevStg")},
        {"tpx2", "PluginDevhelm::DlgDevStgTpx2", clickButton("btnDevStg")},
    };
    uint32_t serial = 8400;
    for (const DialogCase& c : cases) {
        SCOPED_TRACE(std::string(c.family) + " " + c.dialogClass);
        ++serial;
        auto window = std::make_unique<MainWindow>(nullptr, core(), false);
        window->onInitialize();
        ASSERT_NE(simLibrary()->addFamilyDevice(c.family, "Unplugged", serial), nullptr);
        zv::IDev* device = coreDeviceOf(serial);
        ASSERT_NE(device, nullptr);
        ASSERT_TRUE(waitUntil([&] { return window->getView(device) != nullptr; }));
        QPointer<DevView> view = window->getView(device);
        const qsizetype tabsBefore = window->dockedViewList().size();

        // In the dialog's loop: note it, then unplug the device from the library's side.
        std::string seen;
        std::atomic<bool> unplugged{false};
        std::thread unplug;
        QPointer<QDialog> dialog;
        QTimer poll;
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!modal || unplug.joinable())
                return;
            dialog = modal;
            seen = modal->metaObject()->className();
            unplug = std::thread([&] {
                simLibrary()->unplug(serial);
                unplugged = true;
            });
        });
        // The step's deadline: a dialog still open after it is closed, and the test fails.
        bool deadlinePassed = false;
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, [&] {
            deadlinePassed = true;
            while (QWidget* w = QApplication::activeModalWidget())
                if (auto* d = qobject_cast<QDialog*>(w))
                    d->reject();
                else
                    w->close();
        });
        poll.start();
        deadline.start(10000);
        const bool opened = c.open(view);
        poll.stop();
        deadline.stop();
        EXPECT_TRUE(opened) << "the control that opens the dialog is missing or disabled";
        EXPECT_FALSE(deadlinePassed) << "the dialog " << seen << " stayed open after the unplug";
        EXPECT_EQ(seen, c.dialogClass);

        EXPECT_TRUE(waitUntil([&] { return unplugged.load(); }));
        if (unplug.joinable())
            unplug.join();
        EXPECT_TRUE(waitUntil([&] { return view.isNull(); })) << "the view was never deleted";
        EXPECT_TRUE(dialog.isNull());
        EXPECT_EQ(window->dockedViewList().size(), tabsBefore - 1);
        EXPECT_EQ(window->getView(device), nullptr);
    }
}
