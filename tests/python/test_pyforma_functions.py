"""The module functions of pyforma that are not about one window (event processing, the
cursor, the beep and the standard dialogs) and their Application-method twins, as a plain
/usr/bin/python3 process sees them: doc strings, calling conventions, the arguments refused
before anything is shown, and the calls from Python threads. The dialogs themselves are
driven by the embedding test, which can answer a modal window."""

import textwrap
import unittest

from test_pyforma import Case, WIDGETS

# (name, module doc, method doc) in the order of the module's table; the method table lists
# the window functions in an order of its own, which the method docs do not show.
FUNCTIONS = [
    ("MainWindow", "MainWindow()", "create or return exists MainWindow"),
    ("getWindow", "getWindow(w: int) -> Optionl[TWindow]", "getWindow() -> Optopnal[TWindow]"),
    ("getWidget", "getWidget(w: int) -> Optionl[Any]", "getWidget(w: int) -> Optionl[Any]"),
    ("processEvents", "processEvents(Optional[int] flag = None) -> None", "processEvents()"),
    ("loadFromUiFile", "loadFromUiFile(uiFilePath: str)", "loadFromUiFile() -> TWindow"),
    ("loadFromUiString", "loadFromUiString(xmlstring: str)", "loadFromUiString() -> TWindow"),
    ("showMessage",) + ("showMessage(title: str, message: str, beep: bool = 0) -> None",) * 2,
    ("showWarning",) + ("showWarning(title: str, message: str, beep: bool = 0) -> None",) * 2,
    ("showError",) + ("showError(title: str, message: str, beep: bool = 0) -> None",) * 2,
    ("showQuestion",) + ("showQuestion(title: str, message: str, beep: bool = 0) -> str",) * 2,
    ("inputText",) + ("inputText(title: str, label: str, text: strc='', beep: bool = 0) -> Optional[str]",) * 2,
    ("showItemSelection",) + ("showItemSelection(title: str, message: str, items: list, currentIndex: int, "
                              "editable: bool, beep: bool = 0) -> Optional[str]",) * 2,
    ("getOpenFileName",) + ("getOpenFileName(dir: str, filter: str) -> str",) * 2,
    ("getExistingDirectory",) + ("getExistingDirectory(dir: str) -> str",) * 2,
    ("getSaveFileName",) + ("getSaveFileName(dir: str, filter: str) -> str",) * 2,
    ("getSaveFileNameAndFilter",) + ("getSaveFileName(dir: str, filter: str) -> str",) * 2,
    ("cursorShape",) + ("setCursor() -> Optional[None]",) * 2,
    ("setCursor",) + ("setCursor(cursorType: int) -> None",) * 2,
    ("beep", "beep() -> None", "beep()"),
]

NO_APP = ["Exception", "No QApplication: call pyforma.App() first"]

# Every call whose doc string shows an argument with a default, made with all such arguments
# left out: (owner as the type name, or "pyforma" for the module, name, the call, the class of
# the modal window it opens or None). `app`, `w` (a main window), `tree`, `frame`, `panel` and
# `plot` (with a layer, a line and a scatter) are made first.
LEFT_OUT = [
    ("pyforma", "App", "pyforma.App()", None),
    ("pyforma", "processEvents", "pyforma.processEvents()", None),
    ("MpxFrame", "setAutoResize", "frame.setAutoResize()", None),
    ("MpxFramePanel", "setAutoResize", "panel.setAutoResize()", None),
    ("PropertyTreeView", "addString", "tree.addString('g', 's', 'v')", None),
    ("PropertyTreeView", "addList", "tree.addList('g', 'l', ['a', 'b'])", None),
    ("PropertyTreeView", "addInt", "tree.addInt('g', 'i', 1, 0, 10)", None),
    ("PropertyTreeView", "addDouble", "tree.addDouble('g', 'd', 1.5, 0.0, 2.0, 2)", None),
    ("PropertyTreeView", "addBool", "tree.addBool('g', 'b', 1)", None),
] + [("WPlot", name, "plot.%s()" % name, None)
     for name in ("showLabelX", "showLabelY", "showAxisX", "showAxisY", "showTitle", "showColorBar",
                  "showRightLegend", "showBottomLegend")] + [
    ("WPlot", "showLayer", "plot.showLayer(0)", None),
    ("WPlot", "showLine", "plot.showLine(0, 0)", None),
    ("WPlot", "showScatter", "plot.showScatter(0, 0)", None),
] + [(owner, name, "%s.%s('t', 'm')" % (prefix, name), "QMessageBox")
     for owner, prefix in (("pyforma", "pyforma"), ("Application", "app"))
     for name in ("showMessage", "showWarning", "showError", "showQuestion")] + [
    (owner, name, "%s.%s" % (prefix, call), "QInputDialog")
    for owner, prefix in (("pyforma", "pyforma"), ("Application", "app"))
    for name, call in (("inputText", "inputText('t', 'l')"),
                       ("showItemSelection", "showItemSelection('t', 'm', ['a'], 0, 0)"))] + [
    # Last: with the loop asked to end, a dialog opened later ends at once.
    ("Application", "exit", "app.exit()", None),
]


