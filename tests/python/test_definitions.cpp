// Method, type and module definitions under the error contract, driven from an embedded
// interpreter; the debug mode and the logger type's C++ entry.
#include "embed_env.h"
#include "py_logger_type.h"
#include "py_module_def.h"
#include "py_object_def.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace Py;

// ---- a module and a type defined the way extension modules do it --------------------------

struct TThing
{
    // PyObject_HEAD has to stay first: the interpreter handles a TThing through a PyObject*, so
    // both pointers must name the same address.
    PyObject_HEAD
    PyObject* payload;
    // Stays 0 until initThing or a set-up callback writes it; Thing() and a derived Sub() both
    // read back 0.
    int id;
    // A non-zero value makes releaseThing throw once the object is freed.
    int failRelease;
};

// The module's definition comes first, so the type's logger finds the module's logger
// (under "python") as its parent.
ModuleDefinition moduleDef("deftest", "Module of the definition tests");
// The third argument names the module; with the type's name it gives "deftest.Thing", the name
// seen in messages and in ObjectStorage.
ObjectDefinition<TThing> thingDef("Thing", "Thing object", "deftest");

// Takes only self, from which StMethodDef works out METH_NOARGS. Returns a new reference.
PyObject* Thing_id(TThing* self)
{
    return PyLong_FromLong(self->id);
}

// Deallocation hook of the type. It gives up the payload and the memory before it throws, so a
// failing release still frees the object.
void releaseThing(TThing* self)
{
    // Read into a local now, because self is gone after default_dealloc.
    const bool fail = self->failRelease != 0;
    // Py_CLEAR copes with a payload that was never set or was deleted by a script.
    Py_CLEAR(self->payload);
    ObjectDefinition<TThing>::default_dealloc(self);
    if (fail)
        throw RuntimeError("cannot release");
}

// Thing(id=0): a negative id is refused.
void initThing(TThing* self, PyObject* args, PyObject* kwargs)
{
    // The name list ends with a null pointer, as the keyword parser requires.
    static const char* const names[] = {"id", nullptr};
    // The "|" in the format makes the argument optional, and the parser leaves the variable alone
    // when it is absent, so this is the default.
    int id = 0;
    // No result is checked: a parse error leaves through an exception. Thing('x') ends here with
    // the interpreter's own TypeError.
    ArgParseTupleAndKeywords(args, kwargs, "|i", names, &id);
    if (id < 0)
        throw ValueError("negative id");
    // Reached only with an accepted id, so a refused one is not stored.
    self->id = id;
}

// Registers the methods, members and hooks first and creates the type last, so that the type is
// built from complete tables.
PyTypeObject* makeThing()
{
    // The null doc makes the method's name its doc: Thing.id.__doc__ is 'id'.
    thingDef._addMethod<&Thing_id>("id", nullptr).addMember("payload", &TThing::payload, "payload doc");
    thingDef.setDeallocFunc(&releaseThing);
    thingDef.setInitFunc(&initThing);
    return thingDef.createType();
}
// The variable is there for its initializer, which runs makeThing during static initialization. It
// must stand below thingDef, since objects of one source file are initialized in the order they
// are written.
[[maybe_unused]] PyTypeObject* thingType = makeThing();

// A type the interpreter refuses to ready: its base has no name.
struct TBad
{
    PyObject_HEAD
};
// Value-initialized, so every slot including tp_name is null.
PyTypeObject namelessBase{};
ObjectDefinition<TBad, &namelessBase> badDef("Bad", "Bad object", "deftest");

// The code -5 is shown in the text, so throws_value('boom') raises "boom, (rc: -5)". A wrong
// argument ends in the parser and does not reach the throw.
PyObject* throws_value(PyObject*, PyObject* args)
{
    const char* text = nullptr;
    ArgParseTuple(args, "s", &text);
    throw ValueError(text, -5);
}

// Throws something that is no exception class; scripts see the general Exception with the text
// "Unknown exception".
PyObject* throws_int(PyObject*)
{
    throw 7;
}

// A standard exception arrives as the general Exception with its own text, not as the ValueError
// that the name table has for out_of_range.
PyObject* throws_std(PyObject*)
{
    throw std::out_of_range("std range");
}

