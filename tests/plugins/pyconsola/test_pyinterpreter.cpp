// The interpreter host without the console: configuration and search path, compile modes,
// the file runners, the object helpers of the host, and an object made while Python already
// runs (not embedded).
#include "py_interpreter.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

// The embedded interpreter keeps memory until the process ends, and the font library keeps
// its caches for the life of the process: neither is a leak of the code under test.
extern "C" const char* __lsan_default_suppressions()
{
    // LeakSanitizer looks this function up by its exact C name and reads one pattern per line; a
    // leak whose stack touches a module matching a pattern is not reported.
    return "leak:libpython3\nleak:libfontconfig.so\n";
}

namespace {

// Sets up a host with a temporary folder of its own but does not start it, so a test can still
// change the configuration before it calls init().
struct Embedded
{
    Py::MainInterpreter interp;
    std::string dir;
    Embedded()
    {
        // mkdtemp writes the unique name over the six X characters, so the pattern has to be a
        // writable array and not a literal.
        char pattern[] = "/tmp/pyinterp_XXXXXX";
        dir = mkdtemp(pattern);
        interp.setAppName(L"pyconsola");
        interp.setPythonHome(StdPath(ZV_PYTHON_HOME));
        interp.setAppDir(StdPath(dir));
        interp.setGlobalsAsMain(true);
    }
    ~Embedded()
    {
        // Python stops before its application folder is removed. A test may have called finalize()
        // already, so a second call has to be harmless.
        interp.finalize();
        // With an error code remove_all reports a failure instead of throwing, which in a
        // destructor would end the process.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    // What the code printed to a fresh sys.stdout.
    std::string printed(const std::string& code, int start)
    {
        // A new StringIO for each call keeps earlier output out of the result. The expression
        // evaluated below finds the name sys through this import, so both must run in the same
        // namespace.
        interp.runSimpleString("import io, sys\nsys.stdout = io.StringIO()");
        interp.runCode(code, "<string>", start);
        Py::Object text = interp.runString("sys.stdout.getvalue()");
        // The UTF-8 buffer belongs to the string object, so it is copied before text releases that
        // object; a failed conversion gives an empty string.
        const char* utf8 = PyUnicode_AsUTF8(text.get());
        return utf8 ? std::string(utf8) : std::string();
    }
};

// Gives the message of a std::exception, or a marker text when fn returns normally, so a missing
// exception shows up as a readable mismatch.
std::string thrownText(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

} // namespace

TEST(Host, SearchPathAndConfiguration)
{
    Embedded e;
    e.interp.setPythonLibs(StdPath("/no/such/libs"));
    const std::string home = ZV_PYTHON_HOME;
    const std::string zip = fmt::format("python{}{}.zip", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    // Stops the test on a wrong size, because the lines below index entries 0 to 4.
    ASSERT_EQ(e.interp.searchPaths().size(), 5u);
    EXPECT_EQ(e.interp.searchPaths()[0].string(), home);
    EXPECT_EQ(e.interp.searchPaths()[1].string(), home + "/../" + zip);
    EXPECT_EQ(e.interp.searchPaths()[2].string(), home + "/lib-dynload");
    EXPECT_EQ(e.interp.searchPaths()[3].string(), home + "/site-packages");
    EXPECT_EQ(e.interp.searchPaths()[4].string(), e.dir);
    const std::string text = e.interp.searchPathText();
    // The application folder stands at both ends of the text though the list holds it once: with
    // home /h, folder /d and Python 3.12 it reads
    // /d:/h:/h/../python312.zip:/h/lib-dynload:/h/site-packages:/d.
    EXPECT_EQ(text, e.dir + ":" + home + ":" + home + "/../" + zip + ":" + home + "/lib-dynload:" + home +
                        "/site-packages:" + e.dir);
    EXPECT_NE(text.front(), ':');
    EXPECT_NE(text.back(), ':');
    EXPECT_EQ(text.find("/no/such/libs"), std::string::npos) << "a missing library folder adds nothing";
    EXPECT_TRUE(e.interp.embedMode());

    e.interp.init();
    EXPECT_TRUE(e.interp.isInitialized());
    // 257 is Python's file input mode, needed here because the code has two statements.
    EXPECT_EQ(e.printed("import sys\nprint(sys.flags.optimize, sys.flags.no_site, sys.flags.isolated)", 257),
              "2 1 1\n");
    EXPECT_EQ(e.interp.finalize(), 0);
    EXPECT_FALSE(e.interp.isInitialized());
    EXPECT_FALSE(Py_IsInitialized());
}

TEST(Host, CompileModesAndRunners)
{
    Embedded e;
    e.interp.init();
    EXPECT_EQ(e.printed("5 * 5", Py::START_SINGLE), "25\n") << "256: an expression's value is shown";
    EXPECT_EQ(e.printed("5 * 5\n", Py::START_SINGLE), "") << "a line feed makes it a file";
    // Python's single mode takes one statement only; the line feeds switch to file mode, so all
    // three lines run and 1 + 2 is printed.
    EXPECT_EQ(e.printed("a = 1\nb = 2\nprint(a + b)", Py::START_SINGLE), "3\n");
    Py::Object value = e.interp.runString("2 + 3");
    EXPECT_EQ(PyLong_AsLong(value.get()), 5);

    const std::string missing = e.dir + "/missing.py";
    EXPECT_EQ(thrownText([&] { e.interp.runFile(StdPath(missing), Py::START_FILE); }),
              "File: " + missing + " no exists");
    EXPECT_EQ(thrownText([&] { e.interp.runSimpleFile(StdPath(missing)); }), "File: " + missing + " no exists");
    const std::string script = e.dir + "/script.py";
    FILE* f = fopen(script.c_str(), "w");
    fputs("ran_from_file = 7\n", f);
    // Closing flushes the buffered text to disk before the interpreter opens the script.
    fclose(f);
    e.interp.runFile(StdPath(script), Py::START_FILE);
    // The script's variable is visible to a later runString, so files and expressions share one
    // namespace.
    Py::Object fromFile = e.interp.runString("ran_from_file");
    EXPECT_EQ(PyLong_AsLong(fromFile.get()), 7);

    // Searching backwards from position 0 can match only at the start, so this checks the
    // beginning of the message and leaves its remainder open.
    EXPECT_EQ(thrownText([&] { e.interp.runCode("def x(:", "<string>", Py::START_FILE); }).rfind("Cannot compile string", 0),
              0u);
    try {
        e.interp.runCode("raise KeyError('k')", "<stdin>", Py::START_FILE);
        FAIL() << "nothing thrown";
    } catch (const Py::TbError& error) {
        EXPECT_NE(error.info.traceback.find("KeyError: 'k'"), std::string::npos) << error.info.traceback;
        // The host has taken the error out of Python; one left pending would disturb the next API
        // call.
        EXPECT_FALSE(PyErr_Occurred());
    }
    EXPECT_EQ(thrownText([&] { e.interp.runSimpleString("raise ValueError()"); }), "Cannot run simple string, (rc: -1)");
    // The interpreter stays usable after every failure.
    EXPECT_EQ(e.printed("print('still')", Py::START_FILE), "still\n");
}

TEST(Host, ObjectHelpers)
{
    Embedded e;
    e.interp.init();
    Py::Object builtinsModule(Py::module::import("builtins"));
    Py::SysModule sys;
    // builtins is a module too, so a check of the Python type alone would not refuse it.
    EXPECT_EQ(thrownText([&] { sys.assign(builtinsModule.get()); }),
              "Object 'module' is not convertible to type: Py::Module::sys");
    EXPECT_EQ(thrownText([&] { sys.assign(nullptr); }), "Object 'NULL' is not convertible to type: Py::Module::sys");
    Py::Builtins builtins;
    Py_INCREF(builtinsModule.get());
    builtins.assign(builtinsModule.get());
    EXPECT_EQ(builtins.get(), builtinsModule.get());
    Py::Callable callable;
    Py::ObjectRef number(PyLong_FromLong(3));
    EXPECT_EQ(thrownText([&] { callable.assign(number.get()); }), "Object 'int' is not convertible to type: Py::Callable");
    // The int type can be called to make a number, while the int 3 refused above cannot.
    PyObject* type = reinterpret_cast<PyObject*>(&PyLong_Type);
    Py_INCREF(type);
    callable.assign(type);
    EXPECT_EQ(callable.get(), type);

    PyObject* path = Py::module::sys::get_path();
    // The path already holds the configured entries, so growth is measured against this size: the
    // first insert adds one, the duplicate none.
    const Py_ssize_t size = PyList_Size(path);
    EXPECT_TRUE(Py::module::sys::insert_path(path, 0, "first/entry"));
    EXPECT_FALSE(Py::module::sys::insert_path(path, 0, "first/entry"));
    EXPECT_EQ(PyList_Size(path), size + 1);
    EXPECT_STREQ(PyUnicode_AsUTF8(PyList_GetItem(path, 0)), "first/entry");

    EXPECT_EQ(thrownText([&] { Py::object::get_attr(builtinsModule.get(), "nope_attr"); }), "GetAttrString: nope_attr");
    // Unlike runCode, get_attr throws and leaves the Python error set, so the caller has to clear
    // it before going on.
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_AttributeError));
    PyErr_Clear();
    Py::ObjectRef text(PyUnicode_FromString("abcb"));
    // The search starts at index 2, so the b at index 1 is passed over and the one at 3 is found.
    Py::ObjectRef found(Py::object::call_method(text.get(), "find", "si", "b", 2));
    EXPECT_EQ(PyLong_AsLong(found.get()), 3);
    EXPECT_EQ(thrownText([&] { Py::object::call_method(text.get(), "nope", "si", "x", 0); }), "CallMethod: nope");
    PyErr_Clear();
}

TEST(Host, NotEmbeddedWhenPythonRuns)
{
    // Python started by someone else (as when a Python program starts the GUI).
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    PyConfig_SetString(&config, &config.home, StdPath(ZV_PYTHON_HOME).wstring().c_str());
    // Makes Python use the two folders appended below as they are instead of working out a search
    // path itself.
    config.module_search_paths_set = 1;
    config.site_import = 0;
    PyWideStringList_Append(&config.module_search_paths, StdPath(ZV_PYTHON_HOME).wstring().c_str());
    PyWideStringList_Append(&config.module_search_paths, StdPath(ZV_PYTHON_HOME "/lib-dynload").wstring().c_str());
    ASSERT_FALSE(PyStatus_Exception(Py_InitializeFromConfig(&config)));
    PyConfig_Clear(&config);
    {
        Py::MainInterpreter interp;
        EXPECT_FALSE(interp.embedMode());
        interp.setPythonHome(StdPath("/somewhere"));
        EXPECT_TRUE(interp.searchPaths().empty()) << "the setters only warn";
        interp.setAppName(L"other");
        interp.init();
        EXPECT_TRUE(interp.isInitialized());
        interp.runCode("joined = 1", "<stdin>", Py::START_FILE);
        interp.unBlockThreads();
        interp.blockThreads();
        EXPECT_EQ(interp.finalize(), 0);
        EXPECT_TRUE(Py_IsInitialized()) << "a Python it did not start is never stopped";
    }
    EXPECT_TRUE(Py_IsInitialized());
    PyRun_SimpleString("x = 1");
    // The test started this Python and must stop it, or a later host would find it running and not
    // be in embed mode.
    EXPECT_EQ(Py_FinalizeEx(), 0);
}

namespace {

PyObject* initHostModule()
{
    // Static because Python keeps using the definition after this function returns, and the
    // function runs again for every restarted interpreter.
    static PyModuleDef def = {PyModuleDef_HEAD_INIT, "zvhostmod", nullptr, -1, nullptr, nullptr, nullptr, nullptr,
                              nullptr};
    return PyModule_Create(&def);
}

} // namespace

// Python keeps the names of built-in modules for the rest of the process: an interpreter
// host made after an earlier one was destroyed (the console of a reopened editor window)
// must still find its modules, also after several restarts.
TEST(Host, BuiltinModulesOfALaterHostAfterTheFirstIsGone)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // On the heap, so that reset() below decides when the host and its texts are destroyed
        // within the round.
        auto host = std::make_unique<Embedded>();
        // Each host's name text lives in the host only.
        host->interp.addInitTab(std::string("zvhostmod"), &initHostModule);
        ASSERT_NO_THROW(host->interp.init());
        EXPECT_EQ(host->printed("import zvhostmod\nprint(zvhostmod.__name__)", Py::START_FILE), "zvhostmod\n");
        host.reset();
        // Whatever held the first host's texts is written over.
        std::vector<std::string> clobber;
        // Forty characters exceed the usual short-string buffer, so each string takes a heap block
        // and is likely to reuse freed memory. A name still pointing there would read as repeated
        // letters, and the next round's import would fail.
        for (int i = 0; i < 2000; ++i)
            clobber.emplace_back(40, char('A' + i % 26));
    }
}
