// The layer that owns the embedded CPython interpreter of the scripting host: its
// configuration (program name, home, module search path, built-in modules, debug flags), its
// start and stop, the hand-over of the interpreter lock, the dictionaries code runs in, and
// running code, strings and files with one error contract (framework exceptions).
//
// Threads: a MainInterpreter is configured before init and then bound to the thread that
// called init; that thread alone calls blockThreads, unBlockThreads and finalize. Every
// other thread that runs Python code takes the lock with PyGILState_Ensure around it.
#pragma once

#include "py_exceptions.h"
#include "py_logger.h"
#include "py_object.h"
#include "py_strings.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Py {

class MainInterpreter;

// "pyinterpreter" under "python"; the last error text of every interpreter is its own.
extern std::shared_ptr<Logger> interpreterLgger;

// Start symbols of the compiler.
constexpr int START_SINGLE = Py_single_input; // 256: one statement, expression values shown
constexpr int START_FILE = Py_file_input;     // 257
constexpr int START_EVAL = Py_eval_input;     // 258

// One interpreter: the main one (MainInterpreter) or a sub-interpreter made by it.
class Interpreter
{
public:
    explicit Interpreter(MainInterpreter* main = nullptr);
    // A sub-interpreter that still runs is ended first. Never throws (failures are logged).
    virtual ~Interpreter();

    Interpreter(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;

    // Releases the dictionaries and forgets the thread state. Needs the lock.
    virtual void localCleanUp();
    virtual void removeInterpreter(Interpreter* interpreter);
    virtual PyThreadState* getThreadState(bool main = false);
    virtual bool isInitialized() const;
    virtual bool isFinalized() const;
    virtual std::string getLastError() const;

    // Sub-interpreter start (lock held): std::runtime_error "Main interpreted no exists"
    // without a main interpreter, Exception "Failed to create a new interpreter." when
    // Python refuses. The arguments are not used.
    virtual void init(int argc = 0, wchar_t** argv = nullptr);
    // Sub-interpreter end: back on the main thread state. Returns 0.
    virtual int finalize();

    // Globals are __main__'s dictionary (true) or a fresh one; rebuilt when running.
    void setGlobalsAsMain(bool asMain);
    bool globalsAsMain() const { return m_globalsAsMain; }

    // Compiles the code (as a file whenever it holds a line feed) and runs it. A null
    // dictionary means the interpreter's own. TbError "Cannot compile string" / "Cannot eval
    // python code" with the Python traceback. Needs the lock.
    void runCode(const std::string& code, const std::string& fileName, int start, PyObject* globals = nullptr,
                 PyObject* locals = nullptr);
    void evalCode(PyObject* code, PyObject* globals = nullptr, PyObject* locals = nullptr);
    // Evaluates an expression; TbError "Cannot run string".
    Object runString(const std::string& code, PyObject* globals = nullptr, PyObject* locals = nullptr);
    // std::runtime_error "File: {} no exists" / "Cannot open file: {}" before Python is
    // called; TbError "Cannot correct run file".
    void runFile(const StdPath& path, int start, PyObject* globals = nullptr, PyObject* locals = nullptr);
    // Exception "Cannot run simple file" / "Cannot run simple string" with Python's code.
    void runSimpleFile(const StdPath& path);
    void runSimpleString(const std::string& code);
    // Not supported: does nothing.
    void runZipFile(const std::string&) {}

    // The dictionaries (borrowed; null before init).
    PyObject* globals() const { return m_globals.record() ? m_globals.ObjectRef::get() : nullptr; }
    PyObject* locals() const { return m_locals.record() ? m_locals.ObjectRef::get() : nullptr; }

    static std::shared_ptr<Logger> getLogger() { return interpreterLgger; }

protected:
    void initGlobalsLocals();
    void releaseGlobalsLocals();

    MainInterpreter* m_main;
    PyThreadState* m_threadState = nullptr;
    Object m_globals;
    Object m_locals;
    // Kept alive while Python runs: the interpreter keeps pointers into the configuration.
    std::wstring m_homeText;
    std::wstring m_pathText;
    bool m_globalsAsMain = false;
    // Set by the thread that starts or stops Python, read by others (a console's GUI thread
    // asks whether its interpreter thread has started it).
    std::atomic<bool> m_initialized{false};
    std::atomic<bool> m_finalized{false};
};

// The process's main interpreter. In embed mode (Python did not run when it was made) it
// creates, configures and stops Python; otherwise it only uses the running one.
class MainInterpreter : public Interpreter
{
public:
    using InitFunc = PyObject* (*)();

