// The frame of the unplug test: one core in the test program with the GUI services object
// (offscreen), the simulated hardware library without declared devices and every plug-in of
// the table, and what a row needs to drive a per-device window through the removal of its
// device.
//
// A row (Row) names a plug-in module, the simulated device family it serves, the menu entry
// and the class of its window, and says how a user presses Start, how the test sees a run
// going on, how it feeds the device (acquisitions on a thread of its own) and which modal
// dialogs the window opens. Each row is run in every case the table gives it: the device
// unplugged while the window is idle (then Start is pressed on the window that is left),
// during a run, and under each of its dialogs (then the dialog is accepted); after each case
// the device is plugged in again and the new window measures.
//
// Every wait is bounded; the device threads a session starts are joined at its end.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "modalscript.h"
#include "pluginhost.h"
#include "unplugwait.h"
#include "simhwlib/simcontrol.h"
#include "zv/IDev.h"
#include "zv/IDevMpx.h"
#include "zv/IMenuItem.h"
#include "zv/IZarvo.h"

namespace unplugtest {

// The core of the test program (started by the test environment) and its folder.
zv::IZarvo* core();
std::string testDir();
simhw::ISimHwLib* simLibrary();

using corehost::offGuiThread;
using corehost::offGuiThreadWithoutEvents;
using corehost::spin;
using corehost::waitUntil;

class Session;

// A modal dialog the window opens: open does what the user does to open it (the call returns
// once the dialog has ended); accept answers it as a user accepting it (null: acceptModal).
struct Dialog {
    std::string name;
    std::function<void(Session&)> open;
    std::function<void(Session&, QWidget* modal)> accept;
};

struct Row {
    // Part of the test names: letters, digits and "_".
    std::string name;
    // The plug-in module, as "zarvo.ini" lists it.
    std::string module;
    // The simulated device: its family ("mpx2", "mpx3", "tpx3", "tpx2"), and the hardware
    // type code its device information gives (0: the library's own).
    std::string family;
    uint32_t infoType = 0;
    std::string menuEntry;
    // The class the plug-in's window is of (or derives from), as Qt names it.
    std::string windowClass;
    // Presses what starts a run. It may be pressed on a window whose device is gone.
    std::function<void(Session&)> start;
    // Whether a run goes on; null: the window has no run of its own (no "during a run" case).
    std::function<bool(Session&)> running;
    // What the device does for a run (acquisitions, on a session thread); null: nothing.
    std::function<void(Session&)> feed;
    // Ends a run of the new window after the replug; null: the run ends by itself.
    std::function<void(Session&)> stop;
    // After the replug: the new window has measured (null: a run going on is enough).
    std::function<bool(Session&)> measured;
    std::vector<Dialog> dialogs;
    // The window holds results (an image, clusters) and may stay after its device went, until
    // the user closes it; the other windows go with their device.
    bool keepsResults = false;
    // How long a run may take to show, and to end.
    int runWaitMs = 20000;
};

// The table of the test file.
const std::vector<Row>& rows();

// Answers a modal window as a user accepting it: a file dialog with the session's file (made
// first, so that an open dialog finds it), a message box with its accepting button, any other
// dialog with accept().
void acceptModal(Session& session, QWidget* modal);
// The same for a file dialog with the session's file of that suffix ("bit").
void acceptFile(Session& session, QWidget* modal, const std::string& suffix);

// One device with its window, from plugging it in to its removal.
class Session
{
public:
    Session(const Row& row, uint32_t serial);
    ~Session();

    const Row& row;
    const uint32_t serial;
    const std::string name;
    // The core's device while it is plugged, and its current window.
    zv::IDev* device = nullptr;
    QPointer<QWidget> window;

    // Plugs the device in (again) and waits for its menu entry; false (with a failure) when
    // it does not come.
    bool plug();
    // Picks the menu entry and waits for a window of the row's class that was not there
    // before; false (with a failure) when none comes.
    bool openWindow();
    // Unplugs the device; with events the GUI thread handles them meanwhile, without them
    // what the removal left for it is still waiting on return. False when it did not end.
    bool unplug(bool withEvents);
    // Waits until the window is deleted.
    bool windowGone(int timeoutMs = 10000);

    // The child of the window with that object name, or null (with a failure).
    template <class W>
    W* child(const char* objectName)
    {
        W* w = window ? window->findChild<W*>(objectName) : nullptr;
        if (!w)
            ADD_FAILURE() << row.name << ": no " << objectName << " in the window";
        return w;
    }
    void click(const char* buttonName);

    // Runs fn on a thread of the session (joined, bounded, at the session's end and by
    // joinThreads), for acquisitions and other work that blocks on the device.
    void onThread(std::function<void()> fn);
    // Acquisitions on a session thread: count frames of seconds each, through the core.
    void acquire(uint32_t count, double seconds);
    bool joinThreads(int timeoutMs = 30000);

    // A file in the test folder that open dialogs choose and save dialogs write to.
    std::string filePath(const std::string& suffix = "txt") const;

private:
    std::set<QWidget*> windowsOfRowClass() const;

    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Worker> mWorkers;
};

} // namespace unplugtest
