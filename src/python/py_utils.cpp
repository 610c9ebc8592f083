/*
 * Looks up the debug switch in Python globals, counts interpreter generations, and installs the
 * process's exit and crash hooks. Only a debug result of true is final; a false one is looked up
 * again on the next call. registerHandlers does the stack walker's setup in advance, so that the
 * crash handler can work without the heap.
 */
#include "py_utils.h"

#include "threads.h"

#include <csignal>
#include <execinfo.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace Py {

bool _Py_DEBUG = false;
bool _regHandler = false;
// Code that keeps an object across interpreters stores this value beside it and compares for
// inequality, as getPyApp does.
unsigned _interpreterGeneration = 0;

void newInterpreterGeneration()
{
    ++_interpreterGeneration;
}

bool check_debug()
{
    if (_Py_DEBUG)
        return true;
    if (!Py_IsInitialized()) {
        logger->log(Log::WARN, "Pythin Is not initializes");
        return _Py_DEBUG;
    }
    // Null when no Python code is running, for example on a call straight from the host. This and
    // the lookups below return borrowed references, so nothing is released.
    PyObject* globals = PyEval_GetGlobals();
    if (!globals) {
        logger->log(Log::WARN, "Failed to get globals, use main");
        PyErr_Clear();
        PyObject* mainModule = PyImport_AddModule("__main__");
        globals = mainModule ? PyModule_GetDict(mainModule) : nullptr;
        if (!globals) {
            logger->log(Log::WARN, "Main module is not loaded");
            PyErr_Clear();
            return false;
        }
    }
    // Searches this dictionary alone, not the builtins, so Python's own __debug__ constant does
    // not count.
    PyObject* value = PyDict_GetItemString(globals, "__debug__");
    if (!value)
        return _Py_DEBUG;
    bool debug;
    // Texts are compared by content, because by truth value "False" and "0" would turn debug on.
    if (PyUnicode_Check(value)) {
        const char* text = PyUnicode_AsUTF8(value);
        if (!text)
            PyErr_Clear();
        const std::string s = text ? text : "";
        debug = s == "True" || s == "1" || s == "true";
    } else {
        int truth = PyObject_IsTrue(value);
        if (truth < 0) {
            logger->log(Log::WARN, "Failed to convert __debug__ to a boolean");
            PyErr_Clear();
            return _Py_DEBUG;
        }
        debug = truth == 1;
    }
    _Py_DEBUG = debug;
    return _Py_DEBUG;
}

void atexit_handler()
{
}

// Runs on a crashed thread whose heap may be half-updated, maybe inside the allocator itself:
// only calls that are safe in a signal handler (no allocation, no stdio locks).
void segfault_handler(int signal)
{
    char head[64] = "Caught signal: ";
    size_t len = sizeof "Caught signal: " - 1;
    char digits[12];
    size_t count = 0;
    unsigned value = signal < 0 ? 0u : static_cast<unsigned>(signal);
    // Digits come out lowest first, so 12 is stored as "2", "1" and copied backwards. The loop
    // body runs once even for 0.
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value && count < sizeof digits);
    while (count)
        head[len++] = digits[--count];
    const char tail[] = " (Segmentation Fault)\n";
    // The loop also visits the array's terminating null, which the test drops.
    for (const char c : tail)
        if (c)
            head[len++] = c;
    ssize_t written [[maybe_unused]] = write(STDERR_FILENO, head, len);
    void* frames[128];
    const int frameCount = backtrace(frames, 128);
    // Frame 0 is this handler.
    if (frameCount > 1)
        backtrace_symbols_fd(frames + 1, frameCount - 1, STDERR_FILENO);
    // Skips exit handlers, destructors and stdio flushing, which could touch the damaged heap.
    _exit(1);
}

void registerHandlers()
{
    if (_regHandler)
        return;
    if (Py_AtExit(&atexit_handler) != 0)
        logger->log(Log::WARN, "Cannot register atexit function");
    // The first stack walk loads the unwinder, which allocates: done here, not in the handler.
    void* frame[1];
    backtrace(frame, 1);
    std::signal(SIGSEGV, &segfault_handler);
    std::signal(SIGILL, &segfault_handler);
    std::signal(SIGFPE, &segfault_handler);
    // Set even when Py_AtExit failed, so a later call does not retry.
    _regHandler = true;
}

} // namespace Py
