// The Python console of the scripting host: a QConsole that owns the embedded interpreter
// and the one thread it lives on. Queued code (editor, menus, start-up) runs on that thread
// through a one-slot queue; typed lines and completion run on the GUI thread under the
// interpreter lock. Failures become lines of the "python" logger and coloured output.
// One instance per process (getInstance).
#pragma once

// Python's headers first: Qt's "slots" keyword would clash with a member name in them.
#include "py_interpreter.h"
#include "threads.h"

#include "qconsole.h"

#include <QEventLoop>

#include <QMutex>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zv {
class IZarvo;
}
namespace zvwin {
class TurnedLoop;
}

// The core object the embedded module "zarvo" hands to scripts; set by the console.
extern zv::IZarvo* gZarvo;

class QPyConsole : public QConsole
{
    Q_OBJECT
public:
    // The single instance, made with the arguments the first time (GUI thread); a different
    // parent given later re-parents it.
    static QPyConsole* getInstance(QWidget* parent = nullptr, const QString& title = QString(),
                                   zv::IZarvo* zarvo = nullptr);
    // The instance or null; any thread.
    static QPyConsole* instance() { return mTheInstance.load(); }
    // Runs fn on the GUI thread and waits for it (directly when already there). Called by the
    // embedded modules with the interpreter lock released.
    static void runOnGuiThread(const std::function<void()>& fn);

    ~QPyConsole() override;

    // Starts the interpreter thread (detached); false when it cannot be created.
    bool startInterpreter();
    // Queues code for the interpreter thread; waits (0: up to 1000 s) for the run when
    // waitSeconds is not negative, serving queued GUI-thread calls meanwhile. fileName is
    // what tracebacks name the code by ("<stdin>" unless it is a file's text).
    void executeCode(const QString& code, double waitSeconds = -1, const QString& fileName = QString());
    // On the interpreter thread, while queued code runs: code to run right after it, in
    // the order given. False (nothing queued) on any other thread or while stopping.
    bool executeAfterCurrent(const QString& code, const QString& fileName = QString());
    // The calling thread is the interpreter thread.
    bool onInterpreterThread() const;
    // Interrupts the running code, also a blocking call (a sleep, a socket, a core call);
    // nothing when no code runs. Any thread.
    void abortCodeExecution();
    // Stops the interpreter thread and waits for its end, re-sending the interrupt, at most
    // closeWaitMs: false, with "still running" reported, when the code would not stop.
    // Before an interpreter of its own ends, every other Python thread is asked to stop
    // (as Stop does) and waited for, at most threadStopWaitMs: false, with the threads
    // named and the interpreter left running, when one is still there.
    bool closeInterpreter();
    // Ends the interpreter as the program's end does: the other Python threads that will not
    // stop are named and left to the process's end. True once the interpreter thread has
    // ended; false when code on it would not stop, which then goes on using this object and
    // this library's code: both stay for the rest of the process. GUI thread.
    bool endForGood();
    // The bound of closeInterpreter's wait.
    int closeWaitMs = 5000;
    // The bound of the wait for the other Python threads before the interpreter ends.
    int threadStopWaitMs = 3000;
    bool restartInterpreter(bool clear, const QString& text = QString());
    void setDebug(bool debug, bool verbose);
    void clearConsole();
    void printHistory();

    void writeLog(const char* level, const QString& text, bool show, bool prompt);
    void writeLog(const QString& text);
    void writeLog(const std::exception& error, bool prompt);
    void writeLogTraceback(const QString& text, bool prompt,
                           Py::source_location location = Py::source_location::current());

    QString interpretCommand(const QString& command, int* result) override;
    QStringList suggestCommand(const QString& command, QString& prefix) override;
    void interruptTyped() override;
    bool takeLineWhileBusy(const QString& line) override;

