"""The detector-frame types of pyforma, MpxFrame and MpxFramePanel, as a /usr/bin/python3
process sees them: a form's frame widgets as script objects, data handed over from any
sequence of numbers, range, colour map, rotation, the fit to the data size, and the clicks,
selections and zoom changes that reach the script's callables. The test module pokes the
widgets (presses over a data pixel, Ctrl-drags, sizes, grabs)."""

import os
import unittest

from test_pyforma import Case, WIDGETS, COMMON_METHODS

FORM = """<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0">
 <widget class="QWidget" name="Form">
  <widget class="QMpxFrame" name="mpx"><property name="geometry"><rect><x>0</x><y>0</y><width>300</width>
   <height>300</height></rect></property></widget>
  <widget class="QMpxFramePanel" name="panel"><property name="geometry"><rect><x>0</x><y>320</y><width>300</width>
   <height>300</height></rect></property></widget>
 </widget>
</ui>"""

# An App, the panel test module `t` and the shown form `w` with its frame `f` and panel `p`;
# calls records what the callables receive.
FRAMES = WIDGETS.replace("pyformatest as t", "pyformatest_panel as t") + """
            w = pyforma.loadFromUiString(%r)
            w.setSize(1400, 1400)
            w.show()
            t.processEvents(30)
            f, p = w.mpx, w.panel
            calls = []
            def record(name):
                return lambda *args: calls.append([name] + list(args))
            def watch(o):
                o.clicked, o.selRectsChanged, o.zoomRectChanged = record("click"), record("sel"), record("zoom")
            def taken():
                got = list(calls)
                calls.clear()
                return got
""" % FORM

FRAME_METHODS = [
    ("showColorBar", "showColorBar(show)"), ("showAxis", "showAxis(show)"), ("showGrid", "showGrid(show)"),
    ("keepAspectRatio", "keepAspectRatio(keep)"), ("setUnderWarning", "setUnderWarning(show)"),
    ("setOverWarning", "setOverWarning(show)"), ("setMirrored", "setMirrored(isMirrored)"),
    ("setRotation", "setRotation(rotation)"), ("setColorMap", "setColorMap(colorMapIndex)"),
    ("setRange", "setRange(min, max)"), ("range", "range()"), ("setDataSize", "setDataSize(width, height)"),
    ("setAutoResize", "setAutoResize(auto_resize: bool = true)"), ("clearData", "clearData(value, width, height)"),
    ("setData", "setData([data], width, height)")]
PANEL_METHODS = [
    ("showColorBar", "showColorBar(show)"), ("showAxis", "showAxis(show)"), ("showGrid", "showGrid(show)"),
    ("showSaveButton", "showSaveButton(show)"), ("showGridButton", "showGridButton(show)"),
    ("showRotateButton", "showRotateButton(show)"), ("showAutoRangeButton", "showAutoRangeButton(show)"),
    ("showColorMapButton", "showColorMapButton(show)"), ("showUnderButton", "showUnderButton(show)"),
    ("showOverButton", "showOverButton(show)"), ("keepAspectRatio", "keepAspectRatio(keep)"),
    ("setUnderWarning", "setUnderWarning(show)"), ("setOverWarning", "setOverWarning(show)"),
    ("setMirrored", "setMirrored(mirrored)"), ("setRotation", "setRotation(rotation)"),
    ("setColorMap", "setColorMap(colorMapIndex)"), ("setRange", "setRange(min, max)"), ("range", "range()"),
    ("setAutoRange", "setAutoRange(isAutoRange)"), ("setDataSize", "setDataSize(width, height)"),
    ("setAutoResize", "setAutoResize(auto_resize: bool = true)"), ("clearData", "clearData(value, width, height)"),
    ("setData", "setData([data], width, height)")]
MEMBERS = [("clicked", "Clicked signal(x,y,button)"),
           ("selRectsChanged", "Selection rects changed signal(list(rects[x,y,width,height]))"),
           ("zoomRectChanged", "Zoom rect changed signal([x,y,width,height])")]

