#include "py_interpreter.h"

#include <map>

#include "py_utils.h"

#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace Py {

std::shared_ptr<Logger> interpreterLgger = Logger::getLogger("pyinterpreter", Log::NOTSET, "python");

namespace {

std::atomic<int> gStartCount{0};

std::string statusText(const PyStatus& status)
{
    std::string text = status.err_msg ? status.err_msg : "unknown failure";
    if (status.func)
        text = std::string(status.func) + ": " + text;
    return text;
}

void throwOnStatus(const PyStatus& status, const char* what)
{
    if (PyStatus_Exception(status))
        throw Exception(fmt::format("{}: {}", what, statusText(status)), status.exitcode ? status.exitcode : NO_RC);
}

// The core loads plug-ins with their own symbol scope, and the extension modules of the
// standard library (and the suite's own) link no libpython: they find the interpreter's
// symbols only when the library that holds them is in the global scope. Opening the loaded
// library again with RTLD_GLOBAL promotes it without loading anything.
void promotePythonSymbols()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&Py_InitializeFromConfig), &info) || !info.dli_fname)
        return;
    if (!dlopen(info.dli_fname, RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD))
        interpreterLgger->log(Log::WARN, "Cannot make the Python symbols global:", dlerror());
}

void splitPath(const std::string& text, std::vector<std::wstring>& out)
{
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(':', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            out.push_back(utf8ToWide(text.substr(start, end - start)));
        start = end + 1;
    }
}

} // namespace

void AppendInittab(const char* name, MainInterpreter::InitFunc func)
{
    const int status = PyImport_AppendInittab(name, func);
    if (status != 0)
        throw Exception(fmt::format("PyImport_AppendInittab: {} (status: {})", name, status), status);
}

namespace object {
PyObject* call_method(PyObject* object, const char* name, const char* format, const char* text, int number)
{
    PyObject* result = object ? PyObject_CallMethod(object, name, format, text, number) : nullptr;
    if (!result)
        throw PyError(fmt::format("CallMethod: {}", name ? name : ""));
    return result;
}
} // namespace object

// ---------------------------------------------------------------- Interpreter

Interpreter::Interpreter(MainInterpreter* main) : m_main(main)
{
    if (main)
        m_globalsAsMain = main->globalsAsMain();
}

Interpreter::~Interpreter()
{
    if (!m_main)
        return;
    try {
        if (m_initialized)
            finalize();
        m_main->removeInterpreter(this);
    } catch (const std::exception& e) {
        interpreterLgger->log(Log::ERROR, "Sub-interpreter end:", e.what());
    } catch (...) {
        interpreterLgger->log(Log::ERROR, "Sub-interpreter end: unknown failure");
    }
}

void Interpreter::releaseGlobalsLocals()
{
    m_globals.assign(static_cast<PyObject*>(nullptr));
    m_locals.assign(static_cast<PyObject*>(nullptr));
}

void Interpreter::localCleanUp()
{
    releaseGlobalsLocals();
    m_threadState = nullptr;
}

void Interpreter::removeInterpreter(Interpreter*) {}

PyThreadState* Interpreter::getThreadState(bool) { return m_threadState; }

bool Interpreter::isInitialized() const { return m_initialized; }

bool Interpreter::isFinalized() const { return !m_initialized && m_finalized; }

std::string Interpreter::getLastError() const { return interpreterLgger->lastError(); }

void Interpreter::init(int, wchar_t**)
{
    if (!m_main)
        throw std::runtime_error("Main interpreted no exists");
    PyThreadState* state = Py_NewInterpreter();
    if (!state)
        throw Exception("Failed to create a new interpreter.");
    m_threadState = state;
    initGlobalsLocals();
    m_initialized = true;
    m_finalized = false;
}

int Interpreter::finalize()
{
    if (m_finalized || !m_initialized)
        return 0;
    PyThreadState* main = m_main ? m_main->getThreadState(true) : nullptr;
    PyThreadState_Swap(m_threadState);
    releaseGlobalsLocals();
    Py_EndInterpreter(m_threadState);
    m_threadState = nullptr;
    PyThreadState_Swap(main);
    m_initialized = false;
    m_finalized = true;
    return 0;
}