    // What a read of a typed line ended with.
    enum class LineRead { Line, Interrupted, Ended };
    // GUI thread, inside a typed command, the interpreter lock not held: shows the prompt
    // and turns the program's events until a line is typed (Line), Ctrl+C (Interrupted) or
    // the program's exit asks the wait to end (Ended).
    LineRead readTypedLine(const QString& prompt, QString* line);
    // A typed command runs on the GUI thread now.
    bool typedRunning() const { return m_typedDepth > 0; }
    // The events the GUI thread has served from within typed commands so far (see typedTrace).
    unsigned typedServes() const { return m_typedServes.load(); }

    bool isStarted() const;
    bool isInitialized() const;
    bool isRunningCode() const { return m_queued.load(); }
    QString getLastError() const;
    void setNormalPrompt(bool display);
    // Shows the prompt on a line of its own after the output queued so far; any thread.
    void queuePrompt();

    Py::MainInterpreter* interpreter() const { return m_interp.get(); }
    // The interpreter thread exists (from its creation to its very end).
    bool threadActive() const { return m_threadActive.load(); }

Q_SIGNALS:
    void interpreterStarted();
    void interpreterFinalized();
    void codeExecutionStart();
    void codeExecutionFinished();

protected:
    QPyConsole(QWidget* parent, const QString& title, zv::IZarvo* zarvo);

private:
    class TypedRunWatch;
    // The trace function put on the GUI thread's state once a typed command has run a while:
    // every so many calls it lets the GUI thread serve its events (serveTyped), so that the
    // windows answer and Ctrl+C or the program's exit reach the command.
    static int typedTrace(PyObject* object, PyFrameObject* frame, int what, PyObject* arg);
    int serveTyped(int what);
    // Any thread but the lock's holder, from a typed command's watcher: the trace function put
    // on the typed command's thread state, unless it has a trace function already (the user's).
    void traceTypedCommand();
    // Runs fn with the interpreter lock held unless the interpreter is ending (no thread may
    // take the lock then); false when it did not run. Any thread that does not hold the lock.
    bool withLockUnlessEnding(const std::function<void()>& fn);
    // GUI thread, in the program's shutdown inside exit() run from within a typed command
    // (its events served, or its input()): the command never returns, so its thread state is
    // not waited for, and its watcher stops before the console goes.
    void abandonTypedCommand();
    bool startThread();
    void joinWorker();
    void interpreterThread();
    void setLastError(const QString& text);
    QString takeCode(QString* fileName);
    bool takeFollowUp(QString* code, QString* fileName);
    void runQueued(const QString& code, const QString& fileName);
    void interruptPython();
    // Interpreter thread, lock held, as a run begins: no stop of earlier code is left, and
    // the stop signal's handler is the console's again.
    void beginRun();
    // GUI thread, a while after a stop by signal: when the running code has replaced the
    // stop signal's handler, its Python code is stopped without the signal, and said so.
    void checkStopTaken(unsigned serial, unsigned stop);
    // The running code (still run number serial) gets KeyboardInterrupt at its next Python
    // instruction; takes the interpreter lock.
    void interruptRun(unsigned serial);
    // Interpreter thread, lock held, embed mode: asks every other Python thread to stop and
    // waits for them (bounded); false, with the ones left named, when some are still there.
    bool stopOtherThreads();
    // Interpreter thread, lock held: what a stop needs from this interpreter (the stop
    // signal's handler), and, outside embed mode, what the console changes in a Python it
    // does not own (kept to be given back by restoreHostPython).
    void prepareStop();
    // The console's handler of the stop signal installed (again), embed mode; lock held.
    void installStopHandler();
    void restoreHostPython();
    // The interpreter is initialised on its thread and that thread serves the queue.
    bool serving() const;