# What both types refuse, with nothing changed: (call, expected error class).
BAD_DATA = """
            class NoFloat:
                def __float__(self):
                    raise RuntimeError("no float")
            def endless():
                yield 1.0
            bad = {
                "five": (lambda o: o.setData([1, 2, 3, 4, 5], 3, 2)),
                "int": (lambda o: o.setData(42)),
                "str_element": (lambda o: o.setData(["a", 1.0], 2, 1)),
                "raising_float": (lambda o: o.setData([NoFloat(), 1.0], 2, 1)),
                "huge_int": (lambda o: o.setData([10 ** 400, 1.0], 2, 1)),
                "generator": (lambda o: o.setData(endless(), 1, 1)),
                "dict": (lambda o: o.setData({0: 1.0}, 1, 1)),
                "negative": (lambda o: o.setData([], -1, 0)),
                "negative_pair": (lambda o: o.setData([1.0], -1, -1)),
                "too_many": (lambda o: o.setData([], 65536, 65536)),
                "side_2_31": (lambda o: o.setData([], 2 ** 31, 1)),
                "clear_negative": (lambda o: o.clearData(1.0, 2, -2)),
                "clear_too_many": (lambda o: o.clearData(1.0, 65536, 32768)),
                "size_negative": (lambda o: o.setDataSize(-4, 4)),
                "size_too_many": (lambda o: o.setDataSize(46341, 46341)),
                "size_2_31": (lambda o: o.setDataSize(2 ** 31, 1)),
                "float_switch": (lambda o: o.showColorBar(1.5)),
                "no_switch": (lambda o: o.showGrid()),
            }
            def refused(o):
                return {name: (raised(call, o) or [None, None]) for name, call in bad.items()}
"""


def expected_refusals():
    length = ["ValueError", "Failed data length"]
    return {
        "five": length, "int": length, "generator": length, "dict": length,
        "str_element": ["TypeError", "must be real number, not str"],
        "raising_float": ["RuntimeError", "no float"],
        "huge_int": ["OverflowError", "int too large to convert to float"],
        "negative": ["ValueError", "Invalid data size -1 x 0: a side is negative"],
        "negative_pair": ["ValueError", "Invalid data size -1 x -1: a side is negative"],
        "too_many": ["ValueError", "Invalid data size 65536 x 65536: more than 2147483647 pixels"],
        "side_2_31": ["OverflowError", "signed integer is greater than maximum"],
        "clear_negative": ["ValueError", "Invalid data size 2 x -2: a side is negative"],
        "clear_too_many": ["ValueError", "Invalid data size 65536 x 32768: more than 2147483647 pixels"],
        "size_negative": ["ValueError", "Invalid data size -4 x 4: a side is negative"],
        "size_too_many": ["ValueError", "Invalid data size 46341 x 46341: more than 2147483647 pixels"],
        "size_2_31": ["OverflowError", "signed integer is greater than maximum"],
        "float_switch": ["TypeError", "'float' object cannot be interpreted as an integer"],
        "no_switch": ["TypeError", "function takes exactly 1 argument (0 given)"],
    }


