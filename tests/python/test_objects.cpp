// Reference holders, object texts, the throwing C-API helpers, the registry and convertors.
#include "embed_env.h"
#include "py_logger.h"
#include "py_object.h"

#include <gtest/gtest.h>

namespace {

// Runs statements in globals kept by the fixture and reads names from them.
class Objects : public ::testing::Test
{
protected:
    void SetUp() override
    {
        globals.assign(PyDict_New());
        PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    }
    void TearDown() override { EXPECT_FALSE(PyErr_Occurred()); PyErr_Clear(); }

    void run(const std::string& code)
    {
        Py::ObjectRef result(runPython(code, globals.get()));
        ASSERT_TRUE(result.get()) << code;
    }
    // Borrowed.
    PyObject* var(const char* name) { return PyDict_GetItemString(globals.get(), name); }

    // The framework exception a call throws: class name and text ("" when nothing).
    template <typename F>
    std::pair<std::string, std::string> thrown(F&& f)
    {
        try {
            f();
        } catch (const Py::BaseException& e) {
            return {e.className(), e.what()};
        }
        return {"", ""};
    }

    Py::ObjectRef globals;
};

TEST_F(Objects, HoldersBalanceTheirReferences)
{
    run("class A:\n    pass\na = A()\n");
    PyObject* a = var("a");
    const Py_ssize_t before = Py_REFCNT(a);
    {
        Py_INCREF(a); // the "new reference" the first holder takes over
        Py::ObjectRef first(a);
        Py::ObjectRef second(first);
        Py::ObjectRef third(second);
        EXPECT_EQ(Py_REFCNT(a), before + 3);
        EXPECT_EQ(first.record(), third.record());
        EXPECT_EQ(first.record()->count, before + 3);
    }
    EXPECT_EQ(Py_REFCNT(a), before);

    {
        Py_INCREF(a);
        Py::ObjectRef held(a);
        Py::ObjectRef other(PyLong_FromLong(123456));
        other = held; // releases the int, shares the record, one more reference
        EXPECT_EQ(Py_REFCNT(a), before + 2);
        other = held; // the same object again: no change
        EXPECT_EQ(Py_REFCNT(a), before + 2);
        held.assign(static_cast<PyObject*>(nullptr));
        EXPECT_EQ(Py_REFCNT(a), before + 1);
        EXPECT_EQ(held.get(), nullptr);
        EXPECT_EQ(other.get(), a);
    }
    EXPECT_EQ(Py_REFCNT(a), before);

    Py::ObjectRef empty;
    EXPECT_EQ(empty.get(), nullptr);
    EXPECT_FALSE(empty.holds());
    EXPECT_EQ(empty.class_name(), "Py::ObjectRef");
    EXPECT_EQ(fmt::format("{}", empty), "[null]");
}

TEST_F(Objects, ObjectGetRefusesMissingObjects)
{
    Py::Object empty;
    EXPECT_EQ(thrown([&] { empty.get(); }), std::make_pair(std::string("RuntimeError"), std::string("Object '<NULL>' is NULL")));
    PyErr_SetString(PyExc_KeyError, "pending");
    EXPECT_EQ(thrown([&] { empty.get(); }), std::make_pair(std::string("PyError"), std::string("Object is NULL")));
    PyErr_Clear();
    Py::Object held(PyLong_FromLong(3));
    EXPECT_EQ(PyLong_AsLong(held.get()), 3);
    EXPECT_EQ(held.class_name(), "Object");
}

TEST_F(Objects, TypedHoldersAcceptOnlyTheirKind)
{
    run("import sys, builtins\ndef f():\n    pass\nn = 5\n");
    Py::Module module;
    Py_INCREF(var("sys"));
    module.assign(var("sys"));
    EXPECT_EQ(module.class_name(), "Py::Module");

    PyObject* number = var("n");
    Py_INCREF(number);
    EXPECT_EQ(thrown([&] { module.assign(number); }),
              std::make_pair(std::string("Exception"),
                             std::string("Object 'int' is not convertible to type: Py::Module")));
    Py_DECREF(number); // a refused object stays the caller's

    Py::SysModule sysModule;
    Py_INCREF(var("builtins"));
    PyObject* builtins = var("builtins");
    EXPECT_EQ(thrown([&] { sysModule.assign(builtins); }).second,
              "Object 'module' is not convertible to type: Py::Module::sys");
    Py_DECREF(builtins);
    Py::Builtins b;
    Py_INCREF(builtins);
    b.assign(builtins);
    EXPECT_EQ(b.get(), builtins);

    Py::Callable callable;
    Py_INCREF(var("f"));
    callable.assign(var("f"));
    EXPECT_EQ(thrown([&] { callable.assign(nullptr); }).second, "Object 'NULL' is not convertible to type: Py::Callable");

    // Construction refuses too, and gives the reference back.
    const Py_ssize_t before = Py_REFCNT(number);
    Py_INCREF(number);
    EXPECT_EQ(thrown([&] { Py::Module wrong(number); }).first, "Exception");
    EXPECT_EQ(Py_REFCNT(number), before);
}

TEST_F(Objects, IdentTexts)
{
    run("import sys\ndef f():\n    pass\nv = ValueError('x')\nclass A:\n    pass\na = A()\n"
        "class S:\n    def __str__(self):\n        return 'custom'\ns = S()\nl = [1]\nd = {1: 2}\n");
    struct Case
    {
        PyObject* object;
        bool verbose;
        std::string expected;
    };
    const Case cases[] = {
        {nullptr, false, "<NULL>"},
        {Py_None, false, "<None>"},
        {var("sys"), false, "module: sys"},
        {var("f"), false, "function: f"},
        {var("v"), false, "Exception: ValueError"},
        {reinterpret_cast<PyObject*>(&PyLong_Type), false, "type: type"},
        {var("l"), false, "type: list"},
        {var("l"), true, "[1]"},
        {var("d"), true, "{1: 2}"},
        {var("s"), false, "custom"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Py::object::ident(c.object, c.verbose), c.expected);
    // A plain instance shows its str() text.
    EXPECT_EQ(Py::object::ident(var("a"), false).rfind("<A object at 0x", 0), 0u);
    Py_INCREF(var("v"));
    Py::ObjectRef held(var("v"));
    EXPECT_EQ(fmt::format("{}", held), "Exception: ValueError");
    EXPECT_EQ(StdString::join(" ", "obj", held).str(), "obj Exception: ValueError");
}

TEST_F(Objects, ObjectTextsNeverThrow)
{
    run("class Bad:\n    def __repr__(self):\n        raise RuntimeError()\n    def __str__(self):\n"
        "        raise RuntimeError()\nb = Bad()\n");
    PyObject* bad = var("b");
    EXPECT_EQ(Py::object::repr(bad), "");
    EXPECT_EQ(Py::object::str(bad), "");
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_EQ(Py::object::repr(nullptr), "<NULL>");
    EXPECT_EQ(Py::object::repr(Py_None), "<None>");
    EXPECT_EQ(Py::object::str(nullptr), "NULL");
    EXPECT_EQ(Py::object::str(Py_None), "None");
    EXPECT_EQ(Py::object::__name__(nullptr), "NULL");
    EXPECT_EQ(Py::object::__name__(Py_None), "NoneType");
    EXPECT_EQ(Py::object::__name__(reinterpret_cast<PyObject*>(&PyLong_Type)), "int");
    EXPECT_EQ(Py::object::__class__(Py_None), "NoneType");

    // __class__ is a type, not a text: empty, with a warning.
    auto lg = Py::logger;
    const bool console = lg->console();
    const int consoleLevel = lg->consoleLevel();
    const bool noTime = lg->noTime();
    lg->setConsole(true);
    lg->setConsoleLevel(Py::Log::WARN);
    lg->setNoTime(true);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Py::object::__class__(bad), "");
    Py::ObjectRef emptyText(PyUnicode_FromString(""));
    EXPECT_EQ(Py::string::_stringAsString(emptyText.get()), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    lg->setConsole(console);
    lg->setConsoleLevel(consoleLevel);
    lg->setNoTime(noTime);
    EXPECT_EQ(out, "\33[33mWARN\33[0m [python] TypeError: PyObject 'type' is not unicode!\n"
                   "\33[33mWARN\33[0m [python] UnicodeError: Failed to extract UTF-8 character\n");
    EXPECT_FALSE(PyErr_Occurred());
}

TEST_F(Objects, StringHelpers)
{
    run("s = 'h\\u00e9llo'\ne = ''\nb = b'raw'\neb = b''\nn = 3\nsur = '\\udc80'\n");
    EXPECT_STREQ(Py::stringAsString(var("s")), "h\xC3\xA9llo");
    EXPECT_STREQ(Py::stringAsString(var("b")), "raw");
    EXPECT_EQ(thrown([&] { Py::stringAsString(var("e")); }),
              std::make_pair(std::string("PyError"), std::string("Failed to extract UTF-8 character")));
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_EQ(thrown([&] { Py::stringAsString(var("eb")); }),
              std::make_pair(std::string("Exception"), std::string("Check size failed")));
    EXPECT_EQ(thrown([&] { Py::stringAsString(var("n")); }),
              std::make_pair(std::string("TypeError"), std::string("Object type int is not string")));
    EXPECT_EQ(thrown([&] { Py::stringAsString(nullptr); }).second, "Object type NULL is not string");
    EXPECT_EQ(thrown([&] { Py::bytesAsString(var("s")); }).second, "Object type str is not bytes");
    // A str that has no UTF-8 form leaves the encoder's error pending.
    EXPECT_EQ(thrown([&] { Py::stringAsString(var("sur")); }).first, "PyError");
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_UnicodeEncodeError));
    PyErr_Clear();

