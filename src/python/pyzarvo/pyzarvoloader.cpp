#include "pyzarvoloader.h"

#include "py_exceptions.h"
#include "py_guicalls.h"
#include "py_logger.h"
#include "py_object.h"
#include "zvpy_callbacks.h"
#include "zvpy_constants.h"
#include "zvpy_devwatch.h"
#include "zvpy_release.h"
#include "zvpy_zarvo.h"

#include "zverrors.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace ZarvoPro {
zv::IZarvo* zarvo = nullptr;
}

PyZarvoLoader* PyZarvoLoader::_instance = nullptr;

namespace {

using ZvGetZarvoFunc = zv::IZarvo* (*)();
using ZvRegisterExitCallbackFunc = void (*)(void (*)());
using ZvInitializeFunc = int (*)(int, char**);
using ZvExitFunc = int (*)(int);

} // namespace

std::string PyZarvoLoader::initFailureReason(int rc) const
{
    if (rc != ZV_ERR_INI_NOT_FOUND)
        return fmt::format(" (code {})", rc);
    // The core reads the file named by the last "-i" pair, else the "zarvo.ini" beside it (or
    // in its parent folder).
    std::string path;
    for (size_t i = 0; i + 1 < m_args.size(); ++i) {
        if (m_args[i] == "-i")
            path = m_args[i + 1];
    }
    if (path.empty()) {
        const size_t slash = m_corePath.rfind('/');
        path = (slash == std::string::npos ? std::string(".") : m_corePath.substr(0, slash)) + "/zarvo.ini";
    }
    struct stat info{};
    const char* what = "cannot be read as an ini file";
    if (stat(path.c_str(), &info) != 0)
        what = "does not exist";
    else if (S_ISDIR(info.st_mode))
        what = "is a folder, not a file";
    return fmt::format(": the main ini file \"{}\" {}", path, what);
}

PyZarvoLoader::PyZarvoLoader()
{
    _instance = this;
}

PyZarvoLoader::~PyZarvoLoader()
{
    if (_instance == this)
        _instance = nullptr;
}

void PyZarvoLoader::setArgcv(int count, const char* const* texts)
{
    m_args.clear();
    for (int i = 0; i < count; ++i)
        m_args.emplace_back(texts[i] ? texts[i] : "");
}

void PyZarvoLoader::setModule(PyObject* module)
{
    m_module = module;
    if (!module)
        return;
    Py_INCREF(Py_None);
    if (PyModule_AddObject(module, "zarvo", Py_None) < 0) {
        Py_DECREF(Py_None);
        throw Py::PyError("Cannot set the attribute zarvo");
    }
    if (zvpy::addConstantsTo(module) < 0)
        throw Py::PyError("Cannot add the ZV_ constants");
#if PY_VERSION_HEX < 0x03090000
    PyEval_InitThreads();
#endif
}

int PyZarvoLoader::loadZarvo()
{
    clearLastError();
    if (m_running) {
        setLastError("zarvo is running");
        return ZV_ERR_OPERATION_FAILED;
    }
    if (m_handle || m_zarvo) {
        exitZarvo();
        if (m_running) {
            setLastError("zarvo is running");
            return ZV_ERR_OPERATION_FAILED;
        }
    }
    struct stat info{};
    if (m_corePath.empty() || stat(m_corePath.c_str(), &info) != 0) {
        setLastError("zvcore library path is not defined");
        return ZV_ERR_OPERATION_FAILED;
    }
    m_handle = dlopen(m_corePath.c_str(), RTLD_LAZY);
    if (!m_handle) {
        const char* reason = dlerror();
        std::fprintf(stderr, "Cannot load library \"%s\": %s\n", m_corePath.c_str(), reason ? reason : "");
        exitZarvo();
        setLastError("zvcore library not found !");
        return 1;
    }
    m_exit = reinterpret_cast<ZvExitFunc>(dlsym(m_handle, "zvExit"));
    auto getZarvo = reinterpret_cast<ZvGetZarvoFunc>(dlsym(m_handle, "zvGetZarvo"));
    auto registerExit = reinterpret_cast<ZvRegisterExitCallbackFunc>(dlsym(m_handle, "zvRegisterExitCallback"));
    if (!getZarvo || !registerExit) {
        exitZarvo();
        setLastError("ZvCore library is corrupted");
        return ZV_ERR_OPERATION_FAILED;
    }
    m_zarvo = getZarvo();
    ZarvoPro::zarvo = m_zarvo;
    zvpy::coreRunning();
    zvpy::noteCoreStarted();
    registerExit(&PyZarvoLoader::OnExit);
    initZarvoPyObj();
    m_loaded = true;
    return 0;
}