    Event m_codeReady;
    std::atomic<bool> m_queued{false};
    // Code runs on the interpreter thread (from the start of a run to its end, set under
    // m_abortMutex), and the number of the run.
    std::atomic<bool> m_running{false};
    std::atomic<unsigned> m_runSerial{0};
    // Counts the stops sent by signal: only the check of the latest may act.
    std::atomic<unsigned> m_stopSerial{0};
    // Guards the start and end of a run against a stop; never held while the interpreter
    // lock is waited for.
    QMutex m_runMutex;
    // The interpreter thread stops the other Python threads before the interpreter ends;
    // and it refused to end it because some were left.
    std::atomic<bool> m_stoppingThreads{false};
    std::atomic<bool> m_stopRefused{false};
    // The console goes: no next interpreter can be reached by a thread left in a call, and
    // the interpreter ends after the wait for the other threads whatever it found.
    std::atomic<bool> m_endingForGood{false};
    Event m_runFinished;
    mutable QMutex m_textMutex;
    QString m_lastError;
    QString m_code;
    QString m_codeFile;
    // Code that the running code queued to run after it: (code, file name).
    std::vector<std::pair<QString, QString>> m_followUps;
    QString m_buffer;
    zv::IZarvo* m_zarvo;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_abort{false};
    // Set (under m_abortMutex) before the interpreter thread takes the lock to finalise.
    std::atomic<bool> m_finalizing{false};
    QMutex m_abortMutex;
    int m_lineCount = 0;
    // Typed commands running on the GUI thread (more than one when typed code runs lines,
    // as load does), the lines typed ahead meanwhile, and the state of a read of one.
    int m_typedDepth = 0;
    QStringList m_typedAhead;
    bool m_readingLine = false;
    bool m_readInterrupted = false;
    QEventLoop* m_readLoop = nullptr;
    // The running typed command: its watcher, its thread state (GUI thread), the mark that the
    // program's exit waits for once it serves events, and what serving found (GUI thread).
    TypedRunWatch* m_typedWatch = nullptr;
    std::atomic<PyThreadState*> m_typedState{nullptr};
    std::unique_ptr<zvwin::TurnedLoop> m_typedLoop;
    std::chrono::steady_clock::time_point m_typedServedAt;
    unsigned m_typedTraceCalls = 0;
    bool m_typedServing = false;
    // KeyboardInterrupt is raised at the command's next line: once for Ctrl+C, at every line
    // after the program's exit asked it to end.
    bool m_typedStopWanted = false;
    bool m_typedEndAsked = false;
    std::atomic<bool> m_typedAbandoned{false};
    std::atomic<unsigned> m_typedServes{0};
    // Frames of the command traced at every instruction (see traceTypedCommand); lock held.
    std::vector<PyFrameObject*> m_typedOpcodeFrames;
    QString m_initScript;
    std::unique_ptr<Py::MainInterpreter> m_interp;
    // The interpreter thread's handle: set once the thread serves the queue.
    std::atomic<bool> m_threadHandle{false};
    std::atomic<bool> m_threadActive{false};
    // The interpreter thread itself: joined before the next one starts and when the console
    // goes, so that no thread of the console is still ending (its thread-local data being freed)
    // while the program ends.
    std::thread m_worker;
    std::atomic<unsigned long> m_pyThreadId{0};
    // The interpreter thread, for the stop signal and the thread checks.
    std::atomic<pthread_t> m_thread{};
    std::atomic<bool> m_threadKnown{false};
    // The stop signal's handler is installed in this interpreter (embed mode, where the
    // interpreter thread is Python's main thread): a stop signal interrupts blocking calls.
    std::atomic<bool> m_stopSignal{false};
    // Outside embed mode: what the console replaced in the host's Python.
    PyObject* m_hostStdout = nullptr;
    PyObject* m_hostStderr = nullptr;
    std::vector<std::pair<std::string, PyObject*>> m_hostBuiltins;
    std::vector<std::string> m_addedPaths;
    std::vector<std::string> m_addedModules;

    static std::atomic<QPyConsole*> mTheInstance;
};