void Interpreter::initGlobalsLocals()
{
    releaseGlobalsLocals();
    PyObject* globals = nullptr;
    if (m_globalsAsMain) {
        Object mainModule(module::import("__main__"));
        globals = module::dict(mainModule.get());
        Py_INCREF(globals);
    } else {
        globals = PyDict_New();
        if (!globals)
            throw PyError("PyDict_New");
        if (PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) < 0) {
            Py_DECREF(globals);
            throw PyError("PyDict_SetItemString: __builtins__");
        }
    }
    m_globals.assign(globals);
    PyObject* locals = PyDict_Copy(globals);
    if (!locals)
        throw PyError("PyDict_Copy");
    m_locals.assign(locals);
}

void Interpreter::setGlobalsAsMain(bool asMain)
{
    m_globalsAsMain = asMain;
    if (isInitialized())
        initGlobalsLocals();
}

void Interpreter::runCode(const std::string& code, const std::string& fileName, int start, PyObject* globals,
                          PyObject* locals)
{
    // A line feed makes it a block: only the file mode compiles several statements.
    const int mode = code.find('\n') == std::string::npos ? start : START_FILE;
    ObjectRef compiled(Py_CompileStringExFlags(code.c_str(), fileName.c_str(), mode, nullptr, -1));
    if (!compiled.get())
        throw TbError("Cannot compile string", getTraceback(true));
    evalCode(compiled.get(), globals, locals);
}

void Interpreter::evalCode(PyObject* code, PyObject* globals, PyObject* locals)
{
    // Own references for the call: the code may replace the interpreter's dictionaries.
    ObjectRef g(Py_NewRef(globals ? globals : m_globals.get()));
    ObjectRef l(Py_NewRef(locals ? locals : m_locals.get()));
    PyObject* result = PyEval_EvalCode(code, g.get(), l.get());
    if (!result)
        throw TbError("Cannot eval python code", getTraceback(true));
    Py_DECREF(result);
}

Object Interpreter::runString(const std::string& code, PyObject* globals, PyObject* locals)
{
    ObjectRef g(Py_NewRef(globals ? globals : m_globals.get()));
    ObjectRef l(Py_NewRef(locals ? locals : m_locals.get()));
    PyObject* result = PyRun_StringFlags(code.c_str(), START_EVAL, g.get(), l.get(), nullptr);
    if (!result)
        throw TbError("Cannot run string", getTraceback(true));
    return Object(result);
}

void Interpreter::runFile(const StdPath& path, int start, PyObject* globals, PyObject* locals)
{
    FileWrapper file(path.string());
    FILE* handle = file.open();
    ObjectRef g(Py_NewRef(globals ? globals : m_globals.get()));
    ObjectRef l(Py_NewRef(locals ? locals : m_locals.get()));
    PyObject* result = PyRun_FileExFlags(handle, path.string().c_str(), start, g.get(), l.get(), 0, nullptr);
    if (!result)
        throw TbError("Cannot correct run file", getTraceback(true));
    Py_DECREF(result);
}

void Interpreter::runSimpleFile(const StdPath& path)
{
    FileWrapper file(path.string());
    FILE* handle = file.open();
    const int rc = PyRun_SimpleFileExFlags(handle, path.string().c_str(), 0, nullptr);
    if (rc != 0)
        throw Exception("Cannot run simple file", rc);
}

void Interpreter::runSimpleString(const std::string& code)
{
    const int rc = PyRun_SimpleStringFlags(code.c_str(), nullptr);
    if (rc != 0)
        throw Exception("Cannot run simple string", rc);
}

// ---------------------------------------------------------------- FileWrapper

FileWrapper::~FileWrapper()
{
    if (m_file)
        fclose(m_file);
}

FILE* FileWrapper::open()
{
    std::error_code error;
    if (!std::filesystem::exists(m_path, error))
        throw std::runtime_error(fmt::format("File: {} no exists", m_path));
    m_file = fopen(m_path.c_str(), m_mode);
    if (!m_file)
        throw std::runtime_error(fmt::format("Cannot open file: {}", m_path));
    return m_file;
}