class FrameTests(Case):
    def test_types_docs_and_tables(self):
        r, _ = self.scenario(FRAMES + """
            res = {}
            for name, o in (("frame", f), ("panel", p)):
                own = [m for m in type(o).__dict__ if not m.startswith("__") and callable(getattr(type(o), m))
                       and not hasattr(getattr(type(o), m), "__set__")]
                res[name] = [type(o).__name__, type(o).__doc__, [[m, getattr(type(o), m).__doc__] for m in own],
                             [[m, getattr(type(o), m).__doc__] for m, _ in %r],
                             [getattr(o, m) for m, _ in %r]]
            res["again"] = [pyforma.getWidget(f.w()) is f, pyforma.getWidget(p.w()) is p,
                            pyforma.loadFromUiString(%r).mpx is not f]
            res["module"] = [hasattr(pyforma, "MpxFrame"), hasattr(pyforma, "MpxFramePanel")]
            made = [w.MpxFrame(), w.MpxFramePanel()]
            res["made"] = [type(m).__name__ for m in made] + [made[0].range(), made[1].range()]
            res["factory_docs"] = [type(w).MpxFrame.__doc__, type(w).MpxFramePanel.__doc__]
            out(**res)
            """ % (MEMBERS, MEMBERS, FORM))
        common = [list(row) for row in COMMON_METHODS]
        self.assertEqual(r["frame"][:3], ["MpxFrame", "MpxFrame object", [list(m) for m in FRAME_METHODS] + common])
        self.assertEqual(r["panel"][:3], ["MpxFramePanel", "MpxFramePanel object",
                                          [list(m) for m in PANEL_METHODS] + common])
        for name in ("frame", "panel"):
            self.assertEqual(r[name][3], [list(m) for m in MEMBERS])
            self.assertEqual(r[name][4], [None, None, None])
        self.assertEqual(r["again"], [True, True, True])
        self.assertEqual(r["module"], [False, False])
        self.assertEqual(r["made"], ["MpxFrame", "MpxFramePanel", [0.0, 1.0], [0.0, 1.0]])
        self.assertEqual(r["factory_docs"], ["MpxFrame()", "MpxFramePanel()"])

    def test_range_and_data(self):
        r, _ = self.scenario(FRAMES + BAD_DATA + """
            res = {"new": [f.range(), f.range(1, 2)]}
            f.setRange(5, 2)
            res["set"] = [f.range(), f.range(1, 2)]
            f.setRange(0, 123456)
            res["big"] = f.range()
            res["empty_new"] = raised(f.setData, [])
            res["one_new"] = raised(f.setData, [1.0])
            f.setData([1, 2, 3, 4, 5, 6], 3, 2)
            res["shown"] = t.childSize(f.w(), "QMpxImage") is not None
            res["defaults"] = [raised(f.setData, [6, 5, 4, 3, 2, 1]), raised(f.setData, (1, 2, 3, 4, 5, 6)),
                               raised(f.setData, range(6)), raised(f.setData, {1, 2, 3, 4, 5, 6}),
                               raised(f.setData, [True, False, 1, 2.5, 3, 4]),
                               raised(f.setData, [float("nan"), float("inf"), -float("inf"), 0, 1, 2])]
            f.setDataSize(4, 4)
            res["after_size"] = [raised(f.setData, range(6)), raised(f.setData, range(16))]
            res["clear"] = [raised(f.clearData), raised(f.clearData, 2.5), raised(f.clearData, 7.5, 2, 2),
                            raised(f.setData, [1, 2, 3, 4]), raised(f.setData, range(16))]
            res["zero"] = [raised(f.clearData, 0.0, 0, 0), raised(f.setData, []), raised(f.setData, [0.0])]
            f.setData([1, 2, 3, 4], 2, 2)
            res["after_refusals"] = refused(f)
            res["size_kept"] = [raised(f.setData, [1, 2, 3, 4]), raised(f.setData, range(6), 3, 2)]
            f.setRotation(45)
            f.setData(range(6))
            t.processEvents(20)
            for angle in (90, 180, 270, 0, -90, 720):
                f.setRotation(angle)
            f.setColorMap(-1)
            f.setColorMap(42)
            res["alive"] = [f.range(), raised(f.setData, range(6))]
            out(**res)
            """)
        self.assertEqual(r["new"], [[0.0, 1.0], [0.0, 1.0]])
        self.assertEqual(r["set"], [[5.0, 2.0], [5.0, 2.0]])
        self.assertEqual(r["big"], [0.0, 123456.0])
        self.assertIsNone(r["empty_new"])
        self.assertEqual(r["one_new"], ["ValueError", "Failed data length"])
        self.assertEqual(r["defaults"], [None] * 6)
        self.assertEqual(r["after_size"], [["ValueError", "Failed data length"], None])
        self.assertEqual(r["clear"], [None, None, None, None, ["ValueError", "Failed data length"]])
        self.assertEqual(r["zero"], [None, None, ["ValueError", "Failed data length"]])
        self.assertEqual(r["after_refusals"], expected_refusals())
        self.assertEqual(r["size_kept"], [None, None])
        self.assertEqual(r["alive"], [[0.0, 123456.0], None])

    def test_fit_and_auto_resize(self):
        r, _ = self.scenario(FRAMES + """
            res = {}
            f.setSize(600, 400)
            f.setDataSize(0, 0)
            f.setDataSize(0, 5)
            f.setDataSize(5, 0)
            res["zero_side"] = f.size()
            f.setDataSize(256, 256)
            res["600x400"] = f.size()
            f.setSize(100, 100)
            f.setDataSize(128, 128)
            f.setDataSize(256, 256)
            res["100x100"] = f.size()
            f.setSize(600, 400)
            res["off"] = f.size()
            f.setSize(650, 420)
            f.setAutoResize()
            f.setAutoResize(True)
            res["on_no_fit"] = f.size()
            f.setSize(600, 400)
            t.processEvents(20)
            res["on"] = f.size()
            f.setSize(1000, 300)
            res["on2"] = f.size()
            f.setAutoResize(False)
            f.setAutoResize(False)
            f.setSize(600, 400)
            res["off_again"] = f.size()
            # The data methods fit the frame only when the size changes.
            f.setData([1.0] * 6, 3, 2)
            res["step"] = f.size()
            f.setSize(700, 300)
            f.setData([1.0] * 6)
            res["same_size"] = f.size()
            f.clearData(1.0, 2, 2)
            res["clear_step"] = f.size()
            out(**res)
            """)
        self.assertEqual(r["zero_side"], [600, 400])
        self.assertEqual(r["600x400"], [400, 400])
        self.assertEqual(r["100x100"], [256, 256])
        self.assertEqual(r["off"], [600, 400])
        self.assertEqual(r["on_no_fit"], [650, 420])
        self.assertEqual(r["on"], [400, 400])
        self.assertEqual(r["on2"], [300, 300])
        self.assertEqual(r["off_again"], [600, 400])
        self.assertEqual(r["step"], [600, 400])
        self.assertEqual(r["same_size"], [700, 300])
        self.assertEqual(r["clear_step"], [300, 300])

    def test_display_switches(self):
        r, _ = self.scenario(FRAMES + """
            res = {}
            for name, o in (("frame", f), ("panel", p)):
                seen = lambda: [t.childVisible(o.w(), "QMpxColorBar"), t.childVisible(o.w(), "QMpxAxis")]
                got = [seen()]
                o.showColorBar(False)
                got.append(seen())
                o.showColorBar(2)
                o.showAxis(0)
                got.append(seen())
                o.showAxis(True)
                got.append(seen())
                o.setData([1.0, 2.0, 3.0, 4.0], 2, 2)
                o.setRange(1, 3)
                for call in (o.showGrid, o.setUnderWarning, o.setOverWarning, o.keepAspectRatio, o.setMirrored):
                    call(1)
                    call(0)
                got.append(o.range())
                res[name] = got
            out(**res)
            """)
        self.assertEqual(r["frame"], [[True, True], [False, True], [True, False], [True, True], [1.0, 3.0]])
        # A new panel shows no axes.
        self.assertEqual(r["panel"], [[True, False], [False, False], [True, False], [True, True], [1.0, 3.0]])

    def test_clicks_selections_and_zoom_reach_the_callables(self):
        r, _ = self.scenario(FRAMES + """
            res = {}
            for name, o in (("frame", f), ("panel", p)):
                o.setData([float(i // 32) for i in range(32 * 32)], 32, 32)
                t.processEvents(20)
                res[name + "_unset"] = [t.pressData(o.w(), 12, 7, 1), o.clicked, taken()]
                watch(o)
                got = [t.pressData(o.w(), 12, 7, 1), taken()]
                got += [t.pressData(o.w(), 3, 30, 2), taken()]
                got += [t.selectData(o.w(), 2, 2, 9, 9), [c[0] for c in taken()]]
                sel = o.selRectsChanged
                o.setRotation(90)
                got += [taken()]
                o.setMirrored(False)
                got += [taken()]
                res[name] = got
                # A member that raises or cannot be called is printed and the frame carries on.
                o.clicked = lambda *a: 1 / 0
                o.zoomRectChanged = 42
                res[name + "_bad"] = [t.pressData(o.w(), 1, 1, 1), raised(o.setRotation, 0)]
                del o.clicked, o.selRectsChanged, o.zoomRectChanged
                res[name + "_deleted"] = [t.pressData(o.w(), 1, 1, 1), o.clicked, o.setRotation(180), taken()]
            out(**res)
            """)
        for name in ("frame", "panel"):
            self.assertEqual(r[name + "_unset"], [True, None, []], name)
            got = r[name]
            self.assertEqual(got[:4], [True, [["click", 12, 7, 1]], True, [["click", 3, 30, 2]]], name)
            self.assertEqual(got[4:6], [True, ["click", "sel"]], name)
            # The rotation clears the selection and reports the whole view.
            self.assertEqual(got[6], [["sel", []], ["zoom", [0, 0, 32, 32]]], name)
            self.assertEqual(got[7], [["zoom", [0, 0, 32, 32]]], name)
            self.assertEqual(r[name + "_bad"], [True, None], name)
            self.assertEqual(r[name + "_deleted"], [True, None, None, []], name)

    def test_selection_lists_and_wrappers_freed_while_signals_arrive(self):
        r, p = self.scenario(FRAMES + """
            res = {}
            f.setData([float(i) for i in range(64 * 64)], 64, 64)
            t.processEvents(20)
            watch(f)
            t.selectData(f.w(), 4, 4, 20, 20)
            t.selectData(f.w(), 30, 30, 40, 44)
            rects = [c for c in taken() if c[0] == "sel"]
            res["two"] = [len(rects[-1][1])] + [len(r) for r in rects[-1][1]]
            res["order"] = rects[-1][1][0][0] < rects[-1][1][1][0]
            # Wrappers dropped on a Python thread while the frame reports: nothing is called
            # and nothing freed is touched.
            ids = [f.w(), p.w()]
            p.setData([1.0] * 16, 4, 4)
            watch(p)
            w2 = None
            stop = threading.Event()
            def churn():
                while not stop.is_set():
                    for wid in ids:
                        o = pyforma.getWidget(wid)
                        if o is not None:
                            o.zoomRectChanged = lambda *a: None
                        del o
            del f, p
            th = threading.Thread(target=churn)
            th.start()
            for i in range(60):
                for wid in ids:
                    t.pressData(wid, 1, 1, 1)
                o = pyforma.getWidget(ids[i % 2])
                o.setRotation(90 * (i % 4))
                del o
                gc.collect()
            stop.set()
            th.join(10)
            res["joined"] = not th.is_alive()
            out(**res)
            """)
        self.assertEqual(r["two"], [2, 4, 4])
        self.assertTrue(r["order"])
        self.assertTrue(r["joined"])