    Py::ObjectRef made(Py::stringFromString("caf\xC3\xA9"));
    EXPECT_EQ(PyUnicode_GetLength(made.get()), 4);
    EXPECT_EQ(thrown([&] { Py::stringFromString("\xFF"); }).first, "PyError");
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_UnicodeDecodeError));
    PyErr_Clear();
    Py::ObjectRef built(Py::BuildValue("(is)", 4, "x"));
    EXPECT_EQ(Py::object::repr(built.get()), "(4, 'x')");
    EXPECT_EQ(thrown([&] { Py::BuildValue("(i", 1); }).second, "BuildValue: (i");
    PyErr_Clear();
}

TEST_F(Objects, ModuleDictListAndCallHelpers)
{
    EXPECT_EQ(thrown([] { Py::module::import("no_such_module_here"); }).second, "ImportModule: no_such_module_here error");
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ModuleNotFoundError));
    PyErr_Clear();

    Py::Module sysModule(Py::module::import("sys"));
    PyObject* dict = Py::module::dict(sysModule.get());
    EXPECT_TRUE(PyDict_Check(dict));
    EXPECT_EQ(thrown([] { Py::module::dict(nullptr); }).second, "Module_GetDict: NULL");
    EXPECT_EQ(thrown([&] { Py::dict::get_item(dict, "no_such_key"); }),
              std::make_pair(std::string("KeyError"), std::string("PyDict_GetItemString: no_such_key")));
    EXPECT_EQ(Py::module::sys::versionStr(), Py_GetVersion());

    run("import types\nm = types.ModuleType('mod')\nd = {'k': 1}\nl = []\ndef add(a, b=0, c=0):\n    return a + b + c\n");
    PyObject* m = var("m");
    PyObject* value = PyLong_FromLong(99);
    const Py_ssize_t before = Py_REFCNT(value);
    Py::module::add_object(m, "value", value, true);
    EXPECT_EQ(Py_REFCNT(value), before + 1);
    EXPECT_EQ(thrown([&] { Py::module::add_object(nullptr, "x", value, true); }).second,
              "Cannot added object x to module <NULL>, (rc: -1)");
    EXPECT_EQ(Py_REFCNT(value), before + 1);
    Py_DECREF(value);

    Py::ObjectRef key(Py::stringFromString("k"));
    EXPECT_TRUE(Py::dict::contains(var("d"), key.get()));
    Py::dict::del_item(var("d"), "k");
    EXPECT_FALSE(Py::dict::contains(var("d"), key.get()));
    EXPECT_EQ(thrown([&] { Py::dict::del_item(var("d"), "k"); }).second, "DetItemString: k, (rc: -1)");
    PyErr_Clear();

    PyObject* list = var("l");
    PyObject* item = PyLong_FromLong(123457);
    const Py_ssize_t itemBefore = Py_REFCNT(item);
    Py::list::insert(list, 0, item, true); // the caller keeps its reference
    EXPECT_EQ(Py_REFCNT(item), itemBefore + 1);
    Py_INCREF(item);
    Py::list::insert(list, 0, item, false); // the list takes this one over
    EXPECT_EQ(Py_REFCNT(item), itemBefore + 2);
    EXPECT_EQ(thrown([&] { Py::list::insert(var("d"), 0, item, true); }).second,
              "Cannot insert object to list, (rc: -1)");
    PyErr_Clear();
    EXPECT_EQ(Py_REFCNT(item), itemBefore + 2);
    Py_DECREF(item);

    Py::ObjectRef attr(Py::object::get_attr(m, "value"));
    EXPECT_EQ(PyLong_AsLong(attr.get()), 99);
    EXPECT_EQ(thrown([&] { Py::object::get_attr(m, "missing"); }).second, "GetAttrString: missing");
    PyErr_Clear();
    Py::ObjectRef args(Py::BuildValue("(i)", 1));
    Py::ObjectRef kwargs(Py::BuildValue("{s:i}", "c", 10));
    Py::ObjectRef sum(Py::object::call(var("add"), args.get(), kwargs.get()));
    EXPECT_EQ(PyLong_AsLong(sum.get()), 11);
    Py::ObjectRef onlyKw(Py::BuildValue("{s:i,s:i}", "a", 2, "b", 3));
    Py::ObjectRef sum2(Py::object::call(var("add"), nullptr, onlyKw.get()));
    EXPECT_EQ(PyLong_AsLong(sum2.get()), 5);
    EXPECT_EQ(thrown([&] { Py::object::call(var("add"), nullptr); }).second, "CallObject");
    PyErr_Clear();
    Py::ObjectRef one(PyLong_FromLong(1));
    Py::ObjectRef two(PyLong_FromLong(2));
    Py::ObjectRef sum3(Py::object::call_function_args(var("add"), one.get(), two.get()));
    EXPECT_EQ(PyLong_AsLong(sum3.get()), 3);
    EXPECT_EQ(thrown([&] { Py::object::call_function_args(var("add")); }).second, "CallFunctionObjArgs");
    PyErr_Clear();
}

