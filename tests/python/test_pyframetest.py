"""The framework's contract as a plain Python process sees it, through the test-only module
pyframetest. Run with /usr/bin/python3 and PYTHONPATH pointing at the built module."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

import pyframetest as p

FILE_LINE = re.compile(r"^\(\d\d_\d\d:\d\d:\d\d\.\d{3}\) \[(FATAL|ERR|MSG|DBG)\]: (.*)$")


class LogFile:
    """A log file in a scratch folder; new_lines() gives the lines written since the last call,
    without their time stamps."""

    def __init__(self, name):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, name)
        self.seen = 0

    def new_lines(self):
        if not os.path.exists(self.path):
            return []
        with open(self.path, encoding="utf-8") as f:
            lines = f.read().splitlines()
        fresh, self.seen = lines[self.seen:], len(lines)
        out = []
        for line in fresh:
            m = FILE_LINE.match(line)
            out.append("[%s]: %s" % (m.group(1), m.group(2)) if m else line)
        return out


def run_python(code, cwd=None):
    """Runs code in a new interpreter that can import the module; returns the finished process."""
    env = dict(os.environ)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, cwd=cwd,
                          timeout=60)


class ErrorsTests(unittest.TestCase):
    """Every failure kind reaches Python as the right exception; framework failures are
    logged at ERROR as "Call: <full name>, ..." and Python errors are not."""

    @classmethod
    def setUpClass(cls):
        cls.log = LogFile("errors.log")
        p.get_logger("pyframetest").init(cls.log.path, 10)
        p.get_logger("Widget").init(cls.log.path, 10)
        cls.log.new_lines()

    @classmethod
    def tearDownClass(cls):
        cls.log.dir.cleanup()

    def raised(self, call, *args, **kwargs):
        """The type and text of what the call raises (KeyError's str() would quote it)."""
        try:
            call(*args, **kwargs)
        except BaseException as e:  # BaseException itself is one of the mapped types
            return type(e), e.args[0] if len(e.args) == 1 else str(e)
        self.fail("nothing raised")

    def test_each_class_maps_to_its_python_type(self):
        cases = [
            ("BaseException", BaseException), ("Exception", Exception), ("SystemError", SystemError),
            ("AssertionError", AssertionError), ("InternalError", RuntimeError), ("StatusError", RuntimeError),
            ("UnknownError", AttributeError), ("RuntimeError", RuntimeError), ("ConvertError", RuntimeError),
            ("ParseAttrError", AttributeError), ("AttributeError", AttributeError), ("KeyError", KeyError),
            ("IndexError", IndexError), ("ValueError", ValueError), ("TypeError", TypeError),
            ("runtime_error", Exception), ("invalid_argument", Exception), ("out_of_range", Exception),
        ]
        for name, pytype in cases:
            with self.subTest(name=name):
                self.assertEqual(self.raised(p.raise_as, name, "message"), (pytype, "message"))
                lines = self.log.new_lines()
                self.assertEqual(len(lines), 1, lines)
                shown = name if pytype is not Exception or name == "Exception" else "St9exception"
                self.assertTrue(lines[0].startswith(
                    "[ERR]:  [python] [pyframetest] Call: pyframetest.raise_as, %s: message (File: " % shown), lines)

    def test_code_suffix(self):
        self.assertEqual(self.raised(p.raise_as, "ValueError", "boom", -5), (ValueError, "boom, (rc: -5)"))
        self.assertTrue(self.log.new_lines()[0].startswith(
            "[ERR]:  [python] [pyframetest] Call: pyframetest.raise_as, ValueError: boom, (rc: -5), rc: -5 (File: "))
        self.assertEqual(self.raised(p.raise_as, "ValueError", "zero", 0), (ValueError, "zero"))
        self.log.new_lines()

    def test_thrown_int_is_unknown_exception(self):
        self.assertEqual(self.raised(p.raise_as, "int", "ignored"), (Exception, "Unknown exception"))
        text = "\n".join(self.log.new_lines())
        self.assertTrue(text.startswith(
            "[ERR]:  [python] [pyframetest] Call: pyframetest.raise_as, : Unknown exception (File: "), text)
        self.assertIn("\nTraceback:\n", text)

    def test_each_name_keeps_its_full_name(self):
        self.raised(p.raise_again, "KeyError", "k")
        self.assertIn("Call: pyframetest.raise_again, KeyError: k", self.log.new_lines()[0])
        w = p.widget_for(11)
        self.assertEqual(self.raised(w.fail, "first"), (ValueError, "first, (rc: 11)"))
        self.assertEqual(self.raised(w.failToo, "second"), (ValueError, "second, (rc: 11)"))
        lines = self.log.new_lines()
        self.assertEqual(len(lines), 2, lines)
        self.assertTrue(lines[0].startswith(
            "[ERR]:  [python] [pyframetest] [Widget] Call: pyframetest.Widget.fail, ValueError: first"), lines)
        self.assertTrue(lines[1].startswith(
            "[ERR]:  [python] [pyframetest] [Widget] Call: pyframetest.Widget.failToo, ValueError: second"), lines)

    def test_python_errors_pass_unchanged_and_unlogged(self):
        self.assertEqual(self.raised(p.raise_pyerror, "captured"), (KeyError, "fetched key"))
        self.assertEqual(self.raised(p.raise_pyerror, "pending"), (ZeroDivisionError, "left pending"))
        # Nothing captured and nothing pending: still an exception, never a bare NULL.
        self.assertEqual(self.raised(p.raise_pyerror, "nothing"), (Exception, "nothing pending"))
        self.assertEqual(self.log.new_lines(), [])

    def test_argument_errors_are_the_interpreters(self):
        cases = [
            ((), TypeError, "function takes at least 2 arguments (0 given)"),
            (("a", 1), TypeError, "argument 2 must be str, not int"),
            (("a", "b", 2 ** 40), OverflowError, "signed integer is greater than maximum"),
        ]
        for args, pytype, text in cases:
            with self.subTest(args=args):
                self.assertEqual(self.raised(p.raise_as, *args), (pytype, text))
        self.assertEqual(self.raised(p.parse_kw, count=3), (TypeError, "function missing required argument 'name' (pos 1)"))
        self.assertEqual(self.raised(p.live_widgets, 1), (TypeError, "pyframetest.live_widgets() takes no arguments (1 given)"))
        self.assertEqual(self.log.new_lines(), [])

    def test_rethrow_by_name(self):
        cases = [
            ("ValueError", "Failed, (rc: -5)", -5, ValueError, "Failed, (rc: -5)"),
            ("KeyError", "k", -2147483648, KeyError, "k"),
            ("runtime_error", "std", -1, Exception, "std"),
            ("PyError", "from python", -2147483648, Exception, "from python"),
            ("TbError", "with record", -2147483648, Exception, "with record"),
            # Names outside the table throw the general exception with the captured text.
            ("ZeroDivisionError", "not in the table", 3, Exception, "not in the table"),
            ("", "no name", -2147483648, Exception, "no name"),
        ]
        for name, message, rc, pytype, text in cases:
            with self.subTest(name=name):
                self.assertEqual(self.raised(p.rethrow, name, message, rc), (pytype, text))
        self.log.new_lines()

    def test_traceback_capture(self):
        def inner():
            return 1 / 0

        msg, tb = p.traceback_of(inner)
        self.assertEqual(msg, "ZeroDivisionError: division by zero, rc: -1005 (PyErr: ZeroDivisionError: division by zero)")
        self.assertTrue(tb.startswith("Traceback (most recent call last):\n"), tb)
        self.assertIn("in inner\n", tb)
        self.assertTrue(tb.endswith("ZeroDivisionError: division by zero\n"))
        self.assertIsNone(p.traceback_of(lambda: 1))

    def test_traceback_without_the_traceback_module(self):
        saved = sys.modules.get("traceback")
        sys.modules["traceback"] = None
        try:
            msg, tb = p.traceback_of(lambda: {}["x"])
        finally:
            sys.modules["traceback"] = saved
        self.assertEqual(msg, "KeyError: 'x', rc: -1005 (PyErr: KeyError: 'x')")
        self.assertEqual(tb, "")

    def test_counts_stay_balanced(self):
        class Mine(Exception):
            pass

        def raise_mine():
            raise Mine("mine")

        before = (sys.getrefcount(KeyError), sys.getrefcount(Mine))
        for _ in range(50):
            self.raised(p.raise_pyerror, "captured")
            p.traceback_of(raise_mine)
            self.raised(p.raise_as, "ValueError", "v")
        self.assertEqual((sys.getrefcount(KeyError), sys.getrefcount(Mine)), before)
        self.log.new_lines()


class ConvertorsTests(unittest.TestCase):
    def test_integer_lists(self):
        self.assertEqual(p.to_int_list((1, 2)), [1, 2])
        self.assertEqual(p.to_int_list([1, 2]), [1, 2])
        self.assertEqual(p.to_int_list([]), [])
        self.assertEqual(p.to_int_list([True, -(2 ** 31)]), [1, -(2 ** 31)])
        cases = [
            ("12", TypeError, "Object type: str != list"),
            (None, ValueError, "Object is None"),
            ([None], TypeError, "Object type: NoneType != int"),
            ([1, None], ValueError, "Object is None"),
            (["a"], TypeError, "Object type: str != int"),
            # Every item is checked: no {1, -1} with an error left pending.
            ([1, "a"], TypeError, "'str' object cannot be interpreted as an integer"),
            ([1, 2.5], TypeError, "'float' object cannot be interpreted as an integer"),
            ([1, 2 ** 31], OverflowError, "signed integer is greater than maximum"),
            ([1, -(2 ** 31) - 1], OverflowError, "signed integer is less than minimum"),
            ([1, 2 ** 80], OverflowError, "Python int too large to convert to C long"),
        ]
        for value, pytype, text in cases:
            with self.subTest(value=value):
                with self.assertRaises(pytype) as ctx:
                    p.to_int_list(value)
                self.assertEqual(str(ctx.exception), text)

    def test_single_integers(self):
        self.assertEqual(p.to_int(-7), -7)
        for value, pytype, text in [(None, ValueError, "Object is None"), ("1", TypeError, "Object type: str != int"),
                                    (2 ** 33, OverflowError, "signed integer is greater than maximum")]:
            with self.subTest(value=value):
                with self.assertRaises(pytype) as ctx:
                    p.to_int(value)
                self.assertEqual(str(ctx.exception), text)

    def test_list_counts_stay_balanced(self):
        values = [100001, 100002, 100003]
        before = [sys.getrefcount(v) for v in values] + [sys.getrefcount(values)]
        for _ in range(20):
            p.to_int_list(values)
            with self.assertRaises(TypeError):
                p.to_int_list(values + ["x"])
        self.assertEqual([sys.getrefcount(v) for v in values] + [sys.getrefcount(values)], before)


class ObjectsTests(unittest.TestCase):
    def test_strings(self):
        self.assertEqual(p.string_as_string("h\u00e9llo"), "h\u00e9llo")
        self.assertEqual(p.string_as_string(b"raw"), "raw")
        cases = [
            ("", Exception, "Failed to extract UTF-8 character"),
            (b"", Exception, "Check size failed"),
            (5, TypeError, "Object type int is not string"),
            ([], TypeError, "Object type list is not string"),
            ("\udc80", UnicodeEncodeError, None),
        ]
        for value, pytype, text in cases:
            with self.subTest(value=value):
                with self.assertRaises(pytype) as ctx:
                    p.string_as_string(value)
                self.assertIs(type(ctx.exception), pytype)
                if text is not None:
                    self.assertEqual(str(ctx.exception), text)

    def test_ident(self):
        def f():
            pass

        class A:
            pass

        cases = [
            (None, 0, "<None>"), (sys, 0, "module: sys"), (f, 0, "function: f"),
            (ValueError("x"), 0, "Exception: ValueError"), (int, 0, "type: type"),
            ([1], 0, "type: list"), ([1], 1, "[1]"),
        ]
        for value, verbose, text in cases:
            with self.subTest(value=value):
                self.assertEqual(p.ident(value, verbose), text)
        a = A()
        self.assertEqual(p.ident(a), str(a))

    def test_holders_give_back_what_they_take(self):
        obj = object()
        before = sys.getrefcount(obj)
        for _ in range(10):
            p.hold_copies(obj)
        self.assertEqual(sys.getrefcount(obj), before)

    def test_insert_path_once(self):
        paths = ["/a"]
        self.assertFalse(p.insert_path(paths, 0, "/a"))
        self.assertTrue(p.insert_path(paths, 0, "/b\u00e9"))
        self.assertEqual(paths, ["/b\u00e9", "/a"])
        self.assertEqual(sys.getrefcount(paths[0]), 2)  # the list and the argument
        with self.assertRaises(TypeError):
            p.insert_path((), 0, "/c")


class WidgetTests(unittest.TestCase):
    def test_one_object_per_key(self):
        live = p.live_widgets()
        w = p.widget_for(1)
        count = sys.getrefcount(w)
        same = p.widget_for(1)
        self.assertIs(same, w)
        self.assertEqual(sys.getrefcount(w), count + 1)
        self.assertEqual(p.live_widgets(), live + 1)
        self.assertEqual(p.storage_name(w), "Object: pyframetest.Widget")
        other = p.widget_for(2)
        self.assertIsNot(other, w)
        del same, w, other
        self.assertEqual(p.live_widgets(), live)

    def test_member_holds_a_reference(self):
        w = p.widget_for(3)
        payload = object()
        before = sys.getrefcount(payload)
        self.assertIsNone(w.payload)
        w.payload = payload
        self.assertIs(w.payload, payload)
        self.assertEqual(sys.getrefcount(payload), before + 1)
        del w.payload
        self.assertIsNone(w.payload)
        self.assertEqual(sys.getrefcount(payload), before)
        w.payload = payload
        del w  # the release gives the member's reference back
        self.assertEqual(sys.getrefcount(payload), before)

    def test_type_called_directly_and_derived(self):
        live = p.live_widgets()
        plain = p.Widget()
        self.assertEqual(plain.key(), 0)
        self.assertEqual(p.live_widgets(), live)
        self.assertEqual(p.storage_name(plain), "")

        class Sub(p.Widget):
            def twice(self):
                return 2 * self.key()

        self.assertEqual(Sub().twice(), 0)
        self.assertEqual(p.Widget.__name__, "Widget")
        self.assertEqual(p.Widget.__doc__, "Widget object")
        self.assertEqual(p.Widget.failToo.__doc__, "failToo")
        self.assertEqual(p.Widget.key.__doc__, "key() -> int")

    def test_failing_release_is_logged_and_unlisted(self):
        log = LogFile("widget.log")
        self.addCleanup(log.dir.cleanup)
        p.get_logger("Widget").init(log.path, 10)
        live = p.live_widgets()
        w = p.widget_for(4)
        w.setFailRelease()
        del w
        self.assertEqual(p.live_widgets(), live)
        lines = log.new_lines()
        self.assertTrue(any(l.startswith("[ERR]:  [python] [pyframetest] [Widget] Dealloc object RuntimeError: "
                                         "release failed on purpose") for l in lines), lines)


class LoggerTypeTests(unittest.TestCase):
    def setUp(self):
        self.cwd = os.getcwd()
        self.tmp = tempfile.TemporaryDirectory()
        os.chdir(self.tmp.name)

    def tearDown(self):
        os.chdir(self.cwd)
        self.tmp.cleanup()

    def test_one_object_per_name(self):
        a = p.get_logger("lt_same")
        count = sys.getrefcount(a)
        b = p.get_logger("lt_same")
        self.assertIs(a, b)
        self.assertEqual(sys.getrefcount(a), count + 1)
        self.assertEqual(type(a).__name__, "InternalLogger")
        self.assertEqual(type(a).__doc__, "Internal logger")
        self.assertIs(type(a), p.logger_type())
        self.assertEqual(p.storage_name(a), "Object: python.InternalLogger")

    def test_method_docs(self):
        docs = {
            "init": "Init logger", "log": "Write internal log", "getLastError": "getLastError() -> str",
            "name": "Get logger name", "fileName": "Get logger file name",
            "setNoTime": "setNoTime(notime: bool = True)", "isNoTime": "isNoTime() -> bool",
            "setDebug": "setDebug(debug: bool = True)",
            "setLevel": "setLevel(level: int, onlyConsole: bool = False)", "getLevel": "getLevel() -> int",
            "setConsole": "setConsole(consoleOn: bool = True)", "isConsole": "isConsole() -> bool",
            "setConsoleLevel": "setConsoleLevel(level: int)", "getConsoleLevel": "getConsoleLevel() -> int",
        }
        t = p.logger_type()
        for name, doc in docs.items():
            self.assertEqual(getattr(t, name).__doc__, doc)

    def test_object_without_logger_refuses_every_method(self):
        bare = p.logger_type()()
        calls = [("init", ("x.log",)), ("log", (20, "t")), ("getLastError", ()), ("name", ()), ("fileName", ()),
                 ("setNoTime", ()), ("isNoTime", ()), ("setDebug", ()), ("setLevel", (10,)), ("getLevel", ()),
                 ("setConsole", ()), ("isConsole", ()), ("setConsoleLevel", (10,)), ("getConsoleLevel", ())]
        for name, args in calls:
            with self.subTest(name=name):
                with self.assertRaises(RuntimeError) as ctx:
                    getattr(bare, name)(*args)
                self.assertIn("has no logger", str(ctx.exception))
        self.assertFalse(os.path.exists("x.log"))

    def test_init_defaults_and_file(self):
        lg = p.get_logger("lt_default")
        self.assertEqual(lg.name(), "lt_default")
        lg.init("")
        self.assertEqual(lg.getLevel(), 40)
        self.assertFalse(lg.isConsole())
        self.assertEqual(lg.fileName(), os.path.join(os.getcwd(), "logs", "lt_default.log"))
        self.assertTrue(os.path.exists(lg.fileName()))
        # Every argument by position.
        lg.init("pos.log", 20, 0, 0, 0, 1)
        self.assertEqual(lg.fileName(), "pos.log")
        self.assertEqual(lg.getLevel(), 20)
        for args, kwargs in [((), {}), ((1,), {}), (("f", "x"), {}), ((), {"level": 3})]:
            with self.subTest(args=args, kwargs=kwargs):
                with self.assertRaises(TypeError):
                    lg.init(*args, **kwargs)
        lg.init(logFile="kw.log", level=30, createFile=0)
        self.assertEqual((lg.fileName(), lg.getLevel()), ("kw.log", 30))

    def test_file_lines_and_last_error(self):
        log = LogFile("lines.log")
        self.addCleanup(log.dir.cleanup)
        lg = p.get_logger("lt_lines")
        self.assertEqual(lg.getLastError(), "")
        lg.init(log.path, 20)  # console stays off: the file still gets INFO
        log.new_lines()
        lg.log(20, "  info %s %d {}  ")
        lg.log(10, "debug is below the level")
        self.assertEqual(log.new_lines(), ["[MSG]: [INFO]  [lt_lines] info %s %d {}"])
        self.assertEqual(lg.getLastError(), "[INFO]  [lt_lines] info %s %d {}")  # the file log's last text
        lg.log(40, "bad thing")
        lg.log(50, "worse")
        self.assertEqual(log.new_lines(), ["[ERR]:  [lt_lines] bad thing", "[FATAL]:  [lt_lines] worse"])
        self.assertEqual(lg.getLastError(), "worse")
        lg.log(60, "alert")
        self.assertEqual(log.new_lines(), ["[FATAL]:  [lt_lines] alert"])

    def test_non_ascii_path(self):
        lg = p.get_logger("lt_unicode")
        path = os.path.join(os.getcwd(), "d\u00e9j\u00e0", "\u65e5\u672c.log")
        lg.init(path, 20)
        lg.log(20, "caf\u00e9")
        self.assertEqual(lg.fileName(), path)
        with open(path, encoding="utf-8") as f:
            self.assertTrue(f.read().endswith("[INFO]  [lt_unicode] caf\u00e9\n"))

    def test_levels(self):
        lg = p.get_logger("lt_levels")
        lg.init("levels.log", 40)
        lg.setLevel(20)
        self.assertEqual((lg.getLevel(), lg.getConsoleLevel()), (20, 20))
        lg.setConsoleLevel(35)
        self.assertEqual((lg.getLevel(), lg.getConsoleLevel()), (35, 35))
        lg.setLevel(12345, True)
        self.assertEqual(lg.getLevel(), 12345)  # any int is taken
        # setDebug(False) raises the remembered level to at least WARN.
        lg.init("levels.log", 40)
        lg.setDebug(False)
        self.assertEqual(lg.getLevel(), 40)
        lg.init("levels.log", 20)
        lg.setDebug(False)
        self.assertEqual(lg.getLevel(), 30)
        self.assertFalse(lg.isConsole())
        self.assertEqual(lg.fileName(), os.path.join(os.getcwd(), "logs", "lt_levels.log"))

    def test_flags(self):
        lg = p.get_logger("lt_flags")
        self.assertFalse(lg.isNoTime())
        lg.setNoTime()
        self.assertTrue(lg.isNoTime())
        lg.setNoTime(False)
        self.assertFalse(lg.isNoTime())
        self.assertFalse(lg.isConsole())
        lg.setConsole()
        self.assertTrue(lg.isConsole())
        lg.setConsole(0)
        self.assertFalse(lg.isConsole())

    def test_file_name_comes_from_the_parent(self):
        log = LogFile("parent.log")
        self.addCleanup(log.dir.cleanup)
        p.get_logger("pyframetest").init(log.path, 20)
        self.assertEqual(p.get_logger("Widget").fileName(), log.path)
        top = p.get_logger("lt_top")
        self.assertEqual(top.fileName(), os.path.join(os.getcwd(), "logs", "lt_top.log"))


class ModuleTests(unittest.TestCase):
    def test_module_attributes(self):
        self.assertIs(p._isDebugMode, False)
        self.assertEqual(p.__doc__, "Test module of the Python binding framework")
        self.assertEqual(p.parse_kw.__doc__, "parse_kw")
        self.assertEqual(p.raise_again.__doc__, "raise_again(name, message, rc)")
        self.assertIs(p.Widget, type(p.widget_for(9)))

    def test_keywords(self):
        self.assertEqual(p.parse_kw("a"), ("a", 1))
        self.assertEqual(p.parse_kw(name="b", count=3), ("b", 3))
        with self.assertRaises(TypeError):
            p.parse_kw("a", cnt=3)

    def test_each_init_makes_a_new_module(self):
        first = p.make_sub()
        second = p.make_sub()
        self.assertIsNot(first, second)
        self.assertEqual(first.hello(), "hello")
        self.assertEqual(first.__name__, "pyframetest_sub")
        self.assertIs(first._isDebugMode, False)
        del first, second
        third = p.make_sub()
        self.assertEqual(third.hello(), "hello")


class ProcessTests(unittest.TestCase):
    """Behaviour that needs a process of its own."""

    def test_console_line(self):
        proc = run_python("import pyframetest as p\n"
                          "lg = p.get_logger('console_line')\n"
                          "lg.setConsoleLevel(20)\n"
                          "lg.setConsole(True)\n"
                          "lg.log(20, 'value {}')\n"
                          "lg.log(10, 'hidden')\n"
                          "lg.setNoTime(True)\n"
                          "lg.log(15, 'odd level')\n"
                          "lg.log(40, 'bad')\n")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        lines = proc.stdout.splitlines()
        self.assertEqual(len(lines), 2, lines)
        self.assertRegex(lines[0], r"^\(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3}\) \x1b\[34mINFO\x1b\[0m \[console_line\] "
                                   r"value \{\}$")
        self.assertEqual(lines[1], "\x1b[31mERROR\x1b[0m [console_line] bad")

    def test_debug_mode_from_script_globals(self):
        proc = run_python("import pyframetest as p\n"
                          "assert p.check_debug() is False\n"
                          "globals()['__debug__'] = '1'\n"
                          "assert p.check_debug() is True\n"
                          "m = p.make_sub()\n"
                          "globals()['__debug__'] = '0'\n"
                          "assert p.check_debug() is True\n")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertRegex(proc.stdout, r"\x1b\[32mDEBUG\x1b\[0m \[python\] \[pyframetest_sub\] "
                                      r"Init python module with debug mode from python code\.\n")

    def test_module_freed_without_state(self):
        proc = run_python("import pyframetest as p\n"
                          "lg = p.get_logger('python')\n"
                          "lg.setConsoleLevel(30)\n"
                          "lg.setConsole(True)\n"
                          "lg.setNoTime(True)\n"
                          "m = p.make_sub(1)\n"
                          "del m\n"
                          "import gc; gc.collect()\n"  # its functions and their module form a cycle
                          "print('after', flush=True)\n")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout, "\x1b[33mWARN\x1b[0m [python] ModuleDefinition::free_wrapper, ModuleState is NULL\n"
                                      "after\n")

    def test_crash_handler(self):
        proc = run_python("import pyframetest, ctypes\nctypes.string_at(0)\n")
        self.assertEqual(proc.returncode, 1)
        self.assertTrue(proc.stderr.startswith("Caught signal: 11 (Segmentation Fault)\n"), proc.stderr)
        # The stack that follows reaches the frame that faulted. The handler may only make calls
        # that are safe in a signal handler (a crash inside the allocator would otherwise hang it
        # on the allocator's lock); under the thread sanitizer any other call fails the process
        # with the sanitizer's report and exit status.
        self.assertIn("_ctypes", proc.stderr.split("\n", 1)[1], proc.stderr)

    def test_set_debug_rotates_the_default_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            proc = run_python("import pyframetest as p\n"
                              "lg = p.get_logger('rotating')\n"
                              "lg.setNoTime(True)\n"
                              "lg.setDebug()\n"
                              "lg.log(20, 'first')\n"
                              "assert lg.isConsole() and lg.getLevel() == 10\n"
                              "import time; time.sleep(1.1)\n"
                              "lg.setDebug(False)\n"
                              "assert not lg.isConsole() and lg.getLevel() == 30\n",
                              cwd=tmp)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            self.assertIn("\x1b[34mINFO\x1b[0m [rotating] first\n", proc.stdout)
            names = sorted(os.listdir(os.path.join(tmp, "logs")))
            self.assertEqual(len(names), 2, names)
            self.assertEqual(names[0], "rotating.log")
            self.assertRegex(names[1], r"^rotating\.log_\d{8}_\d{6}\.log$")


if __name__ == "__main__":
    unittest.main()
