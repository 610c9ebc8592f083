"""The module pyforma as a plain Python process sees it: its entry, App() and the Application
object. Every scenario runs in a /usr/bin/python3 process of its own (a Qt application lives
until its process ends), with PYTHONPATH pointing at the built module."""

import json
import os
import resource
import signal
import subprocess
import sys
import tempfile
import textwrap
import unittest

PRELUDE = textwrap.dedent("""\
    import gc, json, sys
    import pyforma
    def out(**values):
        print("RESULT " + json.dumps(values), flush=True)
    def raised(call, *args, **kwargs):
        try:
            call(*args, **kwargs)
        except BaseException as e:
            return [type(e).__name__, str(e)]
        return None
    def serve_until_ended(threads, seconds, step_ms=10, join_s=1):
        # Starts the threads and serves the GUI thread's events (the test module, imported as
        # t) until they have ended, for at most that many seconds; then joins each, waiting
        # at most join_s seconds.
        import time
        for th in threads:
            th.start()
        deadline = time.monotonic() + seconds
        while any(th.is_alive() for th in threads) and time.monotonic() < deadline:
            t.processEvents(step_ms)
        for th in threads:
            th.join(join_s)
    """)


class Case(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.TemporaryDirectory()
        self.addCleanup(self.home.cleanup)

    def env(self, offscreen=True):
        env = dict(os.environ)
        for name in ("QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        if offscreen == "x11":
            # An X server of the caller's (a screenshot under Xvfb).
            env["DISPLAY"] = os.environ["DISPLAY"]
            env["QT_QPA_PLATFORM"] = "xcb"
        elif offscreen:
            env["QT_QPA_PLATFORM"] = "offscreen"
        runtime = os.path.join(self.home.name, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env.update(HOME=self.home.name, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=os.path.join(self.home.name, "cfg"))
        return env

    def run_code(self, code, offscreen=True, timeout=60, prelude=PRELUDE):
        # Some scenarios end the process on purpose: no core file, and nothing left in the
        # source tree.
        return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True,
                              text=True, env=self.env(offscreen), timeout=timeout, cwd=self.home.name,
                              preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))

    def scenario(self, code, offscreen=True, prelude=PRELUDE):
        """Runs the code, which must end normally, and gives the values it passed to out()."""
        p = self.run_code(code, offscreen, prelude=prelude)
        self.assertEqual(p.returncode, 0, "status %d, stderr:\n%s" % (p.returncode, p.stderr))
        lines = [line for line in p.stdout.splitlines() if line.startswith("RESULT ")]
        self.assertEqual(len(lines), 1, p.stdout + p.stderr)
        return json.loads(lines[0][len("RESULT "):]), p


class ModuleTests(Case):
    def test_import_without_qt(self):
        r, _ = self.scenario("""
            out(doc=pyforma.__doc__, debug=pyforma._isDebugMode, app=pyforma.app is None,
                type_attr=hasattr(pyforma, "Application"), app_doc=pyforma.App.__doc__,
                file=pyforma.__file__.rsplit("/", 1)[-1])
            """)
        self.assertEqual(r, {"doc": "This module provides gui to python", "debug": False, "app": True,
                             "type_attr": False, "app_doc": "App(args: List[str] = []) -> int",
                             "file": "pyforma.so"})

    def test_import_twice_gives_a_second_module_on_the_same_application(self):
        r, _ = self.scenario("""
            first = pyforma
            del sys.modules["pyforma"]
            import pyforma as second
            before = [first.app is None, second.app is None, first is not second]
            a = second.App([])
            del sys.modules["pyforma"]
            import pyforma as third
            out(before=before, second=second.app is a, third=third.app is a, first=first.app is None,
                same=first.App([]) is a)
            """)
        self.assertEqual(r, {"before": [True, True, True], "second": True, "third": True, "first": True,
                             "same": True})


class AppTests(Case):
    def test_app_creates_the_one_application_object(self):
        r, _ = self.scenario("""
            a = pyforma.App([])
            again = pyforma.App(["x"])
            out(current=a is pyforma.app, again=again is a, name=type(a).__name__,
                module_type=hasattr(pyforma, type(a).__name__), doc=type(a).__doc__, refused_later=pyforma.App([1]) is a)
            """)
        self.assertEqual(r, {"current": True, "again": True, "name": "Application", "module_type": False,
                             "doc": "Application object", "refused_later": True})

    def test_arguments_reach_qt_and_stay_valid(self):
        # No QT_QPA_PLATFORM and no display: only the arguments can name the platform.
        code = """
            args = ["prog", "-platform", "offscreen"]
            a = pyforma.App(args)
            del args
            gc.collect()
            junk = ["%06d" % i * 3 for i in range(20000)]
            del junk
            gc.collect()
            out(ok=pyforma.App([]) is a)
            """
        r, _ = self.scenario(code, offscreen=False)
        self.assertEqual(r, {"ok": True})
        # The control: without the arguments Qt finds no platform and gives up.
        p = self.run_code("pyforma.App(['prog'])\nout(ok=True)", offscreen=False)
        self.assertNotEqual(p.returncode, 0)
        self.assertNotIn("RESULT", p.stdout)

    def test_accepted_elements(self):
        cases = {
            "bytes and a str subclass": "[b'prog', Text('-platform'), b'offscreen']",
            "empty texts": "['', '', '-platform', 'offscreen', b'']",
            "a thousand texts": "['prog', '-platform', 'offscreen'] + ['x%d' % i for i in range(1000)]",
        }
        for name, args in cases.items():
            with self.subTest(name):
                r, _ = self.scenario("""
                    class Text(str):
                        pass
                    a = pyforma.App(%s)
                    out(ok=a is pyforma.app)
                    """ % args, offscreen=False)
                self.assertEqual(r, {"ok": True})

    def test_refused_arguments_create_nothing(self):
        cases = [
            ("'x'", ["TypeError", "argument 1 must be list, not str"]),
            ("args=[]", ["TypeError", "App() takes no keyword arguments"]),
            ("[1]", ["TypeError", "Object type int is not string"]),
            ("['prog', ['-platform', 'offscreen']]", ["TypeError", "Object type list is not string"]),
            ("['prog', None]", ["TypeError", "Object type NoneType is not string"]),
            ("[], []", ["TypeError", "function takes at most 1 argument (2 given)"]),
        ]
        for args, expected in cases:
            with self.subTest(args):
                r, _ = self.scenario("""
                    error = raised(lambda: pyforma.App(%s))
                    after = pyforma.app is None
                    a = pyforma.App(["prog", "-platform", "offscreen"])
                    out(error=error, after=after, created=a is pyforma.app)
                    """ % args, offscreen=False)
                self.assertEqual(r, {"error": expected, "after": True, "created": True})

    def test_object_made_by_its_type_is_neither_current_nor_owning(self):
        r, _ = self.scenario("""
            a = pyforma.App([])
            other = type(a)()
            results = [other is not a, pyforma.App([]) is a]
            del other
            gc.collect()
            results.append(pyforma.App([]) is a)
            results.append(pyforma.app is a)
            out(results=results)
            """)
        self.assertEqual(r, {"results": [True, True, True, True]})

    def test_references_keep_the_object_and_the_last_one_releases_it(self):
        r, p = self.scenario("""
            a = pyforma.App([])
            del pyforma.app
            # App() hands out the current object; it does not publish it again.
            kept = [hasattr(pyforma, "app"), pyforma.App([]) is a, hasattr(pyforma, "app")]
            del a
            gc.collect()
            # The Qt application outlives its object: App() wraps it again instead of making
            # a second one.
            b = pyforma.App(["ignored"])
            out(kept=kept, again=b is pyforma.app, name=type(b).__name__)
            """)
        self.assertEqual(r, {"kept": [False, True, False], "again": True, "name": "Application"})
        self.assertNotIn("only one", p.stderr)


class SignalTests(Case):
    def test_crash_signals_are_reported_and_end_the_process_with_status_1(self):
        for sig in (signal.SIGFPE, signal.SIGSEGV, signal.SIGILL):
            with self.subTest(signal=sig.name):
                p = self.run_code("import os, signal\nos.kill(os.getpid(), signal.%s)\nprint('survived')" % sig.name)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertTrue(p.stderr.startswith("Caught signal: %d (Segmentation Fault)\n" % int(sig)), p.stderr)
                self.assertGreater(len(p.stderr.splitlines()), 1, "no stack written")
                self.assertNotIn("survived", p.stdout)


# Scenarios over the widget types of the test module pyformatest (built with the module's
# widget template): an App, then labels and plain widgets made by the test module.
WIDGETS = """
            import os, threading, time
            sys.path.insert(0, os.environ["ZV_PY_TEST_DIR"])
            import pyformatest as t
            app = pyforma.App([])
    
"""

COMMON_METHODS = [
    ("w", "w()"), ("setEnabled", "setEnabled(enabled: bool)"), ("isEnabled", "isEnabled() -> bool"),
    ("setVisible", "setVisible(visible: bool)"), ("isVisible", "isVisible() -> bool"),
    ("show", "show(visible: bool)"), ("tooltip", "tooltip() -> str"), ("setToolTip", "setToolTip(text: str)"),
    ("pos", "pos() -> [x, y]"), ("setPosition", "setPosition(x: int, y: int)"),
    ("size", "size() -> [width, height]"), ("setSize", "setSize(width: int, height: int)"),
    ("setMinimumSize", "setMinimumSize(width: int, height: int)"),
    ("setMaximumSize", "setMaximumSize(width: int, height: int)"), ("setLayout", "setLayout(layout)"),
    ("setStyleSheet", "setStyleSheet(styleSheetText: str)"),
    ("setEventHandler", "setEventHandler(Callable[[evtType: str, widgetID: int, evtObject: str], None]) -> int"),
    ("setFilterEvents", "setFilterEvents(List[int])"),
]

# Every common method with arguments it accepts.
CALLS = """
            CALLS = [("w", ()), ("setEnabled", (1,)), ("isEnabled", ()), ("setVisible", (1,)), ("isVisible", ()),
                     ("show", ()), ("tooltip", ()), ("setToolTip", ("x",)), ("pos", ()), ("setPosition", (1, 2)),
                     ("size", ()), ("setSize", (3, 4)), ("setMinimumSize", (1, 1)), ("setMaximumSize", (50, 50)),
                     ("setLayout", (None,)), ("setStyleSheet", ("",)), ("setEventHandler", (print,)),
                     ("setFilterEvents", ([2],))]
    
"""


class WidgetTests(Case):
    def test_common_methods_docs_and_order(self):
        r, _ = self.scenario(WIDGETS + """
            lab = t.label(t.newLabel())
            names = [m for m in type(lab).__dict__ if not m.startswith("__")]
            out(methods=[[m, getattr(type(lab), m).__doc__] for m in names], doc=type(lab).__doc__,
                name=type(lab).__name__)
            """)
        self.assertEqual([tuple(m) for m in r["methods"]], COMMON_METHODS)
        self.assertEqual((r["doc"], r["name"]), ("Label object", "Label"))

    def test_methods_change_and_read_the_widget(self):
        r, _ = self.scenario(WIDGETS + """
            lab = t.label(t.newLabel())
            res = {}
            res["initial"] = [lab.isVisible(), lab.isEnabled(), lab.pos(), lab.size(), lab.tooltip()]
            res["show"] = [lab.show(), lab.isVisible(), lab.show(False), lab.isVisible(), lab.show(True),
                           lab.isVisible()]
            res["setVisible"] = [lab.setVisible(0), lab.isVisible(), lab.setVisible(5), lab.isVisible()]
            res["enabled"] = [lab.setEnabled(2), lab.isEnabled(), lab.setEnabled(0), lab.isEnabled(),
                              lab.setEnabled(True), lab.isEnabled()]
            res["geometry"] = [lab.setPosition(10, 20), lab.pos(), lab.setSize(120, 40), lab.size(),
                               type(lab.pos()).__name__, type(lab.size()).__name__]
            lab.setMinimumSize(200, 50)
            res["minimum"] = lab.size()
            lab.setMaximumSize(210, 60)
            lab.setSize(500, 500)
            res["maximum"] = lab.size()
            res["tooltip"] = [lab.tooltip(), lab.setToolTip("abc"), lab.tooltip(), lab.setToolTip("ünï"),
                              lab.tooltip()]
            res["style"] = lab.setStyleSheet("color: red")
            res["layout"] = [lab.setLayout(None), lab.setLayout(42)]
            w = lab.w()
            res["w"] = [w == lab.w(), isinstance(w, int), w > 0]
            res["repr"] = repr(lab) == "<P10TTestLabel w=%d>" % w
            res["same"] = [t.label(w) is lab, t.label(w) is t.label(w)]
            out(**res)
            """)
        self.assertEqual(r["initial"], [False, True, [0, 0], [100, 30], ""])
        self.assertEqual(r["show"], [None, True, None, False, None, True])
        self.assertEqual(r["setVisible"], [None, False, None, True])
        self.assertEqual(r["enabled"], [None, True, None, False, None, True])
        self.assertEqual(r["geometry"], [None, [10, 20], None, [120, 40], "tuple", "tuple"])
        self.assertEqual(r["minimum"], [200, 50])
        self.assertEqual(r["maximum"], [210, 60])
        self.assertEqual(r["tooltip"], ["", None, "abc", None, "ünï"])
        self.assertIsNone(r["style"])
        self.assertEqual(r["layout"], [None, None])
        self.assertEqual(r["w"], [True, True, True])
        self.assertTrue(r["repr"])
        self.assertEqual(r["same"], [True, True])

    def test_objects_are_one_per_widget_and_type_while_they_live(self):
        r, _ = self.scenario(WIDGETS + """
            w = t.newLabel()
            a = t.label(w)
            own = t.ownLabel(w)
            first = id(a)
            res = [a is not own, t.ownLabel(w) is own, repr(own) == "<P9TOwnLabel w=%d>" % w]
            del a
            gc.collect()
            b = t.label(w)
            res.append(b.w() == w)
            out(res=res)
            """)
        self.assertEqual(r["res"], [True, True, True, True])

    def test_bad_arguments(self):
        r, _ = self.scenario(WIDGETS + """
            lab = t.label(t.newLabel())
            class WithL:
                def l(self):
                    return 12345
            res = {
                "handler": raised(lab.setEventHandler, 5),
                "str": raised(lab.setFilterEvents, "x"),
                "none": raised(lab.setFilterEvents, [None]),
                "text": raised(lab.setFilterEvents, ["a"]),
                "later": raised(lab.setFilterEvents, [2, None]),
                "nul": raised(lab.setToolTip, "a\\0b"),
                "nulstyle": raised(lab.setStyleSheet, "a\\0b"),
                "int": raised(lab.setEnabled, "x"),
                "missing": raised(lab.setSize, 1),
                "keywords": raised(lab.show, visible=True),
                "fakel": raised(lab.setLayout, WithL()),
            }
            res["types"] = t.labelEventTypes()
            res["tooltip"] = lab.tooltip()
            out(**res)
            """)
        self.assertEqual(r["handler"], ["TypeError", "The argument must be callable"])
        self.assertEqual(r["str"], ["TypeError", "Object type: str != list"])
        self.assertEqual(r["none"], ["TypeError", "Object type: NoneType != int"])
        self.assertEqual(r["text"], ["TypeError", "Object type: str != int"])
        self.assertEqual(r["later"], ["ValueError", "Object is None"])
        self.assertEqual(r["nul"][0], "ValueError")
        self.assertEqual(r["nulstyle"][0], "ValueError")
        self.assertEqual(r["int"][0], "TypeError")
        self.assertEqual(r["missing"][0], "TypeError")
        self.assertEqual(r["keywords"][0], "TypeError")
        self.assertEqual(r["fakel"][0], "TypeError")
        self.assertIn("not a layout", r["fakel"][1])
        self.assertEqual(r["types"], [2, 3, 4, 16, 17, 18, 19])
        self.assertEqual(r["tooltip"], "")

    def test_deleted_widget_and_unbound_object_raise_on_every_method(self):
        r, _ = self.scenario(WIDGETS + CALLS + """
            w = t.newLabel()
            lab = t.label(w)
            lab.setEventHandler(lambda *a: None)
            t.deleteWidget(w)
            t.processEvents()
            dead = {name: raised(getattr(lab, name), *args) for name, args in CALLS}
            unbound = type(lab)()
            free = {name: raised(getattr(unbound, name), *args) for name, args in CALLS}
            # A widget born later at the address of the dead one gets a new object and no
            # handler.
            fresh = [t.newLabel() for _ in range(50)]
            reused = [f for f in fresh if f == w]
            res = {"dead": dead, "free": free, "count": t.handlerCount(), "repr": repr(unbound)}
            if reused:
                res["reused"] = [t.label(w) is not lab, t.handlerOf(w) is None]
            out(**res)
            """)
        for name, error in r["dead"].items():
            self.assertEqual(error, ["RuntimeError", "The widget of this object has been deleted"], name)
        for name, error in r["free"].items():
            self.assertEqual(error, ["RuntimeError", "The object is not bound to a widget"], name)
        self.assertEqual(r["count"], 0)
        self.assertEqual(r["repr"], "<P10TTestLabel w=0>")
        if "reused" in r:
            self.assertEqual(r["reused"], [True, True])

    def test_queries_and_changes_from_a_python_thread(self):
        r, _ = self.scenario(WIDGETS + """
            labels = [t.label(t.newLabel("l%d" % i)) for i in range(2)]
            results = []
            def work():
                for i in range(20):
                    labels[0].setToolTip("tip %d" % i)
                    results.append(labels[0].tooltip())
                    labels[1].setEventHandler(lambda *a: None)
                    labels[1].setEventHandler(None)
                labels[0].setSize(77, 33)
                results.append(labels[0].size())
            th = threading.Thread(target=work)
            serve_until_ended([th], 30, 10, 1)
            out(alive=th.is_alive(), last=results[-2:], count=t.handlerCount())
            """)
        self.assertEqual(r, {"alive": False, "last": ["tip 19", [77, 33]], "count": 0})

    def test_a_type_the_interpreter_refuses_fails_the_import(self):
        r, _ = self.scenario(WIDGETS.replace("import pyformatest as t", "") + """
            out(error=raised(__import__, "pyformatest_broken"))
            """)
        self.assertEqual(r["error"], ["RuntimeError", "Object type is not ready"])


class HandlerTests(Case):
    def test_handler_arguments_and_answers(self):
        r, p = self.scenario(WIDGETS + """
            named = t.newLabel("nameA")
            plain = t.newLabel()
            a, b = t.label(named), t.label(plain)
            calls = []
            answer = [None]
            def handler(*args):
                calls.append(list(args))
                if answer[0] == "raise":
                    raise ValueError("handler failed on purpose")
                return answer[0]
            a.setEventHandler(handler)
            b.setEventHandler(handler)
            t.processEvents()
            res = {}
            answer[0] = True
            res["true"] = t.press(named)
            answer[0] = None
            res["none"] = t.press(named)
            answer[0] = 0
            res["zero"] = t.press(named)
            answer[0] = False
            res["false"] = t.press(named)
            answer[0] = "raise"
            res["raise"] = [t.press(named), t.press(named)]
            answer[0] = None
            t.press(plain)
            res["calls"] = calls
            res["ids"] = [named, plain]
            out(**res)
            """)
        self.assertEqual(r["true"], [0, True])
        self.assertEqual(r["none"], [1, False])
        self.assertEqual(r["zero"], [2, True])
        self.assertEqual(r["false"], [3, True])
        self.assertEqual(r["raise"], [[4, True], [5, True]])
        named, plain = r["ids"]
        self.assertEqual(r["calls"], [[2, named, "nameA"]] * 6 + [[2, plain, ""]])
        self.assertEqual(p.stderr.count("ValueError: handler failed on purpose"), 2, p.stderr)
        self.assertEqual(p.stderr.count("Traceback"), 2, p.stderr)

    def test_replace_remove_and_filter_lists(self):
        r, _ = self.scenario(WIDGETS + """
            w1, w2 = t.newLabel("one"), t.newLabel("two")
            a, b = t.label(w1), t.label(w2)
            calls = []
            f = lambda *args: calls.append("f")
            g = lambda *args: calls.append("g")
            a.setEventHandler(f)
            a.setEventHandler(g)
            t.processEvents()
            t.press(w1)
            res = {"replace": [list(calls), t.handlerCount(), t.handlerOf(w1) is g]}
            del calls[:]
            res["removeNone"] = [b.setEventHandler(None), t.handlerCount()]
            # The default list: a Close reaches the handler and the entry stays.
            a.setEventHandler(lambda *args: calls.append(args[0]))
            t.processEvents()
            t.close(w1)
            res["closeDefault"] = [list(calls), t.handlerCount()]
            del calls[:]
            # An empty list: no handler is called and a Close removes nothing.
            b.setFilterEvents([])
            res["emptyTypes"] = t.labelEventTypes()
            t.press(w1)
            t.close(w1)
            res["empty"] = [list(calls), t.handlerCount()]
            # [2] set through one label applies to every label; a Close then removes the entry.
            b.setFilterEvents((2,))
            t.press(w1)
            res["pressed"] = list(calls)
            t.close(w1)
            res["closeRemoves"] = [list(calls), t.handlerCount(), t.handlerOf(w1)]
            # The plain widget types share the QWidget list, apart from the labels'.
            wid, win = t.widget(t.newWidget()), t.window(t.newWidget())
            wid.setFilterEvents([17, 18])
            res["shared"] = [t.widgetEventTypes(), t.labelEventTypes()]
            win.setFilterEvents([19])
            res["shared2"] = t.widgetEventTypes()
            out(**res)
            """)
        self.assertEqual(r["replace"], [["g"], 1, True])
        self.assertEqual(r["removeNone"], [None, 1])
        self.assertEqual(r["closeDefault"], [[19], 1])
        self.assertEqual(r["emptyTypes"], [])
        self.assertEqual(r["empty"], [[], 1])
        self.assertEqual(r["pressed"], [2])
        self.assertEqual(r["closeRemoves"], [[2], 0, None])
        self.assertEqual(r["shared"], [[17, 18], [2]])
        self.assertEqual(r["shared2"], [19])

    def test_release_removes_the_handler_only_for_the_common_release(self):
        r, _ = self.scenario(WIDGETS + """
            w1, w2 = t.newLabel(), t.newLabel()
            calls = []
            a = t.label(w1)
            a.setEventHandler(lambda *args: calls.append("common"))
            own = t.ownLabel(w2)
            own.setEventHandler(lambda *args: calls.append("own"))
            t.processEvents()
            before = t.handlerCount()
            del a, own
            gc.collect()
            t.processEvents()
            t.press(w1)
            t.press(w2)
            out(before=before, after=t.handlerCount(), calls=calls, common=t.handlerOf(w1) is None)
            """)
        self.assertEqual(r, {"before": 2, "after": 1, "calls": ["own"], "common": True})

    def test_handler_that_sets_a_sibling_handler_does_not_block(self):
        r, _ = self.scenario(WIDGETS + """
            w1, w2 = t.newLabel("a"), t.newLabel("b")
            a, b = t.label(w1), t.label(w2)
            calls = []
            def on_b(*args):
                calls.append("b")
            def on_a(*args):
                calls.append("a")
                b.setEventHandler(on_b)
                b.setFilterEvents([2, 3])
                return True
            a.setEventHandler(on_a)
            t.processEvents()
            # From a Python thread while the main thread delivers the events.
            done = []
            def work():
                for _ in range(20):
                    a.setEventHandler(on_a)
                done.append(True)
            th = threading.Thread(target=work)
            th.start()
            deadline = time.monotonic() + 30
            presses = 0
            while (th.is_alive() or presses < 3) and time.monotonic() < deadline:
                t.press(w1)
                presses += 1
                t.processEvents(5)
            th.join(1)
            t.processEvents()
            t.press(w2)
            out(calls=calls[-1], first=calls[0], done=done, alive=th.is_alive(), types=t.labelEventTypes())
            """)
        self.assertEqual(r, {"calls": "b", "first": "a", "done": [True], "alive": False, "types": [2, 3]})


class ContainerTests(Case):
    def test_widget_attributes(self):
        r, _ = self.scenario(WIDGETS + """
            a, b = t.widget(t.newWidget()), t.widget(t.newWidget())
            res = {"members": raised(getattr, a, "__members__")}
            a.x = 1
            a.y = "two"
            res["values"] = [a.x, a.y, sorted(a.__members__)]
            del a.x
            res["del"] = [raised(getattr, a, "x"), raised(delattr, a, "x")]
            a.show = 1
            res["show"] = [a.show, callable(b.show), raised(getattr, b, "nothing")[0]]
            res["name"] = [type(a).__name__, type(a).__doc__, repr(a) == "<P7TWidget w=%d>" % a.w()]
            res["same"] = t.widget(a.w()) is a
            out(**res)
            """)
        self.assertEqual(r["members"][0], "AttributeError")
        self.assertEqual(r["values"], [1, "two", ["x", "y"]])
        self.assertEqual(r["del"][0][0], "AttributeError")
        self.assertEqual(r["del"][1], ["AttributeError", "delete non-existing attribute"])
        self.assertEqual(r["show"], [1, True, "AttributeError"])
        self.assertEqual(r["name"], ["Widget", "Widget object", True])
        self.assertTrue(r["same"])

    def test_group_box(self):
        r, _ = self.scenario(WIDGETS + """
            box_id = t.newGroupBox()
            box = t.groupBox(box_id)
            res = {"methods": [m for m in type(box).__dict__ if not m.startswith("__")][:2],
                   "doc": type(box).setTitle.__doc__}
            res["title"] = [t.groupBoxTitle(box_id), box.setTitle("Ünits"), t.groupBoxTitle(box_id),
                            box.setTitle(""), t.groupBoxTitle(box_id)]
            box.setTitle("kept")
            res["bad"] = [raised(box.setTitle, None)[0], raised(box.setTitle)[0], t.groupBoxTitle(box_id)]
            res["assign"] = raised(setattr, box, "x", 1)[0]
            res["same"] = t.groupBox(box_id) is box
            # A plain widget wrapped as a group box is not bound to one.
            res["notbox"] = raised(t.groupBox(t.newWidget()).setTitle, "x")
            t.deleteWidget(box_id)
            res["deleted"] = raised(box.setTitle, "x")
            out(**res)
            """)
        self.assertEqual(r["methods"], ["setTitle", "w"])
        self.assertEqual(r["doc"], "setTitle(title)")
        self.assertEqual(r["title"], ["title", None, "Ünits", None, ""])
        self.assertEqual(r["bad"], ["TypeError", "TypeError", "kept"])
        self.assertEqual(r["assign"], "AttributeError")
        self.assertTrue(r["same"])
        self.assertEqual(r["notbox"], ["RuntimeError", "The object is not bound to a widget"])
        self.assertEqual(r["deleted"], ["RuntimeError", "The widget of this object has been deleted"])

    def test_grid_layout(self):
        r, _ = self.scenario(WIDGETS + """
            host = t.widget(t.newWidget())
            grid = t.newGridLayout()
            res = {"type": [type(grid).__name__, type(grid).__doc__, hasattr(pyforma, "GridLayout"),
                            type(grid).setContentsMargins.__doc__]}
            res["setLayout"] = [host.setLayout(grid), t.layoutOf(host.w()) == grid.l()]
            cell = t.widget(t.newWidget())
            res["empty"] = [grid.rowCount(), grid.columnCount()]
            res["add"] = [grid.addWidget(cell, 2, 3, 1, 1), grid.rowCount(), grid.columnCount(),
                          t.cellOf(grid.l(), cell.w())]
            grid.setSpacing(7)
            res["spacing"] = [grid.spacing(), grid.verticalSpacing(), grid.horizontalSpacing()]
            grid.setVerticalSpacing(3)
            grid.setHorizontalSpacing(9)
            res["unequal"] = [grid.spacing(), grid.verticalSpacing(), grid.horizontalSpacing()]
            grid.setContentsMargins(1, 2, 3, 4)
            grid.setRowStretch(0, 2)
            grid.setColumnStretch(1, 3)
            class FakeW:
                def __init__(self, w):
                    self.w = w
            def boom():
                raise ValueError("no")
            label_id = t.newLabel()
            res["fakes"] = [raised(grid.addWidget, FakeW(5), 0, 0, 1, 1), raised(grid.addWidget, FakeW(lambda: 12345), 0, 0, 1, 1),
                            raised(grid.addWidget, FakeW(boom), 0, 0, 1, 1),
                            raised(grid.addWidget, FakeW(lambda: label_id), 0, 0, 1, 1),
                            raised(grid.addWidget, FakeW(lambda: -1), 0, 0, 1, 1)]
            res["now"] = [grid.addWidget(5, 0, 0, 1, 1), grid.addWidget(None, 0, 0, 1, 1), grid.rowCount(),
                          grid.columnCount(), raised(grid.addWidget, cell, 0, 0)[0]]
            # A label object of the module counts as a widget object.
            lab = t.label(label_id)
            res["label"] = [grid.addWidget(lab, 0, 0, 1, 2), t.cellOf(grid.l(), label_id)]
            res["same"] = [grid.l() == grid.l()]
            unbound = type(grid)()
            res["unbound"] = [raised(unbound.l), raised(unbound.rowCount), raised(host.setLayout, unbound)]
            t.deleteWidget(host.w())
            res["gone"] = [raised(grid.rowCount), raised(grid.setSpacing, 1)]
            out(**res)
            """)
        self.assertEqual(r["type"], ["GridLayout", "GridLayout object", False,
                                     "setContentsMargin(left, top, right, bottom)"])
        self.assertEqual(r["setLayout"], [None, True])
        self.assertEqual(r["empty"], [1, 1])
        self.assertEqual(r["add"], [None, 3, 4, [2, 3, 1, 1]])
        self.assertEqual(r["spacing"], [7, 7, 7])
        self.assertEqual(r["unequal"], [-1, 3, 9])
        for fake in r["fakes"]:
            self.assertEqual(fake[0], "TypeError", fake)
        self.assertEqual(r["now"], [None, None, 3, 4, "TypeError"])
        self.assertEqual(r["label"], [None, [0, 0, 1, 2]])
        not_bound = ["RuntimeError", "The object is not bound to a widget"]
        self.assertEqual(r["unbound"], [not_bound, not_bound, not_bound])
        gone = ["RuntimeError", "The widget of this object has been deleted"]
        self.assertEqual(r["gone"], [gone, gone])


FORM = """<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0">
 <class>Form</class>
 <widget class="QWidget" name="Form">
  <property name="windowTitle"><string>Form</string></property>
  <layout class="QVBoxLayout" name="vbox">
   <item><widget class="QWidget" name="close"/></item>
   <item>
    <widget class="QFrame" name="frame">
     <layout class="QVBoxLayout" name="frameBox">
      <item><widget class="QGroupBox" name="group"><property name="title"><string>G</string></property></widget></item>
     </layout>
    </widget>
   </item>
   <item><widget class="QWidget" name="dup"><property name="toolTip"><string>first</string></property></widget></item>
   <item><widget class="QWidget" name="dup"><property name="toolTip"><string>second</string></property></widget></item>
   <item>
    <layout class="QGridLayout" name="grid">
     <item row="0" column="0"><widget class="QWidget" name="cell"/></item>
    </layout>
   </item>
  </layout>
 </widget>
</ui>
"""


class WindowTests(Case):
    def test_form_attributes_and_lookups(self):
        r, p = self.scenario(WIDGETS + """
            FORM = %r
            w = pyforma.loadFromUiString(FORM)
            res = {"type": type(w).__name__, "members": sorted(w.__members__),
                   "kinds": {n: type(getattr(w, n)).__name__ for n in w.__members__}}
            res["same"] = [w.group is w.group, pyforma.getWidget(w.group.w()) is w.group,
                           pyforma.getWindow(w.w()) is w, pyforma.getWidget(w.w()) is w,
                           pyforma.getWidget(app.w() if hasattr(app, "w") else 1) is None]
            res["close"] = callable(w.close)
            res["dup"] = w.dup.tooltip()
            res["grid"] = [w.grid.rowCount(), w.grid.columnCount()]
            res["onEvent"] = w.onEvent is None
            f = lambda *a: None
            w.setEventHandler(f)
            res["onEvent2"] = w.onEvent is f
            w.x = 5
            res["attr"] = [w.x, raised(delattr, w, "nothing")]
            w.hide = 5
            res["shadow"] = w.hide
            res["title"] = t.windowTitle(w.w())
            res["visible"] = w.isVisible()
            second = pyforma.loadFromUiString(FORM)
            res["second"] = [second is not w, second.w() != w.w(), second.group is not w.group]
            res["docs"] = [pyforma.MainWindow.__doc__, pyforma.getWindow.__doc__, pyforma.getWidget.__doc__,
                           pyforma.loadFromUiFile.__doc__, pyforma.loadFromUiString.__doc__,
                           type(w).setTitle.__doc__, type(w).newGridLayout.__doc__]
            out(**res)
            """ % FORM)
        self.assertEqual(r["type"], "Window")
        # The QFrame, the vertical boxes and the name of a method ("close") get no attribute.
        self.assertEqual(r["members"], ["cell", "dup", "grid", "group"])
        self.assertEqual(r["kinds"], {"cell": "Widget", "dup": "Widget", "grid": "GridLayout", "group": "GroupBox"})
        self.assertEqual(r["same"], [True, True, True, True, True])
        self.assertTrue(r["close"])
        self.assertEqual(r["dup"], "first")
        self.assertEqual(r["grid"], [1, 1])
        self.assertTrue(r["onEvent"])
        self.assertTrue(r["onEvent2"])
        self.assertEqual(r["attr"], [5, ["AttributeError", "delete non-existing attribute"]])
        self.assertEqual(r["shadow"], 5)
        self.assertEqual(r["title"], "Form")
        self.assertFalse(r["visible"])
        self.assertEqual(r["second"], [True, True, True])
        self.assertEqual(r["docs"], ["MainWindow()", "getWindow(w: int) -> Optionl[TWindow]",
                                     "getWidget(w: int) -> Optionl[Any]", "loadFromUiFile(uiFilePath: str)",
                                     "loadFromUiString(xmlstring: str)", "setTitle()", "GridLayout()"])

    def test_load_failures_and_files(self):
        r, _ = self.scenario(WIDGETS + """
            FORM = %r
            with open("form.ui", "w") as f:
                f.write(FORM)
            w = pyforma.loadFromUiFile("form.ui")
            res = {"file": [type(w).__name__, sorted(w.__members__)]}
            res["missing"] = raised(pyforma.loadFromUiFile, "missing.ui")
            res["empty"] = raised(pyforma.loadFromUiString, "")
            res["garbage"] = raised(pyforma.loadFromUiString, "not xml <<<")
            res["args"] = [raised(pyforma.loadFromUiString)[0], raised(pyforma.loadFromUiFile, 5)[0],
                           raised(pyforma.getWidget)[0], raised(pyforma.getWindow, "x")[0]]
            res["none"] = [pyforma.getWindow(12345) is None, pyforma.getWidget(12345) is None]
            out(**res)
            """ % FORM)
        self.assertEqual(r["file"], ["Window", ["cell", "dup", "grid", "group"]])
        self.assertEqual(r["missing"], ["Exception", "UI->load from file"])
        self.assertEqual(r["empty"], ["Exception", "UI->load from string"])
        self.assertEqual(r["garbage"], ["Exception", "UI->load from string"])
        self.assertEqual(r["args"], ["TypeError"] * 4)
        self.assertEqual(r["none"], [True, True])

    def test_forms_the_loader_cannot_build_raise(self):
        # Layouts of classes Qt's loader cannot make would leave it on a null layout and end
        # the process: such forms raise instead, from a text and from a file, and the module
        # goes on loading sound forms.
        bad = FORM.replace('"QVBoxLayout"', '"QVBoxLavout"')
        nested = FORM.replace('class="QGridLayout" ', '')
        # A closing tag broken across lines: an XML reader stops there, while Qt's loader reads
        # on to a grid of a class it cannot make.
        broken = FORM.replace("<string>Form</string>", "<string>Form</s\r\r\rtring>")
        broken_grid = broken.replace('"QGridLayout"', '"QGri\ufffdLayout"')
        r, p = self.scenario(WIDGETS + """
            BAD, NESTED, BROKEN, BROKEN_GRID, FORM = %r, %r, %r, %r, %r
            with open("bad.ui", "w") as f:
                f.write(BAD)
            res = {"text": raised(pyforma.loadFromUiString, BAD),
                   "nested": raised(pyforma.loadFromUiString, NESTED),
                   "broken_grid": raised(pyforma.loadFromUiString, BROKEN_GRID),
                   "file": raised(pyforma.loadFromUiFile, "bad.ui")}
            res["broken"] = raised(pyforma.loadFromUiString, BROKEN)
            w = pyforma.loadFromUiString(FORM)
            res["after"] = [type(w).__name__, sorted(w.__members__)]
            # What follows the form is not read.
            w = pyforma.loadFromUiString(FORM + "trailing <<")
            res["trailing"] = [type(w).__name__, sorted(w.__members__)]
            out(**res)
            """ % (bad, nested, broken, broken_grid, FORM))
        self.assertEqual(r["text"], ["Exception", "UI->load from string"])
        self.assertEqual(r["nested"], ["Exception", "UI->load from string"])
        self.assertEqual(r["broken_grid"], ["Exception", "UI->load from string"])
        self.assertEqual(r["broken"], ["Exception", "UI->load from string"])
        self.assertEqual(r["file"], ["Exception", "UI->load from file"])
        self.assertEqual(r["after"], ["Window", ["cell", "dup", "grid", "group"]])
        self.assertEqual(r["trailing"], r["after"])
        self.assertIn('no layout of class "QVBoxLavout" can be made', p.stderr)
        self.assertIn("bad.ui refused", p.stderr)
        self.assertRegex(p.stderr, r"text refused: line \d+, column \d+: ")

    def test_main_windows(self):
        r, _ = self.scenario(WIDGETS + """
            before = pyforma.getWindow()
            a, b = pyforma.MainWindow(), pyforma.MainWindow()
            res = {"before": before is None, "distinct": [a is not b, a.w() != b.w(),
                                                         a.centralwidget is not b.centralwidget]}
            res["state"] = [[m.isVisible(), m.size(), t.windowTitle(m.w()), type(m.centralwidget).__name__,
                             sorted(m.__members__)] for m in (a, b)]
            res["first"] = pyforma.getWindow() in (a, b)
            out(**res)
            """)
        self.assertTrue(r["before"])
        self.assertEqual(r["distinct"], [True, True, True])
        # The menu bar's extension button is a named tool button of Qt's own: it is wrapped
        # like every named child of a listed class.
        for state in r["state"]:
            self.assertEqual(state, [False, [800, 600], "MainWindow", "Widget",
                                     ["centralwidget", "qt_menubar_ext_button"]])
        self.assertTrue(r["first"])

    def test_window_methods_from_a_python_thread_and_on_dead_windows(self):
        r, _ = self.scenario(WIDGETS + """
            m = pyforma.MainWindow()
            m.show()
            errors = []
            def work():
                try:
                    m.setTitle("from thread")
                    m.focus()
                    m.processEvents()
                    m.hide()
                    g = m.newGridLayout()
                    errors.append(type(g).__name__)
                    m.close()
                except BaseException as e:
                    errors.append(repr(e))
            th = threading.Thread(target=work)
            serve_until_ended([th], 30, 10, 1)
            res = {"thread": [th.is_alive(), errors, t.windowTitle(m.w()), m.isVisible()]}
            res["bad"] = [raised(m.setTitle)[0], raised(m.setTitle, 5)[0], t.windowTitle(m.w())]
            g1, g2 = m.newGridLayout(), m.newGridLayout()
            res["grids"] = [g1 is not g2, g1.l() != g2.l()]
            unbound = type(m)()
            res["unbound"] = [raised(unbound.hide), raised(unbound.setTitle, "x")]
            t.deleteWidget(m.w())
            res["dead"] = [raised(m.hide), raised(m.setTitle, "x"), raised(m.w), pyforma.getWindow(0) is None]
            out(**res)
            """)
        self.assertEqual(r["thread"], [False, ["GridLayout"], "from thread", False])
        self.assertEqual(r["bad"], ["TypeError", "TypeError", "from thread"])
        self.assertEqual(r["grids"], [True, True])
        not_bound = ["RuntimeError", "The object is not bound to a widget"]
        self.assertEqual(r["unbound"], [not_bound, not_bound])
        dead = ["RuntimeError", "The widget of this object has been deleted"]
        self.assertEqual(r["dead"], [dead, dead, dead, True])

    @unittest.skipUnless(os.environ.get("ZV_SCREENSHOT_DIR"), "screenshots only on request")
    def test_form_and_main_window_screenshots(self):
        folder = os.environ["ZV_SCREENSHOT_DIR"]
        form = FORM.replace('<widget class="QWidget" name="cell"/>',
                            '<widget class="QGroupBox" name="cell"><property name="title"><string>cell</string>'
                            '</property></widget>')
        r, _ = self.scenario(WIDGETS + """
            w = pyforma.loadFromUiString(%r)
            w.setTitle("A form")
            w.group.setTitle("Group in a frame")
            w.dup.setStyleSheet("background: #8ac")
            w.dup.setMinimumSize(200, 30)
            w.setSize(320, 260)
            w.show()
            m = pyforma.MainWindow()
            m.centralwidget.setStyleSheet("background: #dde")
            m.show()
            out(form=t.grab(w.w(), %r), main=t.grab(m.w(), %r))
            """ % (form, os.path.join(folder, "form.png"), os.path.join(folder, "mainwindow.png")),
            offscreen="x11" if os.environ.get("DISPLAY") else True)
        self.assertEqual(r, {"form": True, "main": True})


ICONS = ["save", "grid", "rotdata", "underwarn", "overwarn", "cm_color", "cm_gray", "cm_jet", "cm_hot",
         "cm_cool", "cm_hsl", "cm_invgray", "magnet", "open"]


class ResourcesTests(Case):
    def test_frame_panel_icons_come_with_the_module(self):
        r, _ = self.scenario(WIDGETS + """
            out(images=[t.resourceImage(":/qmpxframepanel/" + n) for n in %r],
                png=t.resourceImage(":/qmpxframepanel/save.png"))
            """ % (ICONS,))
        for name, image in zip(ICONS, r["images"]):
            self.assertIsNotNone(image, name)
            self.assertEqual(image[0], "png", name)
            self.assertGreater(image[1] * image[2], 0, name)
        self.assertIsNone(r["png"])

    @unittest.skipUnless(os.environ.get("ZV_SCREENSHOT_DIR"), "screenshots only on request")
    def test_frame_panel_screenshot(self):
        path = os.path.join(os.environ["ZV_SCREENSHOT_DIR"], "framepanel.png")
        r, _ = self.scenario(WIDGETS.replace("pyformatest as t", "pyformatest_panel as t") + """
            out(saved=t.grabFramePanel(%r, 640, 160))
            """ % path, offscreen="x11" if os.environ.get("DISPLAY") else True)
        self.assertTrue(r["saved"])


if __name__ == "__main__":
    unittest.main()


class LoopTests(Case):
    """The event loop of Application "exec", the worker function beside it, Ctrl+C and the
    application's event handler."""

    def test_exec_checks_exit_codes_and_plain_methods(self):
        r, _ = self.scenario(WIDGETS + """
            Application = type(app)
            loose = Application()
            res = {"doc": [(n, getattr(Application, n).__doc__) for n in (
                       "id", "exec", "exit", "closeAllWindows", "setEventHandler")],
                   "not_callable": raised(app.exec, 5), "loose": raised(loose.exec),
                   "loose_not_callable": raised(loose.exec, 5), "loose_quit": raised(loose.quitWorker),
                   "loose_names": raised(loose.setApplicationName, "x"),
                   "before": [app.workerIsRunning(), app.workerIsFinished()],
                   "no_worker": [app.quitWorker(), app.terminateWorker()],
                   "bad_exit": raised(app.exit, "x"), "bad_name": raised(app.setOrganizationName, None),
                   "bad_handler": raised(app.setEventHandler, 1),
                   "id": app.id() != 0 and pyforma.getWidget(app.id()) is app,
                   "plain": [app.setOrganizationName("Org"), app.setApplicationName("Name"),
                             app.setQuitOnLastWindowClosed(0), app.setKeyboardInputInterval(300),
                             app.startingUp(), app.closingDown(), app.closeAllWindows()],
                   "names": t.appNames()}
            res["exit3"] = app.exec(lambda a: a.exit(3))
            res["current_after"] = pyforma.app is app and pyforma.App([]) is not app
            again = pyforma.App([])
            res["exit0"] = again.exec(lambda a: a.exit())
            again = pyforma.App([])
            res["quit"] = again.exec(lambda a: a.quit())
            # A loop without a worker, ended from a Python thread.
            again = pyforma.App([])
            threading.Thread(target=lambda: (time.sleep(0.2), again.exit(9))).start()
            res["thread_exit"] = again.exec()
            res["same_qt"] = again.id() == app.id()
            out(**res)
            """)
        self.assertEqual(r["doc"], [["id", "id() -> int"], ["exec", "exec()"], ["exit", "exit(retcode: int = 0)"],
                                    ["closeAllWindows", "closeAllWindows() -> bool"],
                                    ["setEventHandler", "setEventHandler(Callable[[evtType: str, widgetID: int, "
                                                        "evtObject: str], None]) -> int"]])
        self.assertEqual(r["not_callable"], ["TypeError", "First argument mut be callable function"])
        self.assertEqual(r["loose"], ["Exception", "Application is created"])
        self.assertEqual(r["loose_not_callable"], ["TypeError", "First argument mut be callable function"])
        self.assertEqual(r["loose_quit"], ["Exception", "Application is created"])
        self.assertEqual(r["loose_names"], ["Exception", "Application is created"])
        self.assertEqual(r["before"], [False, False])
        self.assertEqual(r["no_worker"], [None, None])
        self.assertEqual(r["bad_exit"][0], "TypeError")
        self.assertEqual(r["bad_name"][0], "TypeError")
        self.assertEqual(r["bad_handler"], ["TypeError", "The argument must be callable"])
        self.assertTrue(r["id"])
        self.assertEqual(r["plain"], [None, None, None, None, False, False, None])
        self.assertEqual(r["names"], ["Org", "Name", 300])
        self.assertEqual([r["exit3"], r["exit0"], r["quit"], r["thread_exit"]], [3, 0, 0, 9])
        self.assertTrue(r["current_after"])
        self.assertTrue(r["same_qt"])

    def test_method_table_order(self):
        r, _ = self.scenario("""
            a = pyforma.App([])
            table = [m for m in type(a).__dict__ if not m.startswith("_")]
            out(table=table)
            """)
        own = ["id", "setOrganizationName", "setApplicationName", "setQuitOnLastWindowClosed", "focusWidget",
               "setKeyboardInterrupt", "setKeyboardInputInterval", "exec", "quit", "exit", "closeAllWindows",
               "startingUp", "closingDown", "workerIsRunning", "workerIsFinished", "quitWorker", "terminateWorker"]
        self.assertEqual(r["table"][:len(own)], own)
        self.assertEqual(r["table"][-1], "setEventHandler")

    def test_worker_finished_while_the_loop_runs(self):
        r, _ = self.scenario(WIDGETS + """
            seen = {}
            def work(a):
                seen["arg"] = a is app
                seen["thread"] = threading.current_thread() is not threading.main_thread()
                return 42
            def watcher():
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline and not app.workerIsFinished():
                    time.sleep(0.01)
                seen["state"] = [app.workerIsFinished(), app.workerIsRunning()]
                app.exit(5)
            threading.Thread(target=watcher).start()
            rc = app.exec(work)
            out(rc=rc, seen=seen, after=[app.workerIsFinished(), app.workerIsRunning()])
            """)
        self.assertEqual(r, {"rc": 5, "seen": {"arg": True, "thread": True, "state": [True, False]},
                             "after": [True, False]})

    def test_quit_worker_leaves_it_running_terminate_ends_it(self):
        r, p = self.scenario(WIDGETS + """
            log = []
            def endless(a):
                try:
                    while True:
                        time.sleep(0.005)
                finally:
                    log.append("unwound")
            def control():
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline and not app.workerIsRunning():
                    time.sleep(0.01)
                app.quitWorker()
                time.sleep(0.3)
                log.append(["after quit", app.workerIsRunning()])
                log.append(["terminate", app.terminateWorker()])
                log.append(["after terminate", app.workerIsRunning(), app.workerIsFinished()])
                app.exit(4)
            threading.Thread(target=control).start()
            first = app.exec(endless)
            # The same object runs a second loop with a new worker.
            second = app.exec(lambda a: a.exit(6))
            # A worker that ends itself with SystemExit: nothing printed, the loop goes on.
            def leaves(a):
                threading.Thread(target=lambda: (time.sleep(0.3), a.exit(8))).start()
                sys.exit(3)
            third = app.exec(leaves)
            out(log=log, rcs=[first, second, third])
            """)
        self.assertEqual(r["log"], [["after quit", True], "unwound", ["terminate", None],
                                    ["after terminate", False, True]])
        self.assertEqual(r["rcs"], [4, 6, 8])
        self.assertNotIn("Traceback", p.stderr)
        self.assertNotIn("SystemExit", p.stderr)

    def test_worker_in_a_gui_call_when_the_script_ends(self):
        # The worker's exit call completes while the script ends: taking the GIL back during
        # the interpreter's finalization ends the thread, and that must not end the process
        # (it did in about every other run).
        code = """
            app = pyforma.App([])
            out(rc=app.exec(lambda a: a.exit(2)))
            """
        for _ in range(6):
            r, p = self.scenario(code)
            self.assertEqual(r, {"rc": 2})
            self.assertNotIn("terminate", p.stderr)

    def test_raising_worker_prints_its_traceback(self):
        r, p = self.scenario(WIDGETS + """
            def failing_work(a):
                a.exit(2)
                raise ValueError("worker failed on purpose")
            rc = app.exec(failing_work)
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and not app.workerIsFinished():
                time.sleep(0.01)
            out(rc=rc, finished=app.workerIsFinished())
            """)
        self.assertEqual(r, {"rc": 2, "finished": True})
        self.assertIn("Traceback (most recent call last)", p.stderr)
        self.assertIn("in failing_work", p.stderr)
        self.assertIn("ValueError: worker failed on purpose", p.stderr)

    def test_application_event_handler(self):
        r, _ = self.scenario(WIDGETS + """
            calls = []
            def handler(*args):
                calls.append(list(args))
            res = {"set": app.setEventHandler(handler)}
            t.processEvents()
            t.postAppEvent(17)
            t.processEvents()
            # Events of other objects pass the application's filter untouched.
            label = t.newLabel("other")
            t.press(label)
            t.close(label)
            res["first"] = list(calls)
            res["name"] = t.objectName(app.id())
            res["removed"] = app.setEventHandler(None)
            t.postAppEvent(17)
            t.processEvents()
            res["after_remove"] = len(calls)
            # Set from the worker while the loop runs: installed on the GUI thread.
            def work(a):
                a.setEventHandler(handler)
                t.postAppEvent(17)
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline and len(calls) < 2:
                    time.sleep(0.01)
                a.exit(len(calls))
            res["rc"] = app.exec(work)
            res["id"] = app.id()
            out(**res)
            """)
        self.assertEqual(r["set"], None)
        self.assertEqual(r["first"], [[17, r["id"], r["name"]]])
        self.assertEqual(r["removed"], None)
        self.assertEqual(r["after_remove"], 1)
        self.assertEqual(r["rc"], 2)

    def test_focus_widget(self):
        r, _ = self.scenario(WIDGETS + """
            res = {"none": app.focusWidget() is None}
            edit = t.focusedEdit()
            if edit:
                first = app.focusWidget()
                second = app.focusWidget()
                res.update(same=first is second, type=type(first).__name__, w=first.w() == edit)
            res["edit"] = edit != 0
            out(**res)
            """)
        if not r["edit"]:
            self.skipTest("the platform gave the line edit no focus")
        self.assertEqual(r, {"none": True, "same": True, "type": "Widget", "w": True, "edit": True})

    def test_keyboard_interrupt_ends_the_loop(self):
        r, p = self.scenario(WIDGETS + """
            import signal
            res = {"set": app.setKeyboardInterrupt()}
            def work(a):
                # Two at once end the loop once.
                os.kill(os.getpid(), signal.SIGINT)
                os.kill(os.getpid(), signal.SIGINT)
            res["rc"] = app.exec(work)
            # A later loop is not ended by what was left of them.
            res["later"] = app.exec(lambda a: (time.sleep(0.3), a.exit(7)))
            out(**res)
            """)
        self.assertEqual(r, {"set": None, "rc": 0, "later": 7})
        self.assertNotIn("KeyboardInterrupt", p.stderr)


CONTROLS_FORM = """<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0">
 <widget class="QWidget" name="Form">
  <layout class="QVBoxLayout" name="box">
   <item><widget class="QLabel" name="label"><property name="autoFillBackground"><bool>true</bool></property>
    <property name="text"><string>label</string></property></widget></item>
   <item><widget class="QLineEdit" name="edit"/></item>
   <item><widget class="QPushButton" name="push"><property name="text"><string>Push</string></property></widget></item>
   <item><widget class="QCheckBox" name="check"><property name="text"><string>Check</string></property></widget></item>
   <item><widget class="QRadioButton" name="radio1"><property name="text"><string>Radio 1</string></property>
    </widget></item>
   <item><widget class="QRadioButton" name="radio2"><property name="text"><string>Radio 2</string></property>
    </widget></item>
   <item><widget class="QSpinBox" name="spin"/></item>
   <item><widget class="QDoubleSpinBox" name="dspin"/></item>
   <item><widget class="QComboBox" name="combo"/></item>
  </layout>
 </widget>
</ui>"""


def form_scenario(form):
    """An App, the test module, the shown form's window `w` and `record(name)`, a callback
    that appends its name to `calls`."""
    return WIDGETS + """
            w = pyforma.loadFromUiString(%r)
            w.show()
            t.processEvents(20)
            calls = []
            def record(name):
                return lambda: calls.append(name)
""" % form


# The form's window `w` with its eight controls.
CONTROLS = form_scenario(CONTROLS_FORM) + """
            KEY_UP, KEY_DOWN = 0x01000013, 0x01000015
"""


class ControlsTests(Case):
    def test_types_docs_and_tables(self):
        r, _ = self.scenario(CONTROLS + """
            names = ["label", "edit", "push", "check", "radio1", "spin", "dspin", "combo"]
            res = {}
            for n in names:
                o = getattr(w, n)
                own = [m for m in type(o).__dict__ if not m.startswith("__")]
                res[n] = [type(o).__name__, type(o).__doc__, own[:own.index("w") + 1],
                          [getattr(type(o), m).__doc__ for m in own[:own.index("w")]]]
            res["members"] = [type(w.push).clicked.__doc__, type(w.check).clicked.__doc__,
                              type(w.spin).changed.__doc__, type(w.combo).changed.__doc__,
                              w.push.clicked, w.spin.changed]
            res["same"] = pyforma.getWidget(w.push.w()) is w.push
            res["tracking"] = [t.keyboardTracking(w.spin.w()), t.keyboardTracking(w.dspin.w())]
            res["no_setChecked"] = raised(getattr, w.push, "setChecked")[0]
            out(**res)
            """)
        self.assertEqual(r["label"], ["Label", "Label object", ["text", "setText", "w"], ["text()", "setText(text)"]])
        self.assertEqual(r["edit"], ["LineEdit", "LineEdit object", ["text", "setText", "w"],
                                     ["text()", "setText(text)"]])
        self.assertEqual(r["push"], ["PushButton", "PushButton object", ["text", "setText", "w"],
                                     ["text()", "setText(text)"]])
        for name, type_name in (("check", "CheckBox"), ("radio1", "RadioButton")):
            self.assertEqual(r[name], [type_name, type_name + " object",
                                       ["text", "setText", "setChecked", "isChecked", "w"],
                                       ["text()", "setText(text)", "setChecked(isChecked)", "isChecked()"]])
        box = ["value", "setValue", "maximum", "minimum", "step", "setMaximum", "setMinimum", "setStep", "w"]
        box_docs = ["value()", "setValue(value)", "maximum()", "minimum()", "step()", "setMaximum(maximum)",
                    "setMinimum(minimum)", "setStep(step)"]
        self.assertEqual(r["spin"], ["SpinBox", "SpinBox object", box, box_docs])
        box_docs[1] = "setValue()"
        self.assertEqual(r["dspin"], ["DoubleSpinBox", "DoubleSpinBox object", box, box_docs])
        self.assertEqual(r["combo"], ["ComboBox", "ComboBox object",
                                      ["currentIndex", "currentText", "count", "setCurrentIndex", "setCurrentText",
                                       "setItems", "w"],
                                      ["currentIndex() -> int", "currentText() -> str", "count() -> int",
                                       "setCurrentIndex(index: int)", "setCurrentText(text: str)",
                                       "setItems(items: List[str])"]])
        self.assertEqual(r["members"], ["Clicked signal", "Clicked signal", "Value changed signal",
                                        "Selected item changed signal", None, None])
        self.assertTrue(r["same"])
        self.assertEqual(r["tracking"], [False, False])
        self.assertEqual(r["no_setChecked"], "AttributeError")

    def test_label_and_line_edit(self):
        r, _ = self.scenario(CONTROLS + """
            L, E = w.label, w.edit
            res = {"initial": [L.text(), t.labelColors(L.w())]}
            L.setText("plain")
            res["plain"] = [L.text(), t.labelColors(L.w()) == res["initial"][1]]
            res["bad_fg"] = raised(L.setText, "x", color="nocolour")
            res["bad_bg"] = raised(L.setText, "x", color="red", bgcolor="#12345")
            res["both_bad"] = raised(L.setText, "x", "bad", "bad")
            res["after_bad"] = [L.text(), t.labelColors(L.w()) == res["initial"][1]]
            L.setText(text="bg only", bgcolor="#ffff00")
            res["bg"] = [L.text(), t.labelColors(L.w())]
            L.setText("<b>rot</b> é", "red", "yellow")
            res["both"] = [L.text(), t.labelColors(L.w())]
            res["label_bad"] = [raised(L.setText, None)[0], raised(L.setText, "a\\0b")[0],
                                raised(L.setText, "x", size=3)[0]]
            E.setText("Grüße ✓")
            res["edit"] = E.text()
            E.setText("")
            res["edit_empty"] = E.text()
            res["edit_bad"] = [raised(E.setText, 5)[0], raised(E.setText, "a\\0")[0], raised(E.setText)[0]]
            # The user's typing is what text() reads.
            t.typeText(E.w(), "typed")
            res["typed"] = E.text()
            out(**res)
            """)
        self.assertEqual(r["initial"][0], "label")
        self.assertEqual(r["plain"], ["plain", True])
        self.assertEqual(r["bad_fg"], ["ValueError", "Foreground color is not valid"])
        self.assertEqual(r["bad_bg"], ["ValueError", "Background color is not valid"])
        self.assertEqual(r["both_bad"], ["ValueError", "Foreground color is not valid"])
        self.assertEqual(r["after_bad"], ["plain", True])
        self.assertEqual(r["bg"], ["bg only", [r["initial"][1][0], "#ffff00"]])
        self.assertEqual(r["both"], ["<b>rot</b> é", ["#ff0000", "#ffff00"]])
        self.assertEqual(r["label_bad"], ["TypeError", "ValueError", "TypeError"])
        self.assertEqual(r["edit"], "Grüße ✓")
        self.assertEqual(r["edit_empty"], "")
        self.assertEqual(r["edit_bad"], ["TypeError", "ValueError", "TypeError"])
        self.assertEqual(r["typed"], "typed")

    def test_combo_box(self):
        r, _ = self.scenario(CONTROLS + """
            c = w.combo
            c.changed = record("combo")
            res = {"empty": [c.count(), c.currentIndex(), c.currentText()]}
            c.setItems(["a", "b", "c"])
            res["three"] = [c.count(), c.currentIndex(), c.currentText(), list(calls)]
            res["bad"] = [raised(c.setItems, ["x", 5]), raised(c.setItems, ("x",))[0],
                          raised(c.setItems, ["x", ""]), raised(c.setItems, ["x", b""]),
                          raised(c.setItems, "abc")[0], raised(c.setItems)[0]]
            res["kept"] = [c.count(), c.currentText()]
            c.setItems([b"caf\\xc3\\xa9", b"b"])
            res["bytes"] = [c.count(), c.currentText()]
            c.setItems(["d", "e", "f"])
            c.setCurrentIndex(1)
            res["index1"] = [c.currentIndex(), c.currentText()]
            c.setCurrentText("zz")
            res["no_such_text"] = c.currentText()
            c.setCurrentText("f")
            res["text_f"] = c.currentIndex()
            c.setCurrentIndex(5)
            res["index5"] = [c.currentIndex(), c.currentText()]
            res["bad_index"] = [raised(c.setCurrentIndex, 2**40)[0], raised(c.setCurrentIndex, None)[0],
                                raised(c.setCurrentText, "a\\0")[0]]
            res["script_calls"] = list(calls)
            c.setCurrentIndex(0)
            t.key(c.w(), KEY_DOWN)
            res["user"] = [list(calls), c.currentIndex()]
            c.setItems([])
            res["cleared"] = [c.count(), c.currentIndex(), c.currentText(), list(calls)]
            out(**res)
            """)
        self.assertEqual(r["empty"], [0, -1, ""])
        self.assertEqual(r["three"], [3, 0, "a", []])
        self.assertEqual(r["bad"], [["TypeError", "Object type int is not string"], "TypeError",
                                    ["Exception", "Failed to extract UTF-8 character"],
                                    ["Exception", "Check size failed"], "TypeError", "TypeError"])
        self.assertEqual(r["kept"], [3, "a"])
        self.assertEqual(r["bytes"], [2, "café"])
        self.assertEqual(r["index1"], [1, "e"])
        self.assertEqual(r["no_such_text"], "e")
        self.assertEqual(r["text_f"], 2)
        self.assertEqual(r["index5"], [-1, ""])
        self.assertEqual(r["bad_index"], ["OverflowError", "TypeError", "ValueError"])
        self.assertEqual(r["script_calls"], [])
        self.assertEqual(r["user"], [["combo"], 1])
        self.assertEqual(r["cleared"], [0, -1, "", ["combo"]])

    def test_buttons(self):
        r, _ = self.scenario(CONTROLS + """
            seen = []
            w.check.clicked = lambda: seen.append(["check", w.check.isChecked()])
            w.radio1.clicked = lambda: seen.append(["radio1", w.radio1.isChecked(), w.radio2.isChecked()])
            w.radio2.clicked = lambda: seen.append(["radio2", w.radio1.isChecked(), w.radio2.isChecked()])
            w.push.clicked = lambda: seen.append(["push"])
            res = {"texts": [w.push.text(), w.check.text()]}
            w.push.setText("&Go é")
            res["set_text"] = w.push.text()
            states = []
            for value in (True, 0, -5, False, 1):
                w.check.setChecked(value)
                states.append(w.check.isChecked())
            res["states"] = states
            res["is_int"] = [type(w.check.isChecked()).__name__, w.check.isChecked() is True]
            res["bad"] = [raised(w.check.setChecked, 1.5)[0], raised(w.check.setChecked, None)[0],
                          raised(w.check.setChecked, 2**40)[0], raised(w.push.setText, None)[0],
                          raised(w.check.isChecked, 1)[0]]
            res["after_bad"] = w.check.isChecked()
            res["script_calls"] = list(seen)
            w.check.setChecked(0)
            t.click(w.check.w())
            t.click(w.check.w())
            t.click(w.push.w())
            t.click(w.radio1.w())
            t.click(w.radio2.w())
            t.click(w.radio2.w())
            w.radio1.setChecked(1)
            res["radio_set"] = [w.radio1.isChecked(), w.radio2.isChecked()]
            res["clicks"] = seen
            out(**res)
            """)
        self.assertEqual(r["texts"], ["Push", "Check"])
        self.assertEqual(r["set_text"], "&Go é")
        self.assertEqual(r["states"], [1, 0, 1, 0, 1])
        self.assertEqual(r["is_int"], ["int", False])
        self.assertEqual(r["bad"], ["TypeError", "TypeError", "OverflowError", "TypeError", "TypeError"])
        self.assertEqual(r["after_bad"], 1)
        self.assertEqual(r["script_calls"], [])
        self.assertEqual(r["radio_set"], [1, 0])
        self.assertEqual(r["clicks"], [["check", 1], ["check", 0], ["push"], ["radio1", 1, 0], ["radio2", 0, 1],
                                       ["radio2", 0, 1]])

    def test_spin_boxes(self):
        r, _ = self.scenario(CONTROLS + """
            s, d = w.spin, w.dspin
            s.changed = record("spin")
            d.changed = record("dspin")
            res = {"defaults": [s.value(), s.minimum(), s.maximum(), s.step(), d.value(), d.maximum(), d.step()]}
            s.setMaximum(500)
            s.setValue(7)
            d.setValue(3)
            res["set"] = [s.value(), d.value(), type(d.value()).__name__, list(calls)]
            res["bad"] = [raised(s.setValue, 2.5)[0], raised(s.setValue, 2**40)[0], raised(s.setValue)[0],
                          raised(s.value, 1)[0], raised(d.setValue, "x")[0], raised(s.setValue, None)[0]]
            s.setValue(900)
            res["clamped"] = s.value()
            s.setMaximum(100)
            res["max_below"] = s.value()
            s.setMinimum(200)
            res["min_above"] = [s.minimum(), s.maximum()]
            s.setMaximum(50)
            res["max_below_min"] = [s.minimum(), s.maximum()]
            s.setMinimum(0)
            s.setMaximum(500)
            s.setStep(5)
            s.setStep(-3)
            res["step"] = s.step()
            d.setStep(0.25)
            res["dstep"] = d.step()
            res["script_calls"] = list(calls)
            s.setValue(10)
            t.typeText(s.w(), "123")
            res["typed"] = [s.value(), list(calls)]
            t.key(s.w(), KEY_UP)
            t.key(s.w(), KEY_UP)
            res["arrows"] = [s.value(), list(calls)]
            t.key(d.w(), KEY_DOWN)
            res["darrow"] = [d.value(), calls.count("dspin")]
            out(**res)
            """)
        self.assertEqual(r["defaults"], [0, 0, 99, 1, 0.0, 99.99, 1.0])
        self.assertEqual(r["set"], [7, 3.0, "float", []])
        self.assertEqual(r["bad"], ["TypeError", "OverflowError", "TypeError", "TypeError", "TypeError", "TypeError"])
        self.assertEqual(r["clamped"], 500)
        self.assertEqual(r["max_below"], 100)
        self.assertEqual(r["min_above"], [200, 200])
        self.assertEqual(r["max_below_min"], [50, 50])
        self.assertEqual(r["step"], 5)
        self.assertEqual(r["dstep"], 0.25)
        self.assertEqual(r["script_calls"], [])
        self.assertEqual(r["typed"], [123, ["spin"]])
        self.assertEqual(r["arrows"], [133, ["spin", "spin", "spin"]])
        self.assertEqual(r["darrow"], [2.75, 1])

    def test_callback_members_and_lifetime(self):
        r, p = self.scenario(CONTROLS + """
            b = w.push
            res = {}
            def needs_argument(x):
                calls.append("never")
            b.clicked = needs_argument
            t.click(b.w())
            t.click(b.w())
            b.clicked = record("ok")
            t.click(b.w())
            b.clicked = None
            res["none"] = [b.clicked, raised(t.click, b.w())]
            del b.clicked
            res["deleted"] = b.clicked
            t.click(b.w())
            b.clicked = lambda: 1 / 0
            t.click(b.w())
            del b.clicked
            res["calls"] = list(calls)
            # A freed wrapper's callback stops; a new lookup has none. (A form's window keeps
            # its children's wrappers: these come from the test module, the script alone
            # holds them.)
            pid = b.w()
            own = t.pushButton(pid)
            own.clicked = record("own")
            t.click(pid)
            del own
            t.click(pid)
            res["after_free"] = list(calls)
            res["fresh"] = t.pushButton(pid).clicked
            # The event handler of a freed control wrapper stays with the widget.
            events = []
            own = t.pushButton(pid)
            own.setEventHandler(lambda kind, wid, name: events.append(kind))
            t.processEvents(20)
            del own
            t.click(pid)
            res["handler_kept"] = 2 in events
            # A callback that drops the last reference to its own wrapper.
            holder = [t.pushButton(pid)]
            holder[0].clicked = lambda: (calls.append("last"), holder.clear())
            t.click(pid)
            t.click(pid)
            t.processEvents(20)
            res["self_drop"] = [calls.count("last"), holder]
            out(**res)
            """)
        self.assertEqual(r["none"], [None, None])
        self.assertIsNone(r["deleted"])
        self.assertEqual(r["calls"], ["ok"])
        self.assertEqual(r["after_free"], ["ok", "own"])
        self.assertIsNone(r["fresh"])
        self.assertTrue(r["handler_kept"])
        self.assertEqual(r["self_drop"], [1, []])
        # Two calls with a missing argument, one of None, one division: each printed once.
        self.assertEqual(p.stderr.count("missing 1 required positional argument"), 2, p.stderr)
        self.assertEqual(p.stderr.count("'NoneType' object is not callable"), 1, p.stderr)
        self.assertEqual(p.stderr.count("ZeroDivisionError: division by zero"), 1, p.stderr)
        self.assertEqual(p.stderr.count("Traceback"), 1, p.stderr)

    def test_callbacks_that_drop_themselves_raise_or_both(self):
        # A button's callback and a widget's event handler, each a bound method held only by
        # pyforma, that removes itself, raises, or both, on two presses: it runs until it has
        # removed itself, every failure is shown once, and the method still lives while its
        # failure is shown (a weak reference says so from sys.excepthook), and goes after.
        r, p = self.scenario(CONTROLS + """
            import weakref
            shown, current = [], [None]
            def hook(kind, value, tb):
                shown.append([str(value), refs[current[0]]() is not None])
            sys.excepthook = hook
            refs = {}
            class Callback:
                def __init__(self, tag, mode, drop):
                    self.tag, self.mode, self.drop, self.calls = tag, mode, drop, 0
                def on(self, *args):
                    self.calls += 1
                    if self.mode in ("drop", "both"):
                        self.drop()
                        gc.collect()
                        self.filler = [object() for _ in range(64)]
                    if self.mode in ("raise", "both"):
                        raise RuntimeError("failed on purpose: " + self.tag)
            def clicked(b):
                def drop():
                    del b.clicked
                def attach(m):
                    b.clicked = m
                return attach, drop, lambda: t.click(b.w())
            def handler(lab, named):
                def drop():
                    lab.setEventHandler(None)
                def attach(m):
                    lab.setEventHandler(m)
                    t.processEvents()
                return attach, drop, lambda: t.press(named)
            res = {}
            named = t.newLabel("handled")
            kinds = {"clicked": clicked(w.push), "handler": handler(t.label(named), named)}
            for kind, (attach, drop, fire) in kinds.items():
                for mode in ("drop", "raise", "both"):
                    tag = kind + " " + mode
                    shown.clear()
                    current[0] = tag
                    c = Callback(tag, mode, drop)
                    m = c.on
                    refs[tag] = weakref.ref(m)
                    attach(m)
                    del m
                    fire()
                    fire()
                    t.processEvents(20)
                    gone = refs[tag]() is None
                    if mode == "raise":
                        drop()
                    res[tag] = [c.calls, list(shown), gone]
            out(**res)
            """)
        for kind in ("clicked", "handler"):
            for mode in ("drop", "raise", "both"):
                tag = kind + " " + mode
                with self.subTest(tag):
                    calls = 2 if mode == "raise" else 1
                    report = ["failed on purpose: " + tag, True]
                    # One that removed itself goes once its call is over.
                    self.assertEqual(r[tag], [calls, [] if mode == "drop" else [report] * calls, mode != "raise"],
                                     p.stderr)

    def test_wrappers_freed_on_a_python_thread_while_clicks_arrive(self):
        r, _ = self.scenario(CONTROLS + """
            ids = []
            done = threading.Event()
            pid, sid = w.push.w(), w.spin.w()
            def churn():
                for i in range(300):
                    b = t.pushButton(pid)
                    b.clicked = record("push")
                    s = t.spinBox(sid)
                    s.changed = record("spin")
                    del b, s
                done.set()
            th = threading.Thread(target=churn)
            th.start()
            clicks = 0
            deadline = time.monotonic() + 30
            while not done.is_set() and time.monotonic() < deadline:
                # The thread's wrappers get their companions on this (the GUI) thread.
                t.processEvents(1)
                t.click(pid)
                t.key(sid, KEY_UP)
                clicks += 1
            th.join(30)
            t.processEvents(20)
            before = len(calls)
            t.click(pid)
            t.key(sid, KEY_UP)
            out(done=done.is_set(), bounded=len(calls) <= 2 * clicks, after=len(calls) - before)
            """)
        self.assertEqual(r, {"done": True, "bounded": True, "after": 0})

    @unittest.skipUnless(os.environ.get("ZV_SCREENSHOT_DIR"), "screenshots only on request")
    def test_controls_screenshot(self):
        path = os.path.join(os.environ["ZV_SCREENSHOT_DIR"], "controls.png")
        r, _ = self.scenario(CONTROLS + """
            w.setTitle("Controls")
            w.label.setText("Red on yellow", "red", "yellow")
            w.edit.setText("edited text")
            w.push.setText("Push me")
            w.check.setChecked(1)
            w.radio2.setChecked(1)
            w.spin.setValue(42)
            w.dspin.setValue(2.5)
            w.combo.setItems(["first", "second", "third"])
            w.combo.setCurrentIndex(1)
            w.setSize(260, 320)
            out(saved=t.grab(w.w(), %r))
            """ % path, offscreen="x11" if os.environ.get("DISPLAY") else True)
        self.assertEqual(r, {"saved": True})
