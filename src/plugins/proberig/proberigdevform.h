// The base of every device-test window, and the thread a window runs its tests on.
//
// The window hooks are called by the plug-in on the GUI thread (intfStart, intfAbort) or by
// scripts through it; a test itself runs on the window's TestThread.
#pragma once

#include <QString>
#include <QThread>

#include <atomic>
#include <mutex>
#include <string>

#include "generativegui.h"

class AProberig;
class QFancyProgressBar;
class QISettings;
class QLabel;

namespace zv {
class IDev;
class IZarvo;
} // namespace zv

namespace PluginProberig {

class ProberigDevForm : public gengui::GenerativeGui
{
    Q_OBJECT
public:
    // Keeps only the core: the device reaches the window through init, its settings stay with
    // the plug-in.
    ProberigDevForm(QWidget* parent, zv::IZarvo* core, zv::IDev* device, QISettings* settings);

    void updateParamOnSignal() override {}
    virtual void init(zv::IDev* /*device*/) {}
    virtual void intfStart() {}
    virtual void intfAbort() {}
    virtual bool intfIsRunning() { return false; }
    virtual void intfSetParameter(const char* /*name*/, const char* /*value*/) {}
    virtual std::string intfGetResult(const char* /*name*/) { return std::string(); }
    // The device goes away (any thread, while it still answers): the window's test is
    // stopped and waited for (at most boundMs) and nothing of the window calls the device
    // afterwards; its results stay. True when no test is left running.
    virtual bool stopForRemoval(int /*boundMs*/) { return true; }

protected:
    QFancyProgressBar* progressBar = nullptr;
    zv::IZarvo* core;
    QLabel* timeLabel = nullptr;
};

// Runs the tests the window hands it, one after another, then reports each test's key.
class TestThread : public QThread
{
    Q_OBJECT
public:
    explicit TestThread(QObject* parent) : QThread(parent) {}

    // Set by the window before every start; the window keeps it alive for the run.
    AProberig* test = nullptr;
    // Held by the thread while it runs: taken once the thread has ended, it orders the run's
    // last calls before what the taker does next (destroying the tests and the thread).
    std::mutex runLock;

signals:
    void sigFinished(QString testKey);

protected:
    void run() override;
};

} // namespace PluginProberig
