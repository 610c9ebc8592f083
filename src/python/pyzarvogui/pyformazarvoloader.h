// The loader of pyzarvogui: the core library's loader of pyzarvo, which in addition runs the
// core under the graphical program's GUI services and a Qt event loop on the calling thread,
// with an optional script function on a worker thread beside it.
#pragma once

#include "pyzarvoloader.h"

#include <QObject>

#include <mutex>
#include <string>
#include <vector>

class QApplication;

namespace ZarvoPro {
class GUI;
}

class PyformaZarvoLoader : public PyZarvoLoader
{
public:
    PyformaZarvoLoader() = default;
    ~PyformaZarvoLoader() override;

    // On the thread that becomes the GUI thread, GIL held (released only around the event
    // loop). func may be null; otherwise it is called without arguments on a worker thread
    // while the loop runs. Answers the loop's exit code or a loader error code (the text is
    // the last error).
    int startZarvoGui(PyObject* func);

    // The GUI services object of the last call that got that far; kept after it returns.
    ZarvoPro::GUI* gui() const { return m_gui; }

    // How long the loop's end waits for a script function that still runs before it is
    // stopped (SystemExit in its code), and how long the stop is waited for.
    static constexpr int kWorkerGraceMs = 5000;
    static constexpr int kWorkerStopMs = 10000;

protected:
    // The core's exit during the loop (its menu's "Quit", exit() of a script) ends the loop,
    // as the graphical program's exit callback does.
    void coreExited() override;
    // On a thread of its own while this one serves its events: the plug-ins' windows are made
    // and initialised on the GUI thread by blocking calls from the core's start.
    int callInitialize(int (*initialize)(int, char**), int argc, char** argv) override;

private:
    int runLoop(QApplication* application, PyObject* func);

    ZarvoPro::GUI* m_gui = nullptr;
    // While startgui initialises the core.
    bool m_startingGui = false;
    // The receiver of the quit that the core's exit posts: it lives only while the loop runs,
    // so a quit posted too late dies with it instead of ending a later loop of the same
    // application.
    std::mutex m_loopLock;
    QObject* m_loopGuard = nullptr;
    // What the Qt application this loader created was given: Qt refers to the count, the
    // vector and its texts for as long as the application lives.
    int m_qtArgc = 0;
    std::vector<std::string> m_qtTexts;
    std::vector<char*> m_qtArgv;
};
