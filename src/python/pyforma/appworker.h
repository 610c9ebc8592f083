// The thread on which Application "exec" runs a script function beside the event loop.
// The function gets the Application object as its only argument and drives the windows
// through the module's GUI-thread calls. A worker is never killed: stopping it raises
// SystemExit in its Python code, which unwinds the script function like any exception.
#pragma once

#include <Python.h>

#include <QThread>

#include <atomic>

struct TApplication;

class AppWorker : public QThread
{
public:
    // GIL held. Takes a reference to func and owns args (may be null: run then calls nothing).
    AppWorker(TApplication* appObject, PyObject* func, PyObject* args);
    // GIL held: gives the function's reference back.
    ~AppWorker() override;

    AppWorker(const AppWorker&) = delete;
    AppWorker& operator=(const AppWorker&) = delete;

    // Raises SystemExit in the worker's Python code (GIL held); a worker that has not reached
    // its function yet does not call it.
    void requestStop();

    // Not owned: the argument tuple keeps it alive.
    TApplication* appObject;
    // One reference owned.
    PyObject* func;
    // The one-element tuple with the Application object; kept for the life of the process.
    PyObject* args;
    // Set when the module's own code failed around the call.
    int errorCode = 0;

protected:
    void run() override;

private:
    // The Python thread id while run holds a thread state, else 0. Written and read with the
    // GIL held.
    unsigned long m_pythonThread = 0;
    std::atomic<bool> m_stopRequested{false};
};

// Stops a running worker (SystemExit in its Python code) and waits for it with the GIL
// released, at most timeoutMs, processing events meanwhile when called on the GUI thread (the
// worker may be waiting for a GUI-thread call). GIL held on entry and on return. True when
// the worker is no longer running. A worker does not wait for itself.
bool stopWorker(AppWorker* worker, int timeoutMs);