class ThreadTests(Case):
    def test_calls_from_the_worker_thread_and_callbacks_on_the_gui_thread(self):
        r, _ = self.scenario(FRAMES + """
            res = {}
            gui = threading.current_thread()
            where = []
            def work(a):
                try:
                    # Wrapped on this thread: the bridges still belong to the GUI thread, so the
                    # frames' signals reach them there.
                    w2 = pyforma.getWindow(w.w())
                    fw, pw = pyforma.getWidget(f.w()), pyforma.getWidget(p.w())
                    res["same"] = [fw is f, pw is p]
                    for o in (fw, pw):
                        o.zoomRectChanged = lambda rect: where.append([threading.current_thread() is gui, rect])
                        o.setData([float(i) for i in range(16 * 16)], 16, 16)
                        o.setDataSize(16, 16)
                        o.setAutoResize(1)
                        o.setRotation(90)
                        o.clearData(3.0, 8, 8)
                        res.setdefault("ranges", []).append(o.range())
                        res.setdefault("refused", []).append(raised(o.setData, [1.0], 2, 2))
                    pw.setAutoRange(1)
                    pw.setData([float(i) for i in range(64)])
                    res["auto"] = pw.range()
                finally:
                    a.exit(0)
            res["rc"] = app.exec(work)
            res["where"] = [x[0] for x in where]
            res["rects"] = [x[1] for x in where][-1]
            out(**res)
            """)
        self.assertEqual(r["rc"], 0)
        self.assertEqual(r["same"], [True, True])
        self.assertEqual(r["ranges"], [[0.0, 1.0], [0.0, 1.0]])
        self.assertEqual(r["refused"], [["ValueError", "Failed data length"]] * 2)
        self.assertEqual(r["auto"], [0.0, 63.0])
        self.assertTrue(r["where"] and all(r["where"]), r["where"])
        self.assertEqual(r["rects"], [0, 0, 8, 8])