// ---------------------------------------------------------------- MainInterpreter

MainInterpreter::MainInterpreter() : Interpreter(nullptr), m_embed(!Py_IsInitialized())
{
    if (m_embed) {
        m_appDir = StdPath::currentPath();
    } else {
        const wchar_t* name = Py_GetProgramName();
        m_programName = name ? name : L"";
        const wchar_t* full = Py_GetProgramFullPath();
        m_appDir = StdPath(std::filesystem::path(full ? full : L""));
        const wchar_t* home = Py_GetPythonHome();
        m_pythonHome = StdPath(std::filesystem::path(home ? home : L""));
        const wchar_t* path = Py_GetPath();
        m_pythonPath = StdPath(std::filesystem::path(path ? path : L""));
    }
}

MainInterpreter::~MainInterpreter()
{
    try {
        if (m_initialized && Py_IsInitialized()) {
            if (m_owner == std::this_thread::get_id()) {
                finalize();
            } else {
                // Python runs on a thread that did not give it back: leave it running, and
                // give back this object's references under the lock.
                interpreterLgger->log(Log::ERROR, "Interpreter destroyed while Python still runs on another thread");
                PyGILState_STATE gil = PyGILState_Ensure();
                std::vector<std::shared_ptr<Interpreter>> subs;
                subs.swap(m_subInterpreters);
                subs.clear();
                releaseGlobalsLocals();
                PyGILState_Release(gil);
            }
        }
    } catch (const std::exception& e) {
        interpreterLgger->log(Log::ERROR, "Interpreter end:", e.what());
    } catch (...) {
        interpreterLgger->log(Log::ERROR, "Interpreter end: unknown failure");
    }
}

namespace {
void notEmbedded()
{
    interpreterLgger->log(Log::WARN, "Python is not running in embed mode.");
}
} // namespace

void MainInterpreter::setAppName(const std::wstring& name)
{
    if (!m_embed)
        return notEmbedded();
    m_programName = name;
}

void MainInterpreter::setAppDir(const StdPath& dir)
{
    if (m_embed) {
        m_appDir = dir.abs();
        m_searchPaths.push_back(m_appDir);
    } else {
        notEmbedded();
    }
    m_pythonPaths.push_back(dir);
}

void MainInterpreter::setPythonHome(const StdPath& home)
{
    if (!m_embed)
        return notEmbedded();
    m_pythonHome = home;
    m_pythonPath = home;
    m_searchPaths.push_back(home);
    StdPath zip = home;
    zip.add("..").add(fmt::format("python{}{}.zip", PY_MAJOR_VERSION, PY_MINOR_VERSION));
    m_searchPaths.push_back(zip);
    StdPath dynload = home;
    m_searchPaths.push_back(dynload.add("lib-dynload"));
    StdPath site = home;
    m_searchPaths.push_back(site.add("site-packages"));
}

void MainInterpreter::setPythonLibs(const StdPath& libs)
{
    if (!m_embed)
        return notEmbedded();
    m_pythonLibs = libs;
}

void MainInterpreter::addPythonPath(const StdPath& path)
{
    m_pythonPaths.push_back(path);
}

void MainInterpreter::addInitTab(const std::string& name, InitFunc func)
{
    m_initTabs.emplace_back(name, func);
}

void MainInterpreter::setDebug(bool debug, bool verbose)
{
    m_debug = debug;
    m_verbose = verbose;
    const Log::Level level = debug ? Log::DEBUG : Log::WARN;
    interpreterLgger->setLevel(level, true);
    std::vector<std::shared_ptr<Logger>> all;
    {
        std::lock_guard<std::mutex> lock(Logger::_m_mutex());
        for (auto& entry : Logger::_m_loggers())
            all.push_back(entry.second);
    }
    for (auto& logger : all)
        if (logger != interpreterLgger)
            logger->setLevel(level, true);
}

