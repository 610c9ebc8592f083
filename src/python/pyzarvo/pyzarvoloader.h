// Loads the core library "zvcore.so" at run time, publishes the Python binding for its core
// object, initialises and stops it. One loader per process; the module that owns it drives
// it from one script thread, with the GIL held (exitZarvo lets it go while the core exits).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <string>
#include <vector>

namespace zv {
class IZarvo;
}

namespace ZarvoPro {
// The core object while a core library is loaded.
extern zv::IZarvo* zarvo;
}

class PyZarvoLoader
{
public:
    PyZarvoLoader();
    virtual ~PyZarvoLoader();

    PyZarvoLoader(const PyZarvoLoader&) = delete;
    PyZarvoLoader& operator=(const PyZarvoLoader&) = delete;

    static PyZarvoLoader* getInstance() { return _instance; }

    void setZvCoreDllPath(const std::string& path) { m_corePath = path; }
    const std::string& zvCoreDllPath() const { return m_corePath; }
    // Replaces the arguments handed to the core's initialisation by copies of these.
    void setArgcv(int count, const char* const* texts);
    // Keeps the module; its attribute "zarvo" becomes None.
    void setModule(PyObject* module);

    int loadZarvo();
    int initZarvo();
    int startZarvo();
    int checkZarvo();
    int exitZarvo();

    bool isRunning() const { return m_running; }
    bool isLoaded() const { return m_loaded; }
    const std::string& lastError() const { return m_lastError; }
    void clearLastError() { m_lastError.clear(); }
    void setLastError(const char* text) { m_lastError = text; }

    // The core's exit callback.
    static void OnExit();

    // How long exitZarvo waits for the core to report its exit, in milliseconds.
    static constexpr int kExitWaitMs = 10000;
    // How long the core's exit waits for script calls still inside it.
    static constexpr int kCallsEndWaitMs = 15000;

protected:
    // The core has reported its exit (any thread, GIL not held); a loader that runs an event
    // loop ends it here.
    virtual void coreExited() {}
    // Runs the core's initialisation (GIL held); a loader with a GUI thread runs it elsewhere
    // while it serves that thread's events, as the plug-ins expect of their start.
    virtual int callInitialize(int (*initialize)(int, char**), int argc, char** argv) { return initialize(argc, argv); }

    void initZarvoPyObj();
    // The core library while it is open, else null.
    void* libraryHandle() const { return m_handle; }
    // The arguments handed to the core's initialisation.
    const std::vector<std::string>& arguments() const { return m_args; }
    // Why the core's initialisation answered rc, as a tail for the last error.
    std::string initFailureReason(int rc) const;
    void removeZarvoObj();

private:
    static PyZarvoLoader* _instance;

    void* m_handle = nullptr;
    std::string m_corePath;
    std::string m_lastError;
    std::vector<std::string> m_args;
    int (*m_exit)(int) = nullptr;
    zv::IZarvo* m_zarvo = nullptr;
    bool m_loaded = false;
    std::atomic<bool> m_running{false};
    bool m_published = false;
    PyObject* m_module = nullptr;
    PyObject* m_zarvoObj = nullptr;
};