class PanelTests(Case):
    def test_fit_of_the_whole_panel(self):
        r, _ = self.scenario(FRAMES + """
            res = {}
            bar = p.size()[1] - t.childSize(p.w(), "QMpxFrame")[1]
            res["bar"] = bar > 0
            p.setSize(600, 400 + bar)
            p.setDataSize(0, 0)
            res["zero"] = [p.size(), t.childSize(p.w(), "QMpxFrame")]
            p.setDataSize(256, 256)
            res["256"] = [p.size()[0], p.size()[1] - bar]
            p.setSize(300, 300 + bar)
            p.setDataSize(1024, 512)
            res["1024"] = [p.size()[0], p.size()[1] - bar]
            p.setAutoResize()
            p.setSize(600, 400 + bar)
            t.processEvents(20)
            res["auto"] = [p.size()[0], p.size()[1] - bar]
            p.setDataSize(256, 256)
            p.setSize(600, 400 + bar)
            t.processEvents(20)
            res["auto256"] = [p.size()[0], p.size()[1] - bar]
            p.setAutoResize(False)
            p.setSize(600, 400 + bar)
            res["off"] = [p.size()[0], p.size()[1] - bar]
            p.setData([1.0] * 16, 4, 4)
            res["data_step"] = [p.size()[0], p.size()[1] - bar]
            out(**res)
            """)
        self.assertTrue(r["bar"])
        self.assertEqual(r["zero"][0][1] - r["zero"][1][1], r["zero"][0][1] - 400)
        self.assertEqual(r["zero"][1], [600, 400])
        self.assertEqual(r["256"], [400, 400])
        self.assertEqual(r["1024"], [1024, 512])
        self.assertEqual(r["auto"], [1024, 512])
        self.assertEqual(r["auto256"], [400, 400])
        self.assertEqual(r["off"], [600, 400])
        self.assertEqual(r["data_step"], [400, 400])

    def test_auto_range_range_and_colour_maps(self):
        r, _ = self.scenario(FRAMES + BAD_DATA + """
            import tempfile
            res = {"new": [p.range(), p.range(1, 2)]}
            res["empty"] = raised(p.setData, [])
            p.setAutoRange(True)
            p.setData([1, 2, 3, 4, 5, 6], 3, 2)
            res["first"] = p.range()
            p.setRange(0, 100)
            res["held"] = p.range()
            p.setData([2, 3, 4, 5, 6, 7])
            res["next"] = p.range()
            p.setAutoRange(0)
            p.setRange(5, 2)
            p.setData([1, 2, 3, 4, 5, 6])
            res["none"] = p.range()
            p.setAutoRange(1)
            p.clearData(2.5)
            res["clear"] = p.range()
            p.setData([0, 0, 4, 8, 9, 10])
            p.setAutoRange(2)
            res["nonzero"] = p.range()
            res["bad_modes"] = [raised(p.setAutoRange, 9), raised(p.setAutoRange, -2), raised(p.setAutoRange, 2 ** 31)[0]]
            p.setAutoRange(-1)
            res["kept_mode"] = p.range()
            p.setData([float("nan"), float("inf"), 1, 2, 3, 4])
            res["inf"] = p.range()
            for mode in range(9):
                p.setAutoRange(mode)
            t.processEvents(20)
            res["refused"] = refused(p)
            d = tempfile.mkdtemp()
            p.setData([float(i) for i in range(64 * 64)], 64, 64)
            p.setAutoRange(1)
            def grab(name):
                path = os.path.join(d, name + ".png")
                t.grab(p.w(), path)
                with open(path, "rb") as fh:
                    return fh.read()
            p.setColorMap(5)
            hsl = grab("5")
            p.setColorMap(8)
            eight = grab("8")
            p.setColorMap(42)
            forty_two = grab("42")
            p.setColorMap(1)
            jet = grab("1")
            res["maps"] = [eight == hsl, forty_two == hsl, jet != hsl]
            out(**res)
            """)
        self.assertEqual(r["new"], [[0.0, 1.0], [0.0, 1.0]])
        self.assertIsNone(r["empty"])
        self.assertEqual(r["first"], [1.0, 6.0])
        self.assertEqual(r["held"], [0.0, 100.0])
        self.assertEqual(r["next"], [2.0, 7.0])
        self.assertEqual(r["none"], [5.0, 2.0])
        self.assertEqual(r["clear"], [2.5, 2.5])
        self.assertEqual(r["nonzero"][1], 10.0)
        self.assertAlmostEqual(r["nonzero"][0], 4 - 6 / 256)
        self.assertEqual(r["bad_modes"], [["ValueError", "setAutoRange: mode 9 is not one of -1 to 8"],
                                          ["ValueError", "setAutoRange: mode -2 is not one of -1 to 8"],
                                          "OverflowError"])
        self.assertAlmostEqual(r["kept_mode"][0], 4 - 6 / 256)
        self.assertEqual(r["inf"], [0.0, float("inf")])
        self.assertEqual(r["refused"], expected_refusals())
        self.assertEqual(r["maps"], [True, True, True])

    def test_toolbar_buttons_and_switches(self):
        r, _ = self.scenario(FRAMES + """
            p.setSize(900, 300)
            res = {"new": t.toolbarState(p.w())}
            p.showSaveButton(False)
            res["no_save"] = t.toolbarState(p.w())
            p.showSaveButton(True)
            res["save_back"] = t.toolbarState(p.w()) == res["new"]
            for name in ("showGridButton", "showRotateButton", "showAutoRangeButton", "showColorMapButton",
                         "showUnderButton", "showOverButton"):
                getattr(p, name)(0)
            res["all_hidden"] = t.toolbarState(p.w())
            for name in ("showGridButton", "showRotateButton", "showAutoRangeButton", "showColorMapButton",
                         "showUnderButton", "showOverButton"):
                getattr(p, name)(2)
            res["all_back"] = t.toolbarState(p.w()) == res["new"]
            p.setData([1.0] * 4, 2, 2)
            p.showColorBar(False)
            p.showColorBar(True)
            p.showAxis(True)
            p.showGrid(True)
            p.keepAspectRatio(True)
            p.setUnderWarning(True)
            p.setOverWarning(1)
            res["range_kept"] = p.range()
            res["bad"] = [raised(p.showSaveButton)[0], raised(p.showSaveButton, 0.5)[0], raised(p.setRotation, "x")[0]]
            out(**res)
            """)
        names = ["Save...", "Show Grid", "Rotate clockwise", "menu", "Under warning", "Over warning", "menu"]
        self.assertEqual(r["new"], [[n, True] for n in names])
        self.assertEqual(r["no_save"], [["Save...", False]] + [[n, True] for n in names[1:]])
        self.assertTrue(r["save_back"])
        self.assertEqual(r["all_hidden"], [["Save...", True]] + [[n, False] for n in names[1:]])
        self.assertTrue(r["all_back"])
        self.assertEqual(r["range_kept"], [0.0, 1.0])
        self.assertEqual(r["bad"], ["TypeError", "TypeError", "TypeError"])


class ScreenshotTests(Case):
    @unittest.skipUnless(os.environ.get("ZV_SCREENSHOT_DIR"), "screenshots only on request")
    def test_frame_and_panel_screenshots(self):
        directory = os.environ["ZV_SCREENSHOT_DIR"]
        r, _ = self.scenario(FRAMES + """
            # Counts rise with the row; a bright square near data (0, 0).
            data = [float(y) for y in range(256) for x in range(256)]
            for y in range(8, 40):
                for x in range(8, 40):
                    data[y * 256 + x] = 600.0
            saved = []
            for o, name in ((f, "mpxframe.png"), (p, "mpxframepanel.png")):
                o.setSize(420, 470)
                o.setColorMap(1)
                o.showAxis(True)
                o.showColorBar(True)
                o.setData(data, 256, 256)
                o.setRange(0, 300)
                saved.append(t.grab(o.w(), os.path.join(%r, name)))
            out(saved=saved)
            """ % directory, offscreen="x11" if os.environ.get("DISPLAY") else True)
        self.assertEqual(r["saved"], [True, True])


if __name__ == "__main__":
    unittest.main()