// The captured KeyError travels inside the PyError and is what the script gets; the text "outer"
// does not reach it.
PyObject* throws_captured(PyObject*)
{
    PyErr_SetString(PyExc_KeyError, "inner");
    throw PyError("outer", NO_RC, getLastError(false, false));
}

// Without a captured error there is nothing to restore, so the script gets Exception with this
// text.
PyObject* throws_empty_pyerror(PyObject*)
{
    throw PyError("nothing captured");
}

// Follows the plain C API convention, null with an error set; the wrapper passes that error on
// unchanged and logs nothing.
PyObject* returns_null(PyObject*)
{
    PyErr_SetString(PyExc_IndexError, "set by the function");
    return nullptr;
}

// Calls check_debug while a script's frame is running, so the __debug__ in that script's globals
// decides the answer.
PyObject* debug_from_frame(PyObject*)
{
    return PyBool_FromLong(check_debug());
}

// b falls back to 2, so keywords(a=5) gives 10 and keywords(3, b=4) gives 12.
PyObject* keywords(PyObject*, PyObject* args, PyObject* kwargs)
{
    static const char* const names[] = {"a", "b", nullptr};
    int a = 0;
    int b = 2;
    ArgParseTupleAndKeywords(args, kwargs, "i|i", names, &a, &b);
    return PyLong_FromLong(a * b);
}

// Registers throws_value under two names, which gives one C++ function two rows. The order matters
// to the MethodRows test, which reads rows 0 and 1 by index.
PyModuleDef* makeModule()
{
    moduleDef._addMethod<&throws_value>("throws_value", "throws_value(text)")
        ._addMethod<&throws_value>("alias_value", "")
        ._addMethod<&throws_int>("throws_int", "throws_int()")
        ._addMethod<&throws_std>("throws_std", "throws_std()")
        ._addMethod<&throws_captured>("throws_captured", "throws_captured()")
        ._addMethod<&throws_empty_pyerror>("throws_empty_pyerror", "")
        ._addMethod<&returns_null>("returns_null", "")
        ._addMethod<&debug_from_frame>("debug_from_frame", "")
        ._addMethod<&keywords>("keywords", "keywords(a, b=2)");
    return moduleDef.createDef();
}
// As with thingType, the initializer does the work and has to follow moduleDef.
[[maybe_unused]] PyModuleDef* moduleDefinition = makeModule();

// The fixture makes the module, puts it into fresh globals as "m", and shows the module's
// and the type's loggers on the console without time stamps.
class Definitions : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const auto& lg : {moduleDef.logger(), thingDef.logger(), badDef.logger()}) {
            lg->setConsole(true);
            lg->setNoTime(true);
            lg->setConsoleLevel(Log::INFO);
        }
        // The callback adds the type while the module is being set up. With false as the last
        // argument a failure comes back as null and a pending Python error, not as a C++
        // exception.
        module.assign(moduleDef.init([](PyObject* m) { moduleDef.addObjectType(m, thingDef.ready()); }, false));
        // A fatal failure in SetUp makes the test framework skip the test body, so the tests can
        // use the module unchecked.
        ASSERT_TRUE(module.get());
        globals.assign(PyDict_New());
        // PyEval_GetBuiltins returns a borrowed reference and the dictionary takes its own, so
        // nothing has to be released here.
        PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
        PyDict_SetItemString(globals.get(), "m", module.get());
    }
    void TearDown() override
    {
        // A test that leaves a Python error pending fails here; the clear below keeps that error
        // from reaching later code.
        EXPECT_FALSE(PyErr_Occurred());
        PyErr_Clear();
    }

    // Runs code; returns the console output, and the raised exception as "Type: text"
    // ("" when the code ran through).
    std::pair<std::string, std::string> run(const std::string& code)
    {
        // Capturing starts before the code runs, because the loggers write to stdout during the
        // call itself.
        testing::internal::CaptureStdout();
        Py::ObjectRef result(runPython(code, globals.get()));
        std::string raised;
        // A null result means that an exception is pending. getLastError takes it out of the
        // interpreter, so TearDown finds none.
        if (!result.get()) {
            LastErrInfo err = getLastError(true, false);
            raised = err.typeName + ": " + err.message;
        }
        return {testing::internal::GetCapturedStdout(), raised};
    }

    // Members are destroyed in reverse order, so the globals go before the fixture's own reference
    // to the module.
    ObjectRef module;
    ObjectRef globals;
};