TEST_F(Objects, InsertPathOnce)
{
    run("l = ['/a']\n");
    PyObject* list = var("l");
    EXPECT_FALSE(Py::module::sys::insert_path(list, 0, "/a"));
    EXPECT_EQ(PyList_GET_SIZE(list), 1);
    EXPECT_TRUE(Py::module::sys::insert_path(list, 0, "/b"));
    ASSERT_EQ(PyList_GET_SIZE(list), 2);
    // The list owns the only reference to the inserted text.
    EXPECT_EQ(Py_REFCNT(PyList_GET_ITEM(list, 0)), 1);
    EXPECT_EQ(Py::object::repr(list), "['/b', '/a']");
    EXPECT_EQ(thrown([] { Py::module::sys::insert_path(nullptr, 0, "/c"); }).second, "Error checking containment");
    PyObject* sysPath = Py::module::sys::get_path();
    EXPECT_TRUE(PyList_Check(sysPath));
}

TEST_F(Objects, StorageByAddress)
{
    run("x = object()\ny = [1, 2]\n");
    Py::ObjectStorage::add(var("x"), "named");
    EXPECT_EQ(Py::ObjectStorage::nameOf(var("x")), "named");
    Py::ObjectStorage::add(var("x"), "renamed");
    EXPECT_EQ(Py::ObjectStorage::nameOf(var("x")), "renamed");
    Py::ObjectStorage::add(var("y"), "");
    EXPECT_EQ(Py::ObjectStorage::nameOf(var("y")), "type: list");
    EXPECT_TRUE(Py::ObjectStorage::remove(var("x")));
    EXPECT_FALSE(Py::ObjectStorage::remove(var("x")));
    EXPECT_TRUE(Py::ObjectStorage::remove(var("y")));
}