class FunctionTests(Case):
    def test_doc_strings_of_both_tables(self):
        r, _ = self.scenario("""
            a = pyforma.App([])
            names = %r
            out(module=[getattr(pyforma, n).__doc__ for n in names], method=[getattr(a, n).__doc__ for n in names],
                help_cursor=pyforma.cursorShape.__doc__, bound=[getattr(a, n).__self__ is a for n in names])
            """ % [f[0] for f in FUNCTIONS])
        self.assertEqual(r["module"], [f[1] for f in FUNCTIONS])
        self.assertEqual(r["method"], [f[2] for f in FUNCTIONS])
        self.assertEqual(r["bound"], [True] * len(FUNCTIONS))

    def test_every_function_refuses_to_run_without_a_qt_application(self):
        calls = {
            "MainWindow": "()", "getWindow": "()", "getWindow(id)": "(12345)", "getWidget": "(12345)",
            "processEvents": "(0)", "processEvents()": "()", "loadFromUiFile": "('x.ui')", "loadFromUiString": "('<ui/>')",
            "showMessage": "('t', 'm')", "showWarning": "('t', 'm')", "showError": "('t', 'm')",
            "showQuestion": "('t', 'm')", "inputText": "('t', 'l')", "showItemSelection": "('t', 'm', ['a'], 0)",
            "getOpenFileName": "('', '')", "getExistingDirectory": "('',)", "getSaveFileName": "('', '')",
            "getSaveFileNameAndFilter": "('', '')", "cursorShape": "()", "setCursor": "(3)", "beep": "()",
        }
        r, _ = self.scenario("""
            calls = %r
            res = {}
            for name, args in calls.items():
                res[name] = raised(eval, "pyforma.%%s%%s" %% (name.split("(")[0], args))
            # The arguments are still checked first.
            res["bad"] = [raised(pyforma.processEvents, "x")[0], raised(pyforma.beep, 0)[0]]
            out(res=res, app=pyforma.app is None)
            """ % calls)
        for name in calls:
            self.assertEqual(r["res"][name], NO_APP, name)
        self.assertEqual(r["res"]["bad"], ["TypeError", "TypeError"])
        self.assertTrue(r["app"])

    def test_arguments_refused_before_anything_is_shown(self):
        # None of these may open a dialog: there is nobody to close it, and the process would
        # hang until its timeout.
        r, _ = self.scenario("""
            a = pyforma.App([])
            sel = pyforma.showItemSelection
            res = {
                "processEvents": [pyforma.processEvents(), pyforma.processEvents(None), pyforma.processEvents(0),
                                  a.processEvents(1), a.processEvents(), raised(pyforma.processEvents, "x")[0],
                                  raised(pyforma.processEvents, 0, 1)[0], raised(pyforma.processEvents, flag=0)[0]],
                "noargs": [raised(pyforma.MainWindow, 1)[0], raised(pyforma.beep, 0)[0], raised(a.cursorShape, 0)[0]],
                "empty": raised(sel, "t", "m", [], 0),
                "beyond": raised(sel, "t", "m", ["a", "b"], 2),
                "negative": raised(sel, "t", "m", ["a", "b"], -1),
                "index first": raised(sel, "t", "m", ["a", 1], 5),
                "not string": raised(sel, "t", "m", ["a", 1], 0),
                "float": raised(a.showItemSelection, "t", "m", ["a", "b", 2.5], 1),
                "huge": raised(sel, "t", "m", ["x%d" % i for i in range(100000)] + [None], 0),
                "huge index": raised(sel, "t", "m", ["x"] * 100000, 100000),
                "tuple": raised(sel, "t", "m", ("a", "b"), 0)[0],
                "items keyword": raised(sel, "t", "m", items=["a"], currentIndex=0)[0],
                "open keyword": raised(pyforma.getOpenFileName, dir="", filter="")[0],
                "open dir keyword": raised(pyforma.getOpenFileName, "", filter="")[0],
                "save and filter keyword": raised(a.getSaveFileNameAndFilter, dir="", filter="")[0],
                "directory": [raised(pyforma.getExistingDirectory)[0], raised(pyforma.getExistingDirectory, "", "")[0]],
            }
            titles = []
            for f in (pyforma.showMessage, pyforma.showWarning, pyforma.showError, pyforma.showQuestion):
                titles += [raised(f, 5, "m")[0], raised(f, "t", None)[0], raised(f, "t")[0], raised(f, "t", "m", 1, 2)[0],
                           raised(f, title="t", text="m")[0], raised(f, "t", "m", beep="yes")[0]]
            titles += [raised(pyforma.inputText, b"t", "l")[0], raised(pyforma.inputText, "t", "l", 5)[0],
                       raised(sel, ["t"], "m", ["a"], 0)[0], raised(pyforma.getSaveFileName, "", 5)[0],
                       raised(pyforma.getSaveFileName, "")[0]]
            res["titles"] = titles
            out(**res)
            """)
        self.assertEqual(r["processEvents"], [None] * 5 + ["TypeError"] * 3)
        self.assertEqual(r["noargs"], ["TypeError"] * 3)
        out_of_range = ["IndexError", "Current index is out of range"]
        for name in ("empty", "beyond", "negative", "index first", "huge index"):
            self.assertEqual(r[name], out_of_range, name)
        self.assertEqual(r["not string"], ["TypeError", "Object type int is not string"])
        self.assertEqual(r["float"], ["TypeError", "Object type float is not string"])
        self.assertEqual(r["huge"], ["TypeError", "Object type NoneType is not string"])
        for name in ("tuple", "items keyword", "open keyword", "open dir keyword", "save and filter keyword"):
            self.assertEqual(r[name], "TypeError", name)
        self.assertEqual(r["directory"], ["TypeError", "TypeError"])
        self.assertEqual(r["titles"], ["TypeError"] * len(r["titles"]))

    def test_every_documented_optional_argument_can_be_left_out(self):
        r, _ = self.scenario(WIDGETS + """
            import re
            w = pyforma.MainWindow()
            tree, frame, panel, plot = w.PropertyTreeView(), w.MpxFrame(), w.MpxFramePanel(), w.Plot()
            plot.addLayer()
            plot.addLine(0)
            plot.addScatter(0)
            made = [getattr(w, n)(*a) for n, a in (("Label", ("T",)), ("CheckBox", ("T",)), ("Button", ("T",)),
                    ("SpinBox", ()), ("DoubleSpinBox", ()), ("RadioButton", ("T",)), ("ComboBox", ()),
                    ("ToolButton", ()), ("LineEdit", ()), ("TextEdit", ()), ("Slider", ()), ("ProgressBar", ()),
                    ("ListWidget", ()), ("Widget", ()), ("GroupBox", ()))]
            # Where a doc string shows a default: "name = value", "name=value" in its arguments.
            def optional(doc):
                signature = (doc or "").split("->")[0]
                return "(" in signature and "=" in signature[signature.index("("):]
            documented = set()
            for n in dir(pyforma):
                if not n.startswith("_") and optional(getattr(getattr(pyforma, n), "__doc__", "")):
                    documented.add(("pyforma", n))
            for obj in [app, w, tree, frame, panel, plot] + made:
                for n, member in type(obj).__dict__.items():
                    if not n.startswith("__") and callable(member) and optional(member.__doc__):
                        documented.add((type(obj).__name__, n))
            calls = %r
            res = {"documented": sorted(documented), "results": []}
            for owner, name, call, modal in calls:
                if modal:
                    t.answerModal(modal, 0)
                res["results"].append([call, raised(eval, call), t.answered() if modal else None])
            out(**res)
            """ % LEFT_OUT)
        self.assertEqual(r["documented"], sorted([owner, name] for owner, name, _, _ in LEFT_OUT),
                         "a doc string shows a default that the table does not try, or the reverse")
        for call, error, answered in r["results"]:
            with self.subTest(call):
                self.assertIsNone(error, call)
                if answered is not None:
                    self.assertEqual(len(answered), 1, answered)
                    self.assertTrue(answered[0].endswith(" rejected"), answered)

    def test_events_are_processed_without_the_flag(self):
        # A call of another thread completes only while the GUI thread processes events: a
        # loop of processEvents() alone serves it.
        r, _ = self.scenario("""
            import threading, time
            a = pyforma.App([])
            got = {}
            th = threading.Thread(target=lambda: got.update(shape=[pyforma.setCursor(7), pyforma.cursorShape()]))
            th.start()
            deadline = time.monotonic() + 20
            while th.is_alive() and time.monotonic() < deadline:
                pyforma.processEvents()
                a.processEvents()
                time.sleep(0.001)
            th.join(1)
            out(alive=th.is_alive(), got=got)
            """)
        self.assertFalse(r["alive"])
        self.assertEqual(r["got"], {"shape": [None, 7]})

    def test_window_lookups(self):
        r, _ = self.scenario(WIDGETS + """
            res = {"none": [pyforma.getWidget(12345), pyforma.getWindow(12345), pyforma.getWindow(), app.getWindow()]}
            m = pyforma.MainWindow()
            res["one"] = [pyforma.getWindow() is m, app.getWindow() is m, app.getWindow(m.w()) is m,
                          pyforma.getWidget(m.w()) is m, app.getWidget(m.w()) is m]
            res["app"] = pyforma.getWidget(app.id()) is app if hasattr(app, "id") else True
            form = app.loadFromUiString('<ui version="4.0"><widget class="QWidget" name="Form"/></ui>')
            res["form"] = [type(form).__name__, pyforma.getWindow() is m]
            dead = m.w()
            t.deleteWidget(dead)
            res["dead"] = [pyforma.getWindow(dead), pyforma.getWidget(dead), pyforma.getWindow()]
            out(**res)
            """)
        self.assertEqual(r["none"], [None] * 4)
        self.assertEqual(r["one"], [True] * 5)
        self.assertTrue(r["app"])
        self.assertEqual(r["form"], ["Window", True])
        self.assertEqual(r["dead"], [None, None, None])

    def test_override_cursor_stack(self):
        r, _ = self.scenario("""
            a = pyforma.App([])
            res = {"start": pyforma.cursorShape(), "restore on empty": [pyforma.setCursor(-1), pyforma.cursorShape()]}
            res["pushed"] = [pyforma.setCursor(3), pyforma.cursorShape(), a.setCursor(5), a.cursorShape()]
            res["popped"] = [pyforma.setCursor(-1), pyforma.cursorShape(), a.setCursor(-1), pyforma.cursorShape()]
            res["refused"] = [raised(pyforma.setCursor, 9999), raised(pyforma.setCursor, -2)[0],
                              raised(pyforma.setCursor, 24)[0], raised(pyforma.setCursor, 2 ** 40)[0],
                              raised(pyforma.setCursor, "3")[0], pyforma.cursorShape()]
            res["edges"] = [pyforma.setCursor(0), pyforma.cursorShape(), pyforma.setCursor(21), pyforma.cursorShape()]
            res["beep"] = [pyforma.beep(), a.beep()]
            out(**res)
            """)
        self.assertEqual(r["start"], None)
        self.assertEqual(r["restore on empty"], [None, None])
        self.assertEqual(r["pushed"], [None, 3, None, 5])
        self.assertEqual(r["popped"], [None, 3, None, None])
        self.assertEqual(r["refused"], [["ValueError", "Cursor shape 9999 is out of range (-1 or 0 to 21)"],
                                        "ValueError", "ValueError", "OverflowError", "TypeError", None])
        self.assertEqual(r["edges"], [None, 0, None, 21])
        self.assertEqual(r["beep"], [None, None])

    def test_calls_from_a_python_thread(self):
        r, _ = self.scenario(WIDGETS + """
            res = {}
            def work():
                try:
                    res["thread"] = [pyforma.setCursor(3), pyforma.cursorShape(), pyforma.processEvents(0), pyforma.beep(),
                                     type(pyforma.MainWindow()).__name__, type(pyforma.getWindow()).__name__,
                                     raised(pyforma.loadFromUiString, ""), raised(pyforma.setCursor, 9999)[0],
                                     raised(pyforma.showItemSelection, "t", "m", [1], 0), pyforma.setCursor(-1),
                                     pyforma.cursorShape()]
                except BaseException as e:
                    res["thread"] = repr(e)
            th = threading.Thread(target=work)
            serve_until_ended([th], 30, 10, 1)
            res["alive"] = th.is_alive()
            out(**res)
            """)
        self.assertFalse(r["alive"])
        self.assertEqual(r["thread"], [None, 3, None, None, "Window", "Window",
                                       ["Exception", "UI->load from string"], "ValueError",
                                       ["TypeError", "Object type int is not string"], None, None])

    def test_worker_calling_while_the_interpreter_shuts_down(self):
        # The GUI thread stops serving calls when the script ends; a daemon thread that keeps
        # calling must neither crash the process nor keep it from ending. Where the thread is
        # caught is a matter of timing: each kind runs a few times.
        for kind in ("beep", "cursor", "dialog") * 4:
            with self.subTest(kind):
                call = {"beep": "pyforma.beep()", "cursor": "pyforma.setCursor(3); pyforma.cursorShape()",
                        "dialog": "pyforma.getWindow()"}[kind]
                p = self.run_code(WIDGETS + textwrap.indent(textwrap.dedent("""
                    started = threading.Event()
                    def work():
                        while True:
                            %s
                            started.set()
                    th = threading.Thread(target=work, daemon=True)
                    th.start()
                    deadline = time.monotonic() + 20
                    while not started.is_set() and time.monotonic() < deadline:
                        t.processEvents(5)
                    for i in range(20):
                        t.processEvents(1)
                    print("RESULT ended", started.is_set(), flush=True)
                    """ % call), " " * 12), timeout=60)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn("RESULT ended True", p.stdout)
                self.assertNotIn("Fatal", p.stderr)


if __name__ == "__main__":
    unittest.main()