TEST(MethodRows, EntriesAndFullNames)
{
    // With no module name "undefined" stands in, both in the full name and as the logger's name;
    // the null doc becomes the method's name.
    PyMethodDef def = StMethodDef<&Thing_id>::get_def("plain", nullptr, nullptr, "Cls", nullptr);
    EXPECT_STREQ(def.ml_name, "plain");
    EXPECT_STREQ(def.ml_doc, "plain");
    EXPECT_EQ(def.ml_flags, METH_NOARGS);
    // The rows belong to the function given as template argument and grow with each get_def, so
    // back() is the one just added, behind the row that makeThing registered.
    const auto& rows = StMethodDef<&Thing_id>::getInstance();
    EXPECT_EQ(rows.back().fullName, "undefined.Cls.plain");
    EXPECT_EQ(rows.back().logger->name(), "undefined");

    PyMethodDef kw = StMethodDef<&keywords>::get_def("kw", "doc", "mod", nullptr, nullptr);
    EXPECT_EQ(kw.ml_flags, METH_VARARGS | METH_KEYWORDS);
    EXPECT_STREQ(kw.ml_doc, "doc");
    EXPECT_EQ(StMethodDef<&keywords>::getInstance().back().fullName, "mod.kw");
    EXPECT_EQ(StMethodDef<&throws_value>::get_def("tv", "", "m", "", nullptr).ml_flags, METH_VARARGS);

    // Each name of one function keeps its own row and entry.
    const auto& valueRows = StMethodDef<&throws_value>::getInstance();
    // Asserted rather than expected, since the next lines index the rows.
    ASSERT_GE(valueRows.size(), 2u);
    EXPECT_EQ(valueRows[0].fullName, "deftest.throws_value");
    EXPECT_EQ(valueRows[1].fullName, "deftest.alias_value");
}

TEST_F(Definitions, FrameworkExceptionBecomesItsPythonType)
{
    auto [out, raised] = run("m.throws_value('boom')");
    EXPECT_EQ(raised, "ValueError: boom, (rc: -5)");
    // The text between \33[ and m sets the terminal colour, red here, and \33[0m resets it. The
    // expected start stops at "(File: " because the path and line behind it vary.
    const std::string expectedStart = "\33[31mERROR\33[0m [python] [deftest] Call: deftest.throws_value, "
                                      "ValueError: boom, (rc: -5), rc: -5 (File: ";
    // rfind with position 0 can only match at the start, so the result 0 means "starts with".
    EXPECT_EQ(out.rfind(expectedStart, 0), 0u) << out;
    EXPECT_NE(out.find("test_definitions.cpp:"), std::string::npos);
    // A single line break shows that no traceback is added for an exception of the framework's own
    // family.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);

    auto [aliasOut, aliasRaised] = run("m.alias_value('again')");
    EXPECT_EQ(aliasRaised, "ValueError: again, (rc: -5)");
    EXPECT_NE(aliasOut.find("Call: deftest.alias_value, ValueError: again"), std::string::npos) << aliasOut;
    // lastError holds the message without the level and the logger names, so it begins directly
    // with "Call: ".
    EXPECT_EQ(moduleDef.logger()->lastError().rfind("Call: deftest.alias_value, ", 0), 0u);
}