TEST_F(Objects, IntegerConvertors)
{
    run("import sys\nbig = 2**40\nhuge = 2**80\n"
        "class Shrink:\n    def __index__(self):\n        del l[:]\n        return 1\nl = [1, Shrink(), 3]\n");
    struct Case
    {
        const char* expr;
        std::vector<int> values;
        const char* errorClass;
        const char* errorText;
        PyObject* pending;
    };
    const Case cases[] = {
        {"(1, 2)", {1, 2}, "", "", nullptr},
        {"[1, 2]", {1, 2}, "", "", nullptr},
        {"[]", {}, "", "", nullptr},
        {"[True, -3]", {1, -3}, "", "", nullptr},
        {"'12'", {}, "TypeError", "Object type: str != list", nullptr},
        {"[None]", {}, "TypeError", "Object type: NoneType != int", nullptr},
        {"[1, None]", {}, "ValueError", "Object is None", nullptr},
        {"['a']", {}, "TypeError", "Object type: str != int", nullptr},
        {"[1, 'a']", {}, "PyError", "PyLong_AsLong", PyExc_TypeError},
        {"[1, 2.5]", {}, "PyError", "PyLong_AsLong", PyExc_TypeError},
        {"[1, 2**31]", {}, "PyError", "PyLong_AsLong", PyExc_OverflowError},
        {"[1, -2**31 - 1]", {}, "PyError", "PyLong_AsLong", PyExc_OverflowError},
        {"[1, 2**80]", {}, "PyError", "PyLong_AsLong", PyExc_OverflowError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expr);
        Py::ObjectRef object(evalPython(c.expr));
        ASSERT_TRUE(object.get());
        Py::ObjectConvertor<std::vector<int>> convertor;
        std::vector<int> values;
        auto error = thrown([&] {
            convertor.checkObject(object.get());
            convertor.checkCorrectType(object.get());
            values = convertor._get(object.get());
        });
        EXPECT_EQ(error.first, c.errorClass);
        EXPECT_EQ(error.second, c.errorText);
        if (c.pending) {
            EXPECT_TRUE(PyErr_ExceptionMatches(c.pending));
        } else {
            EXPECT_FALSE(PyErr_Occurred());
        }
        PyErr_Clear();
        if (!*c.errorClass) {
            EXPECT_EQ(values, c.values);
        }
    }

    // An item whose conversion empties the list ends the walk without reading past it.
    Py::ObjectConvertor<std::vector<int>> convertor;
    EXPECT_EQ(convertor._get(var("l")), std::vector<int>({1, 1}));

    Py::ObjectConvertor<int> single;
    EXPECT_EQ(thrown([&] { single.checkObject(nullptr); }).second, "No object");
    EXPECT_EQ(thrown([&] { single.checkObject(Py_None); }).second, "Object is None");
    Py::ObjectRef text(Py::stringFromString("1"));
    EXPECT_EQ(thrown([&] { single.checkCorrectType(text.get()); }).second, "Object type: str != int");
    Py::ObjectRef negative(PyLong_FromLong(-7));
    EXPECT_EQ(single._get(negative.get()), -7);
    EXPECT_EQ(thrown([&] { single._get(var("big")); }).first, "PyError");
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_OverflowError));
    PyErr_Clear();
}

} // namespace