int PyZarvoLoader::initZarvo()
{
    clearLastError();
    if (!m_loaded || !m_handle) {
        setLastError("zarvo is not loaded");
        return ZV_ERR_OPERATION_FAILED;
    }
    auto initialize = reinterpret_cast<ZvInitializeFunc>(dlsym(m_handle, "zvInitialize"));
    if (!initialize) {
        exitZarvo();
        setLastError("ZvCore library is corrupted");
        return ZV_ERR_OPERATION_FAILED;
    }
    std::vector<char*> argv;
    for (std::string& arg : m_args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int rc = callInitialize(initialize, static_cast<int>(m_args.size()), argv.data());
    if (rc != 0) {
        // The core's own reason where it gives one (a configuration in use by another process).
        auto startError = reinterpret_cast<const char* (*)()>(dlsym(m_handle, "zvStartError"));
        const char* told = startError ? startError() : nullptr;
        const std::string reason = told && *told ? ": " + std::string(told) : initFailureReason(rc);
        exitZarvo();
        setLastError(("Cannot initialize zvcore library" + reason).c_str());
        return rc;
    }
    m_running = true;
    // Device objects of scripts refuse to be used once their device is unplugged. The core
    // fires its events under its own lock, so it is asked without the GIL.
    int watched = 0;
    Py_BEGIN_ALLOW_THREADS
    watched = zvpy::watchDeviceRemovals(m_zarvo);
    Py_END_ALLOW_THREADS
    if (watched != 0)
        Py::logger->log(Py::Log::WARN, "Cannot listen to DeviceRemoved ({})", watched);
    return 0;
}

int PyZarvoLoader::startZarvo()
{
    const int rc = loadZarvo();
    return rc != 0 ? rc : initZarvo();
}

int PyZarvoLoader::checkZarvo()
{
    clearLastError();
    if (!m_running && (m_handle || m_zarvo))
        return exitZarvo();
    return 0;
}

int PyZarvoLoader::exitZarvo()
{
    clearLastError();
    int result = 0;
    if (m_running && m_exit) {
        ZvExitFunc exitEntry = m_exit;
        m_exit = nullptr;
        bool ended = false;
        // Calls that other threads start from now on are refused; those inside the core are
        // waited for before it destroys their devices (OnExit).
        zvpy::coreEnding();
        // On the script GUI module's thread, which serves nothing while the core stops:
        // callbacks that ask it for widget work (a run's end) fail at once instead of
        // holding up the stop for ever.
        const Py::GuiCalls* gui = Py::guiCallsOnThisThread();
        if (gui)
            gui->setBlocked(1);
        // The core fires its exit to listeners, some of them Python callables on other
        // threads: they need the GIL while the core waits for them.
        Py_BEGIN_ALLOW_THREADS
        exitEntry(0);
        for (int waited = 0; waited < kExitWaitMs; ++waited) {
            if (!m_running) {
                ended = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Py_END_ALLOW_THREADS
        if (gui)
            gui->setBlocked(-1);
        if (!ended) {
            // The library stays loaded: its code may still run.
            setLastError("zarvo did not report its exit within 10 s; zvcore library kept loaded");
            return ZV_ERR_OPERATION_FAILED;
        }
    }
    m_running = false;
    m_zarvo = nullptr;
    removeZarvoObj();
    ZarvoPro::zarvo = nullptr;
    if (m_handle) {
        // Registrations of the ended core's events die with it.
        zvpy::clearRegistrations();
        const int rc = dlclose(m_handle);
        if (rc != 0) {
            setLastError("Cannot correct free library");
            result = rc;
        }
        m_handle = nullptr;
    }
    m_exit = nullptr;
    m_loaded = false;
    zvpy::noteCoreGone();
    return result;
}

void PyZarvoLoader::OnExit()
{
    PyZarvoLoader* loader = _instance;
    if (!loader)
        return;
    // The core has closed its devices (their runs aborted and ended) and destroys them next:
    // a script thread may still be on its way into one, past the wrapper's checks. It
    // comes out at once (the device refuses new runs); wait for it, without the GIL, which
    // it needs to come back.
    zvpy::coreEnding();
    if (!Py_IsInitialized() || !PyGILState_Check()) {
        if (!zvpy::waitForCoreCalls(kCallsEndWaitMs))
            std::fprintf(stderr, "pyzarvo: a call into the core did not return within %d s of its exit\n",
                         kCallsEndWaitMs / 1000);
    }
    loader->m_zarvo = nullptr;
    if (Py_IsInitialized()) {
        PyGILState_STATE state = PyGILState_Ensure();
        try {
            loader->removeZarvoObj();
        } catch (...) {
            Py::logger->log(Py::Log::ERROR, "removeZarvoObj failed", Py::getExceptionInfo(nullptr));
            PyErr_Clear();
        }
        PyGILState_Release(state);
    }
    loader->m_running = false;
    loader->coreExited();
}

void PyZarvoLoader::initZarvoPyObj()
{
    if (m_published)
        return;
    m_zarvoObj = zvpy::zvpy_initializeZarvoApiAndGetZarvoObj(m_zarvo);
    if (PyErr_Occurred() || !m_zarvoObj) {
        Py::LastErrInfo error = Py::getLastError(true, false);
        Py_CLEAR(m_zarvoObj);
        zvpy::globalZarvoObj = nullptr;
        throw Py::PyError("Unhandled Error", Py::NO_RC, error);
    }
    if (m_module) {
        if (PyModule_AddObject(m_module, "zarvo", m_zarvoObj) < 0) {
            Py::LastErrInfo error = Py::getLastError(true, false);
            Py_CLEAR(m_zarvoObj);
            throw Py::PyError("Unhandled Error", Py::NO_RC, error);
        }
    } else {
        Py_DECREF(m_zarvoObj);
    }
    m_published = true;
}

void PyZarvoLoader::removeZarvoObj()
{
    if (!m_published)
        return;
    // A script may still hold the object and its devices: they must not reach a core that is
    // gone.
    zvpy::setIZarvoPointer(m_zarvoObj, nullptr);
    zvpy::devicesGone();
    if (zvpy::globalZarvoObj == m_zarvoObj)
        zvpy::globalZarvo = nullptr;
    PyObject* mainModule = PyImport_AddModule("__main__");
    if (!mainModule) {
        PyErr_Clear();
        Py::logger->log(Py::Log::WARN, "removeZarvoObj: __main__ is NULL");
    } else {
        PyObject* dict = PyModule_GetDict(mainModule);
        for (const char* name : {"__zarvopyintf", "zarvo"}) {
            PyObject* value = PyDict_GetItemString(dict, name); // borrowed
            // The table of another binding that published first stays: its extension
            // modules still use it.
            if (value && (std::strcmp(name, "zarvo") == 0 || zvpy::zvpy_isOwnIntf(value)))
                Py::dict::del_item(dict, name);
        }
    }
    if (m_module) {
        Py_INCREF(Py_None);
        if (PyModule_AddObject(m_module, "zarvo", Py_None) < 0) {
            Py_DECREF(Py_None);
            PyErr_Clear();
        }
    }
    m_zarvoObj = nullptr;
    m_published = false;
}