TEST_F(Definitions, EveryFailureKind)
{
    struct Case
    {
        const char* code;
        const char* raised;
        const char* logged; // "" when nothing is logged
    };
    // C++ exceptions that carry no Python error are logged with the called name, apart from
    // PyError. Errors that come from Python or its argument parser reach the script without a log
    // line. In the last case the interpreter itself refuses the argument, so the function is not
    // entered.
    const Case cases[] = {
        {"m.throws_int()", "Exception: Unknown exception", "Call: deftest.throws_int, : Unknown exception (File: "},
        {"m.throws_std()", "Exception: std range", "Call: deftest.throws_std, St9exception: std range"},
        {"m.throws_captured()", "KeyError: 'inner'", ""},
        {"m.throws_empty_pyerror()", "Exception: nothing captured", ""},
        {"m.returns_null()", "IndexError: set by the function", ""},
        {"m.throws_value()", "TypeError: function takes exactly 1 argument (0 given)", ""},
        {"m.throws_value(1)", "TypeError: argument 1 must be str, not int", ""},
        {"m.keywords(c=1)", "TypeError: function missing required argument 'a' (pos 1)", ""},
        {"m.keywords(1, c=1)", "TypeError: 'c' is an invalid keyword argument for this function", ""},
        {"m.throws_int(1)", "TypeError: deftest.throws_int() takes no arguments (1 given)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        auto [out, raised] = run(c.code);
        EXPECT_EQ(raised, c.raised);
        if (*c.logged)
            EXPECT_NE(out.find(c.logged), std::string::npos) << out;
        else
            EXPECT_EQ(out, "");
    }
    // A thrown int carries the native stack as details.
    auto [out, raised] = run("m.throws_int()");
    EXPECT_NE(out.find("\nTraceback:\n"), std::string::npos);

    auto [okOut, okRaised] = run("assert m.keywords(3, b=4) == 12 and m.keywords(a=5) == 10");
    EXPECT_EQ(okRaised, "");
}

TEST_F(Definitions, ModuleAttributesAndDocs)
{
    // A failing assert would raise AssertionError and so make raised non-empty; the script stops
    // at the first one.
    auto [out, raised] = run("assert m._isDebugMode is False\n"
                             "assert m.__doc__ == 'Module of the definition tests'\n"
                             "assert m.alias_value.__doc__ == 'alias_value'\n"
                             "assert m.throws_value.__doc__ == 'throws_value(text)'\n"
                             "assert m.Thing.__doc__ == 'Thing object'\n"
                             "assert m.Thing.id.__doc__ == 'id'\n");
    EXPECT_EQ(raised, "");
    EXPECT_EQ(moduleDef.module(), module.get());
}

TEST_F(Definitions, InstancesAreTrackedAndReleased)
{
    // One registry serves all TThing objects of the process, so the tests compare with the size
    // before and not with fixed numbers.
    auto& live = ObjectDefinition<TThing>::liveObjects();
    const size_t before = live.size();
    // init_if first looks for a live object that the predicate accepts and makes a new one only if
    // there is none. The third argument fills the new object, here with the id 5 that the next
    // lookup searches for.
    ObjectRef first(thingDef.init_if([](TThing* t) { return t->id == 5; }, nullptr,
                                     [](PyObject*, TThing* t) { t->id = 5; }, false));
    ASSERT_TRUE(first.get());
    EXPECT_EQ(live.size(), before + 1);
    EXPECT_EQ(ObjectStorage::nameOf(first.get()), "Object: deftest.Thing");
    const Py_ssize_t count = Py_REFCNT(first.get());
    // The lookup finds the object with id 5, so no set-up is needed. The caller gets a reference
    // of its own, which is the count + 1 below.
    ObjectRef same(thingDef.init_if([](TThing* t) { return t->id == 5; }, nullptr, nullptr, false));
    EXPECT_EQ(same.get(), first.get());
    EXPECT_EQ(Py_REFCNT(first.get()), count + 1);

    // The member: None while empty, assignment holds a reference, deletion empties it.
    PyDict_SetItemString(globals.get(), "t", first.get());
    // The payload is left at 'kept', so the release further down also has a set member to give up.
    auto [out, raised] = run("assert t.payload is None\nt.payload = [1]\nassert t.payload == [1]\n"
                             "del t.payload\nassert t.payload is None\nt.payload = 'kept'\n"
                             "assert t.id() == 5\n");
    EXPECT_EQ(raised, "");
    // Three references are held: by the globals, by same and by first. Only when all are gone does
    // the object leave the registry.
    PyDict_DelItemString(globals.get(), "t");
    same.assign(static_cast<PyObject*>(nullptr));
    first.assign(static_cast<PyObject*>(nullptr));
    EXPECT_EQ(live.size(), before);
    EXPECT_EQ(ObjectStorage::nameOf(first.get()), "");

    // Made by calling the type: not in the registry; scripts may derive from the type.
    auto [out2, raised2] = run("x = m.Thing()\nclass Sub(m.Thing):\n    pass\ns = Sub()\nassert s.id() == 0\n");
    EXPECT_EQ(raised2, "");
    EXPECT_EQ(live.size(), before);
}

TEST_F(Definitions, ConstructorArgumentsGoThroughTheInitFunction)
{
    // Covers the positional, the keyword and the absent argument.
    auto [out, raised] = run("assert m.Thing(7).id() == 7 and m.Thing(id=3).id() == 3 and m.Thing().id() == 0\n");
    EXPECT_EQ(raised, "");
    auto [badOut, badRaised] = run("m.Thing(-1)");
    EXPECT_EQ(badRaised, "ValueError: negative id");
    // Three logger names appear because the type's logger hangs below the module's, which hangs
    // below "python".
    EXPECT_EQ(badOut.rfind("\33[31mERROR\33[0m [python] [deftest] [Thing] Call: deftest.Thing.__init__, ValueError: negative id", 0),
              0u)
        << badOut;
    auto [parseOut, parseRaised] = run("m.Thing('x')");
    EXPECT_EQ(parseRaised, "TypeError: 'str' object cannot be interpreted as an integer");
    // A parse error is the interpreter's own and is not logged, unlike the ValueError thrown by
    // initThing.
    EXPECT_EQ(parseOut, "");
}

TEST_F(Definitions, FailingReleaseIsLoggedAndStillUnlisted)
{
    auto& live = ObjectDefinition<TThing>::liveObjects();
    const size_t before = live.size();
    // The set-up callback arms the failure, which shows only at the release below.
    PyObject* object = thingDef.init(nullptr, [](PyObject*, TThing* t) { t->failRelease = 1; }, false);
    ASSERT_TRUE(object);
    EXPECT_EQ(live.size(), before + 1);
    testing::internal::CaptureStdout();
    // Drops the last reference and so runs releaseThing. Its exception must not leave through the
    // interpreter's C code, so it ends as a log line.
    Py_DECREF(object);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(live.size(), before);
    EXPECT_EQ(out.rfind("\33[31mERROR\33[0m [python] [deftest] [Thing] Dealloc object RuntimeError: cannot release", 0),
              0u)
        << out;
}

TEST_F(Definitions, FailingSetupReleasesTheObject)
{
    auto& live = ObjectDefinition<TThing>::liveObjects();
    const size_t before = live.size();
    testing::internal::CaptureStdout();
    // The object exists already when the callback throws; init has to release it, return null and
    // leave the IndexError pending.
    PyObject* object = thingDef.init(nullptr, [](PyObject*, TThing*) { throw IndexError("no setup"); }, false);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(live.size(), before);
    EXPECT_EQ(out.rfind("\33[31mERROR\33[0m [python] [deftest] [Thing] Cannot create object IndexError: no setup", 0), 0u)
        << out;
    LastErrInfo err = getLastError(true, false);
    EXPECT_EQ(err.typeName, "IndexError");
    EXPECT_EQ(err.message, "no setup");

    testing::internal::CaptureStdout();
    try {
        // With true the failure comes out as a TbError, which names the object and carries the
        // original error in info.
        thingDef.init(nullptr, [](PyObject*, TThing*) { throw IndexError("again"); }, true);
        ADD_FAILURE() << "no exception";
    } catch (const TbError& e) {
        EXPECT_STREQ(e.what(), "Cannot init object: deftest.Thing");
        EXPECT_EQ(e.info.typeName, "IndexError");
    }
    // The text is not needed, but the capture must be ended before another one can start.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(live.size(), before);
}

TEST_F(Definitions, TypeThatCannotBeReadied)
{
    testing::internal::CaptureStdout();
    // Making an object needs a ready type, so the failure shows here and not where badDef is
    // defined.
    PyObject* object = badDef.init(nullptr, nullptr, false);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(object, nullptr);
    EXPECT_NE(out.find("Cannot create object"), std::string::npos) << out;
    LastErrInfo err = getLastError(true, false);
    EXPECT_EQ(err.message, "Object type is not ready");

    testing::internal::CaptureStdout();
    try {
        badDef.init(nullptr, nullptr, true);
        ADD_FAILURE() << "no exception";
    } catch (const TbError& e) {
        EXPECT_STREQ(e.what(), "Cannot init object: deftest.Bad");
        EXPECT_EQ(e.info.message, "Object type is not ready");
    }
    testing::internal::GetCapturedStdout();
    // Leaves no error behind for the check in TearDown.
    PyErr_Clear();
}

ModuleDefinition freeDef("deftest_free", "Module freed in the tests");
bool freeFailing = false;
int freeCalls = 0;

// Counts before it throws, so a failing call is counted too.
void freeModule(void*)
{
    ++freeCalls;
    if (freeFailing)
        throw ValueError("free failed");
}

TEST(ModuleLife, FreeHooks)
{
    // Set before the first init, so that the module made from this definition has the hook.
    freeDef.setFreeFunc(&freeModule);
    freeDef.logger()->setConsole(true);
    freeDef.logger()->setNoTime(true);
    freeDef.logger()->setConsoleLevel(Log::INFO);

    PyObject* first = freeDef.init(nullptr, false);
    ASSERT_TRUE(first);
    EXPECT_TRUE(freeDef.created());
    // This is the only reference, so the module is freed at once and the hook has run by the next
    // line.
    Py_DECREF(first);
    EXPECT_EQ(freeCalls, 1);
    EXPECT_FALSE(freeDef.created());
    EXPECT_EQ(freeDef.module(), nullptr);

    // Made again after a free: a new module from rebuilt tables.
    freeFailing = true;
    PyObject* second = freeDef.init(nullptr, false);
    ASSERT_TRUE(second);
    testing::internal::CaptureStdout();
    // The hook's exception is logged under the module's own logger and does not leave Py_DECREF.
    Py_DECREF(second);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(freeCalls, 2);
    EXPECT_EQ(out.rfind("\33[31mERROR\33[0m [python] [deftest_free] Free module ValueError: free failed", 0), 0u) << out;

    // A module whose state was cleared only warns.
    PyObject* third = freeDef.init(nullptr, false);
    ASSERT_TRUE(third);
    *static_cast<void**>(PyModule_GetState(third)) = nullptr;
    // The warning goes to the shared "python" logger, so its settings are kept here and put back
    // after the capture.
    const bool console = Py::logger->console();
    const int consoleLevel = Py::logger->consoleLevel();
    const bool noTime = Py::logger->noTime();
    Py::logger->setConsole(true);
    Py::logger->setConsoleLevel(Log::WARN);
    Py::logger->setNoTime(true);
    testing::internal::CaptureStdout();
    Py_DECREF(third);
    out = testing::internal::GetCapturedStdout();
    Py::logger->setConsole(console);
    Py::logger->setConsoleLevel(consoleLevel);
    Py::logger->setNoTime(noTime);
    EXPECT_EQ(out, "\33[33mWARN\33[0m [python] ModuleDefinition::free_wrapper, ModuleState is NULL\n");
    // Still 2: without its state the module is freed without a call of the hook.
    EXPECT_EQ(freeCalls, 2);
}

ModuleDefinition failingDef("deftest_failing", "Module whose set-up fails");

TEST(ModuleLife, FailingSetup)
{
    failingDef.logger()->setConsole(true);
    failingDef.logger()->setNoTime(true);
    failingDef.logger()->setConsoleLevel(Log::INFO);
    testing::internal::CaptureStdout();
    // A failing module set-up is logged as CRIT, where a failing object set-up is logged as ERROR.
    PyObject* module = failingDef.init([](PyObject*) { throw KeyError("missing part"); }, false);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(failingDef.module(), nullptr);
    EXPECT_EQ(out.rfind("\33[91mCRIT\33[0m [python] [deftest_failing] Init module KeyError: missing part (File: ", 0), 0u)
        << out;
    LastErrInfo err = getLastError(true, false);
    EXPECT_EQ(err.typeName, "KeyError");

    // With true the original KeyError comes out itself, not wrapped in a TbError as
    // ObjectDefinition::init does it.
    EXPECT_THROW(failingDef.init([](PyObject*) { throw KeyError("thrown on"); }, true), KeyError);

    // addObjectType: a given name, and a refusing module.
    PyObject* plain = failingDef.init(nullptr, false);
    ASSERT_TRUE(plain);
    // The third argument replaces the type's own name as the attribute's name.
    failingDef.addObjectType(plain, thingDef.ready(), "OtherName");
    EXPECT_TRUE(PyObject_HasAttrString(plain, "OtherName"));
    EXPECT_THROW(failingDef.addObjectType(nullptr, thingDef.ready()), Exception);
    EXPECT_THROW(failingDef.addObjectType(plain, nullptr), Exception);
    Py_DECREF(plain);
}

TEST(DebugMode, FromMainAndFromTheCallingFrame)
{
    // Each test runs in its own process, so the sticky flag starts off here.
    ASSERT_FALSE(_Py_DEBUG);
    // Both calls return borrowed references, so mainDict is not released.
    PyObject* mainDict = PyModule_GetDict(PyImport_AddModule("__main__"));
    struct Case
    {
        const char* code;
        bool expected;
    };
    // No Python code is running at this point, so check_debug reads __debug__ from __main__. The
    // non-empty string 'yes' counts as off too, so strings are not judged by Python truth.
    const Case off[] = {{"'0'", false}, {"''", false}, {"0", false}, {"'yes'", false}, {"None", false}};
    for (const Case& c : off) {
        ObjectRef value(evalPython(c.code));
        PyDict_SetItemString(mainDict, "__debug__", value.get());
        EXPECT_EQ(check_debug(), c.expected) << c.code;
    }
    // A value whose truth cannot be tested leaves the remembered mode.
    ObjectRef globals(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    ObjectRef made(runPython("class B:\n    def __bool__(self):\n        raise ValueError()\nb = B()\n", globals.get()));
    PyDict_SetItemString(mainDict, "__debug__", PyDict_GetItemString(globals.get(), "b"));
    EXPECT_FALSE(check_debug());
    // The ValueError from __bool__ must be swallowed, not left pending.
    EXPECT_FALSE(PyErr_Occurred());
    PyDict_DelItemString(mainDict, "__debug__");
    EXPECT_FALSE(check_debug());

    // The calling code's globals decide when there is a frame.
    ObjectRef module(moduleDef.init(nullptr, false));
    PyDict_SetItemString(globals.get(), "m", module.get());
    PyDict_SetItemString(globals.get(), "__debug__", Py_False);
    ObjectRef no(runPython("assert m.debug_from_frame() is False\n", globals.get()));
    EXPECT_TRUE(no.get());
    // The string "1" switches the mode on, in contrast to '0' and 'yes' above.
    ObjectRef one(Py::stringFromString("1"));
    PyDict_SetItemString(globals.get(), "__debug__", one.get());
    ObjectRef yes(runPython("assert m.debug_from_frame() is True\n", globals.get()));
    EXPECT_TRUE(yes.get());
    // The mode is still on with the script's frame gone, because the flag remembers it.
    EXPECT_TRUE(_Py_DEBUG);

    // From now on every module init shows its logger on the console at DEBUG.
    testing::internal::CaptureStdout();
    PyObject* again = freeDef.init(nullptr, false);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(again);
    Py_DECREF(again);
    EXPECT_TRUE(freeDef.logger()->console());
    EXPECT_EQ(freeDef.logger()->consoleLevel(), Log::DEBUG);
    EXPECT_FALSE(freeDef.logger()->fileLog());
    // The time stamp is optional, so the pattern matches with either setNoTime setting. \x1b[32m
    // is the green of the DEBUG level.
    const std::regex line(R"((\(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3}\) )?\x1b\[32mDEBUG\x1b\[0m \[python\] \[deftest_free\] Init python module with debug mode from python code\.\n)");
    std::smatch found;
    EXPECT_TRUE(std::regex_search(out, found, line)) << out;
}

TEST(Handlers, RegisteredOnce)
{
    registerHandlers();
    EXPECT_TRUE(_regHandler);
    // A second call must leave the flag set and do no harm.
    registerHandlers();
    EXPECT_TRUE(_regHandler);
}

TEST(LoggerObject, OneObjectPerLoggerName)
{
    PyObject* first = initLogger("cpp_logger_object");
    ASSERT_TRUE(first);
    const Py_ssize_t count = Py_REFCNT(first);
    // Asking by name and asking with the logger itself lead to the same object, and each call
    // hands out a reference that the caller releases.
    PyObject* second = initLogger(Logger::getLogger("cpp_logger_object", Log::NOTSET, nullptr));
    EXPECT_EQ(second, first);
    EXPECT_EQ(Py_REFCNT(first), count + 1);
    EXPECT_EQ(Py_TYPE(first), LoggerType);
    EXPECT_STREQ(LoggerType->tp_name, "InternalLogger");
    EXPECT_EQ(ObjectStorage::nameOf(first), "Object: python.InternalLogger");
    Py_DECREF(second);
    Py_DECREF(first);
    EXPECT_EQ(ObjectStorage::nameOf(first), "");
    // An empty pointer yields null; the clear below drops any error left by it.
    EXPECT_EQ(initLogger(std::shared_ptr<Logger>()), nullptr);
    PyErr_Clear();
}

} // namespace