std::string MainInterpreter::searchPathText() const
{
    std::string text = m_appDir.string();
    for (const StdPath& entry : m_searchPaths)
        text += ":" + entry.string();
    std::error_code error;
    if (!m_pythonLibs.empty() && std::filesystem::exists(m_pythonLibs, error))
        text += ":" + m_pythonLibs.string();
    StdString stripped(text);
    stripped.lstrip(":").rstrip(":");
    return stripped.str();
}

int MainInterpreter::startCount()
{
    return gStartCount.load();
}

void MainInterpreter::initConfig(PyConfig& config)
{
    const std::string path = searchPathText();
    if (!m_programName.empty())
        throwOnStatus(PyConfig_SetString(&config, &config.program_name, m_programName.c_str()), "program name");
    config.site_import = 0;
    config.isolated = 1;
    config.use_environment = 0;
    config.interactive = m_embed ? 1 : 0;
    config.user_site_directory = 0;
    config.pathconfig_warnings = 0;
    if (m_debug) {
        config.parser_debug = 1;
        config.optimization_level = 0;
        if (m_verbose)
            config.verbose = 1;
    } else {
        config.parser_debug = 0;
        config.verbose = 0;
        config.optimization_level = 2;
    }
    m_homeText = m_pythonHome.wstring();
    m_pathText = utf8ToWide(path);
    if (!m_homeText.empty())
        throwOnStatus(PyConfig_SetString(&config, &config.home, m_homeText.c_str()), "Python home");
    std::vector<std::wstring> entries;
    splitPath(path, entries);
    config.module_search_paths_set = 1;
    for (const std::wstring& entry : entries)
        throwOnStatus(PyWideStringList_Append(&config.module_search_paths, entry.c_str()), "search path");
}

void MainInterpreter::setConfigArgv(PyConfig& config, int argc, wchar_t** argv)
{
    throwOnStatus(PyConfig_SetArgv(&config, argc, argv), "arguments");
}

void MainInterpreter::registerInitTabs()
{
    // Python keeps the name pointers of its table of built-in modules for the rest of the
    // process, beyond this object and across restarts: each name is entered once, from
    // storage that is never freed.
    static auto* registered = new std::map<std::string, InitFunc>();
    for (const auto& [name, func] : m_initTabs) {
        if (registered->count(name))
            continue;
        auto entry = registered->emplace(name, func).first;
        try {
            AppendInittab(entry->first.c_str(), func);
        } catch (...) {
            registered->erase(entry);
            throw;
        }
    }
}

void MainInterpreter::init(int argc, wchar_t** argv)
{
    if (m_embed) {
        promotePythonSymbols();
        PyPreConfig pre;
        PyPreConfig_InitPythonConfig(&pre);
        pre.utf8_mode = 1;
        // The program has set its locale before; a start on a thread of its own must not set
        // it again (nor coerce it through the environment) while other threads, X11's input
        // method on the GUI thread among them, read it. Text is UTF-8 through utf8_mode.
        pre.configure_locale = 0;
        pre.coerce_c_locale = 0;
        pre.coerce_c_locale_warn = 0;
        pre.isolated = 1;
        pre.use_environment = 0;
        pre.parse_argv = 0;
#if defined(__SANITIZE_ADDRESS__)
        // Under the address checker every Python object comes from malloc: the checker then
        // sees into them (a reference held inside an object counts for the leak check, a use
        // after free is caught), where Python's own allocator hides them in blocks of its own.
        pre.allocator = PYMEM_ALLOCATOR_MALLOC;
#endif
        throwOnStatus(Py_PreInitialize(&pre), "Python pre-initialization");

        PyConfig config;
        PyConfig_InitPythonConfig(&config);
        config.install_signal_handlers = 1;
        config.parse_argv = 0;
        try {
            initConfig(config);
            if (argc > 0)
                setConfigArgv(config, argc, argv);
            registerInitTabs();
        } catch (...) {
            PyConfig_Clear(&config);
            throw;
        }
        const PyStatus status = Py_InitializeFromConfig(&config);
        PyConfig_Clear(&config);
        throwOnStatus(status, "Python initialization");
        ++gStartCount;
        // Types made by this library were readied by the previous interpreter, if any.
        newInterpreterGeneration();
    } else {
        m_gilState = PyGILState_Ensure();
        m_holdsGilState = true;
        // The table of built-in modules is closed once Python runs: the modules are
        // created here and entered under their names unless a module of that name exists.
        PyObject* modules = PyImport_GetModuleDict();
        for (const auto& [name, func] : m_initTabs) {
            if (PyDict_GetItemString(modules, name.c_str()))
                continue;
            PyObject* created = func();
            if (!created)
                throw PyError(fmt::format("ImportModule: {} error", name));
            if (PyObject_TypeCheck(created, &PyModuleDef_Type)) {
                // A multi-phase definition: not used by this host's modules.
                Py_DECREF(created);
                throw Exception(fmt::format("ImportModule: {} error", name));
            }
            const int rc = PyDict_SetItemString(modules, name.c_str(), created);
            Py_DECREF(created);
            if (rc < 0)
                throw PyError(fmt::format("ImportModule: {} error", name));
        }
    }
    m_threadState = m_mainThreadState = PyThreadState_Get();
    m_released = false;
    m_owner = std::this_thread::get_id();
    m_initialized = true;
    m_finalized = false;
    for (const auto& entry : m_initTabs) {
        Object imported(module::import(entry.first.c_str()));
    }
    initGlobalsLocals();
}