    MainInterpreter();
    // Stops Python in embed mode when it still runs. Never throws.
    ~MainInterpreter() override;

    // Configuration; the embed-only setters warn "Python is not running in embed mode."
    // otherwise and do nothing.
    void setAppName(const std::wstring& name);
    void setAppDir(const StdPath& dir);
    void setPythonHome(const StdPath& home);
    void setPythonLibs(const StdPath& libs);
    void addPythonPath(const StdPath& path);
    void addInitTab(const std::string& name, InitFunc func);
    // Stored for the next start; logger levels follow at once (10 with debug, else 30).
    void setDebug(bool debug, bool verbose);
    // Applies the configuration to the record (search path, flags, home, program name).
    void initConfig(PyConfig& config);
    void setConfigArgv(PyConfig& config, int argc, wchar_t** argv);

    // Starts (embed mode) or joins (otherwise) Python; the calling thread then holds the
    // lock. Framework exceptions on failure, with Python stopped again in embed mode.
    void init(int argc = 0, wchar_t** argv = nullptr) override;
    // Releases the lock (saving this thread's state) / takes it back.
    void blockThreads();
    void unBlockThreads();
    // Embed mode: stops Python (lock held) and answers Py_FinalizeEx's result. Otherwise
    // gives the lock back and answers 0: a Python this object did not start is never stopped.
    int finalize() override;

    void localCleanUp() override;
    void removeInterpreter(Interpreter* interpreter) override;
    PyThreadState* getThreadState(bool main = false) override;
    bool isInitialized() const override;
    bool isFinalized() const override;

    // A started sub-interpreter (lock held).
    std::shared_ptr<Interpreter> newInterpreter(int argc = 0, wchar_t** argv = nullptr);

    bool embedMode() const { return m_embed; }
    bool debug() const { return m_debug; }
    bool verbose() const { return m_verbose; }
    const std::vector<StdPath>& searchPaths() const { return m_searchPaths; }
    const std::vector<StdPath>& pythonPaths() const { return m_pythonPaths; }
    const StdPath& appDir() const { return m_appDir; }
    const StdPath& pythonHome() const { return m_pythonHome; }
    // The module search path text initConfig builds: the application directory, then the
    // search paths and the library directory when it exists, joined with ":".
    std::string searchPathText() const;
    // How many times this process started Python through a MainInterpreter.
    static int startCount();

private:
    void registerInitTabs();
    void stopPython();

    PyThreadState* m_mainThreadState = nullptr;
    bool m_embed;
    bool m_debug = false;
    bool m_verbose = false;
    std::wstring m_programName;
    StdPath m_appDir;
    StdPath m_pythonHome;
    StdPath m_pythonLibs;
    StdPath m_pythonPath;
    std::vector<std::pair<std::string, InitFunc>> m_initTabs;
    std::vector<StdPath> m_searchPaths;
    std::vector<StdPath> m_pythonPaths;
    std::vector<std::shared_ptr<Interpreter>> m_subInterpreters;
    // Outside embed mode the lock is taken through the thread-state API of a Python that
    // someone else runs.
    PyGILState_STATE m_gilState = PyGILState_UNLOCKED;
    bool m_holdsGilState = false;
    // The lock was given back by unBlockThreads; the thread that ran init.
    bool m_released = false;
    std::thread::id m_owner;
};

// An open C file for the Python file runners; closed when the wrapper goes.
class FileWrapper
{
public:
    FileWrapper(std::string path, const char* mode = "r") : m_path(std::move(path)), m_mode(mode) {}
    ~FileWrapper();
    FileWrapper(const FileWrapper&) = delete;
    FileWrapper& operator=(const FileWrapper&) = delete;

    // std::runtime_error "File: {} no exists" or "Cannot open file: {}".
    FILE* open();
    FILE* file() const { return m_file; }

private:
    std::string m_path;
    const char* m_mode;
    FILE* m_file = nullptr;
};

// PyImport_AppendInittab; Exception "PyImport_AppendInittab: {} (status: {})".
void AppendInittab(const char* name, MainInterpreter::InitFunc func);

namespace object {
// The named method called with two arguments built from the format (text and int); new
// reference or PyError "CallMethod: {}".
PyObject* call_method(PyObject* object, const char* name, const char* format, const char* text, int number);
} // namespace object

} // namespace Py