void MainInterpreter::unBlockThreads()
{
    if (!m_released && m_initialized) {
        m_threadState = PyEval_SaveThread();
        m_released = true;
    }
}

void MainInterpreter::blockThreads()
{
    if (m_released) {
        PyEval_RestoreThread(m_threadState);
        m_released = false;
    }
    if (m_initialized)
        m_threadState = PyThreadState_Get();
}

void MainInterpreter::stopPython()
{
    localCleanUp();
    m_initialized = false;
}

int MainInterpreter::finalize()
{
    if (!m_embed) {
        // A Python someone else started is never stopped: only the lock goes back.
        if (m_initialized || m_holdsGilState) {
            blockThreads();
            stopPython();
            m_finalized = true;
            if (m_holdsGilState) {
                m_holdsGilState = false;
                PyGILState_Release(m_gilState);
            }
        }
        return 0;
    }
    if (!Py_IsInitialized() || !m_mainThreadState)
        return 0;
    blockThreads();
    if (PyThreadState_Get() != m_mainThreadState)
        PyThreadState_Swap(m_mainThreadState);
    stopPython();
    m_mainThreadState = nullptr;
    // The type cache is cleared by the interpreter's own finalization; asking for it after
    // Py_FinalizeEx would reach an interpreter that no longer exists.
    const int rc = Py_FinalizeEx();
    m_finalized = true;
    return rc;
}

void MainInterpreter::localCleanUp()
{
    // Each sub-interpreter takes itself out of the list as it goes.
    std::vector<std::shared_ptr<Interpreter>> subs;
    subs.swap(m_subInterpreters);
    subs.clear();
    m_mainThreadState = m_embed ? m_mainThreadState : nullptr;
    releaseGlobalsLocals();
    m_threadState = nullptr;
}

void MainInterpreter::removeInterpreter(Interpreter* interpreter)
{
    std::erase_if(m_subInterpreters, [interpreter](const std::shared_ptr<Interpreter>& s) { return s.get() == interpreter; });
}

PyThreadState* MainInterpreter::getThreadState(bool main)
{
    return main ? m_mainThreadState : m_threadState;
}

bool MainInterpreter::isInitialized() const
{
    return m_initialized && Py_IsInitialized();
}

bool MainInterpreter::isFinalized() const
{
    return m_finalized || _Py_IsFinalizing();
}

std::shared_ptr<Interpreter> MainInterpreter::newInterpreter(int argc, wchar_t** argv)
{
    auto sub = std::make_shared<Interpreter>(this);
    sub->init(argc, argv);
    m_subInterpreters.push_back(sub);
    return sub;
}

} // namespace Py
