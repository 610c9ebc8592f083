"""The plot of a form as a script sees it: a QWPlot comes as a WPlot object whose methods add,
fill, count, switch and clear layers, lines, bar lines, scatters and highlights, and set
titles, ranges, legends, whole line data and highlight rectangles. Every
scenario runs in a /usr/bin/python3 process of its own."""

import unittest

from test_pyforma import COMMON_METHODS, WIDGETS, Case

PLOT_FORM = """<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0">
 <widget class="QWidget" name="Form">
  <layout class="QVBoxLayout" name="box">
   <item><widget class="QWPlot" name="plot"/></item>
   <item><widget class="QWPlot" name="plot2"/></item>
  </layout>
 </widget>
</ui>"""

# An App, the test module, the form's window `w` and its plot `p`.
PLOT = WIDGETS + """
            w = pyforma.loadFromUiString(%r)
            w.show()
            t.processEvents(20)
            p = w.plot
""" % PLOT_FORM

ROWS = [
    ("showLabelX", "showLabelX(show: bool = True)"), ("showLabelY", "showLabelY(show: bool = True)"),
    ("showAxisX", "showAxisX(show: bool = True)"), ("showAxisY", "showAxisY(show: bool = True)"),
    ("showTitle", "showTitle(show: bool = True)"), ("showColorBar", "showColorBar(show: bool = True)"),
    ("showLayer", "showLayer(layerIdx: int, show: bool = True)"),
    ("showLine", "showLine(layerIdx,lineIdx,show: bool = True)"),
    ("showScatter", "showScatter(layerIdx,scatterIdx,show: bool = True)"),
    ("showRightLegend", "showRightLegend(show: bool = True)"),
    ("showBottomLegend", "showBottomLegend(show: bool = True)"), ("update", "update()"), ("clear", "clear()"),
    ("clearLayer", "clearLayer(layerIdx)"), ("clearLine", "clearLine(layerIdx,lineIdx)"),
    ("clearScatter", "clearScatter(layerIdx,scatterIdx)"), ("addLayer", "addLayer()"),
    ("addLine", "addLine(layerIdx)"), ("addBarLine", "addBarLine(layerIdx)"), ("addScatter", "addScatter(layerIdx)"),
    ("addHighlight", "addHighlight(layerIdx)"), ("addPoint", "addPoint(layerIdx,lineIdx,x,y)"),
    ("addScatterPoint", "addScatterPoint(layerIdx,scatterIdx,x,y,z,repaint)"),
    ("replacePoint", "replacePoint(layerIdx,lineIdx,x,y)"), ("layerCount", "layerCount()"),
    ("lineCount", "lineCount(layerIdx)"), ("scatterCount", "scatterCount(layerIdx)"),
    ("highlightCount", "highlightCount(layerIdx)"), ("pointCount", "pointCount(layerIdx,lineIdx)"),
    ("setLineWidth", "setLineWidth(layerIdx,lineIdx,width)"),
    ("setLineColor", "setLineColor(layerIdx,lineIdx,r,g,b)"),
    ("setScatterColorMap", "setScatterColorMap(layerIdx,scatterIdx,colorMapIdx)"),
    ("setScatterPointSize", "setScatterPointSize(layerIdx,scatterIdx,width,height)"),
    ("setTitle", "setTitle(title)"), ("setLabelX", "setLabelX(text)"), ("setLabelY", "setLabelY(text)"),
    ("setAutoRangeX", "setAutoRangeX(lowerOn,upperOn)"), ("setAutoRangeY", "setAutoRangeY(lowerOn,upperOn)"),
    ("setRangeX", "setRangeX(lower,upper)"), ("setRangeY", "setRangeY(lower,upper)"),
    ("setRangeZ", "setRangeZ(lower,upper)"), ("setRightLegend", "setRightLegend(layerIdx,[items])"),
    ("setBottomLegend", "setBottomLegend(layerIdx,[items]"),
    ("setLineData", "setLineData(layerIdx,lineIdx,[xs],[ys])"),
    ("setHighlightMode", "setHighlightMode(layerIdx,highlightIdx,enabled)"),
    ("setHighlightRect", "setHighlightRect(layerIdx,highlightIdx,x1,x2,y1,y2)"),
    ("setHighlightColor", "setHighlightColor(layerIdx,highlightIdx,r,g,b,alpha)"),
    ("highlightRect", "highlightRect(layerIdx, highlightIndex)"),
]


class PlotTests(Case):
    def test_type_rows_and_a_new_plot(self):
        r, _ = self.scenario(PLOT + """
            own = [[m, getattr(type(p), m).__doc__] for m in type(p).__dict__ if not m.startswith("__")]
            out(name=type(p).__name__, doc=type(p).__doc__, own=own,
                counts=[p.layerCount(), p.lineCount(0), p.scatterCount(0), p.highlightCount(0)],
                same=[w.plot is p, pyforma.getWidget(p.w()) is p],
                errors=[raised(p.layerCount, 5), raised(p.showLabelX, show=True), raised(p.showLabelX, "x"),
                        raised(p.lineCount, "0")])
            """)
        self.assertEqual(r["name"], "WPlot")
        self.assertEqual(r["doc"], "WPlot object")
        self.assertEqual([tuple(row) for row in r["own"]], ROWS + COMMON_METHODS)
        self.assertEqual(r["counts"], [1, 0, 0, 0])
        self.assertEqual(r["same"], [True, True])
        self.assertEqual([e[0] for e in r["errors"]], ["TypeError"] * 4)

    def test_two_plots_of_a_form_each_with_one_object(self):
        r, _ = self.scenario(PLOT + """
            q = w.plot2
            methods = [m for m in dir(p) if not m.startswith("__")]
            pid = p.w()
            res = dict(types=[type(p).__name__, type(q).__name__], doc=type(p).__doc__,
                       docs=[type(p).showLabelX.__doc__, type(p).setBottomLegend.__doc__],
                       methods=sorted(methods), distinct=[p is not q, p.w() != q.w(), q.lineCount(0)],
                       same=[w.plot is p, pyforma.getWidget(pid) is p, w.plot2 is q],
                       keywords=[raised(p.setTitle, title="x"), raised(p.setRangeX, lower=1, upper=2),
                                 raised(p.setLineData, 0, 0, xs=[1], ys=[1]), raised(p.highlightRect, 0, layerIdx=0),
                                 raised(p.layerCount, 1), raised(p.setHighlightMode, 0, 0, enabled=0)])
            # A plot of the window factory, whose object the script alone holds: dropped, it
            # leaves the widget with what it shows, and the next request makes a new object.
            a = w.Plot()
            a.addLine(0); a.setLineData(0, 0, [1, 2, 3], [3, 4, 5])
            aid = a.w()
            del a
            gc.collect()
            res["released"] = pyforma.getWidget(aid) is None
            b = t.plot(aid)
            # (made by the test module's own copy of the type)
            res["again"] = [b.w() == aid, b.lineCount(0), b.pointCount(0, 0), type(b).__name__, t.plot(aid) is b]
            out(**res)
            """)
        self.assertEqual(r["types"], ["WPlot", "WPlot"])
        self.assertEqual(r["doc"], "WPlot object")
        self.assertEqual(r["docs"], ["showLabelX(show: bool = True)", "setBottomLegend(layerIdx,[items]"])
        self.assertEqual(len(ROWS), 48)
        self.assertEqual(r["methods"], sorted(name for name, _ in ROWS + COMMON_METHODS))
        self.assertEqual(len(r["methods"]), 66)
        self.assertEqual(r["distinct"], [True, True, 0])
        self.assertEqual(r["same"], [True, True, True])
        for error in r["keywords"]:
            self.assertEqual(error[0], "TypeError", error)
        self.assertTrue(r["released"])
        self.assertEqual(r["again"], [True, 1, 3, "WPlot", True])

    def test_bad_input_of_the_new_rows_changes_nothing(self):
        r, _ = self.scenario(PLOT + """
            p.addLine(0); p.addScatter(0); p.addHighlight(0)
            p.setLineData(0, 0, [1, 2], [3, 4])
            p.setHighlightRect(0, 0, 1, 2, 3, 4)
            p.setRightLegend(0, ["kept"])
            p.setHighlightMode(0, 0, 1)
            class Lying:
                def __len__(self): return 3
                def __iter__(self): return iter([1.0])
            cases = {
                "setTitle(5)": raised(p.setTitle, 5), "setAutoRangeY(1)": raised(p.setAutoRangeY, 1),
                "legend tuple": raised(p.setRightLegend, 0, ("a",)),
                "legend int": raised(p.setRightLegend, 0, ["a", 1]),
                "legend layer": raised(p.setBottomLegend, 5, []),
                "data 5": raised(p.setLineData, 0, 0, 5, [1]),
                "data str": raised(p.setLineData, 0, 0, [1, "2"], [1, 2]),
                "data lengths": raised(p.setLineData, 0, 0, [1, 2], [1]),
                "data lying": raised(p.setLineData, 0, 0, Lying(), [1.0]),
                "data line": raised(p.setLineData, 0, 1, [], []),
                "map scatter": raised(p.setScatterColorMap, 0, 1, 0),
                "size layer": raised(p.setScatterPointSize, 1, 0, 1.0, 1.0),
                "rect highlight": raised(p.setHighlightRect, 0, 1, 0, 0, 0, 0),
                "colour highlight": raised(p.setHighlightColor, 0, 1, 0, 0, 0, 0),
                "mode highlight": raised(p.setHighlightMode, 0, 5, 1),
                "read highlight": raised(p.highlightRect, 0, -1),
                "range str": raised(p.setRangeZ, "0", 1),
            }
            after = [p.pointCount(0, 0), p.highlightRect(0, 0)]
            out(cases=cases, after=after, off=[raised(p.setHighlightMode, 0, 5, 0), raised(p.setHighlightMode, 7, -1, 0)])
            """)
        c = r["cases"]
        for name in ("setTitle(5)", "setAutoRangeY(1)", "legend tuple", "data str", "range str"):
            self.assertEqual(c[name][0], "TypeError", name)
        self.assertEqual(c["legend int"], ["TypeError", "Object type int is not string"])
        self.assertEqual(c["legend layer"], ["IndexError", "Layer index out of range"])
        self.assertEqual(c["data 5"], ["TypeError", "expected a list"])
        self.assertEqual(c["data lengths"], ["Exception", "len(xs) != len(sy)"])
        self.assertEqual(c["data lying"], ["ValueError", "len(xs) is 3 but 1 items were read from it"])
        self.assertEqual(c["data line"], ["IndexError", "Line index out of range"])
        self.assertEqual(c["map scatter"], ["IndexError", "Scatter index out of range"])
        self.assertEqual(c["size layer"], ["IndexError", "Layer index out of range"])
        for name in ("rect highlight", "colour highlight", "mode highlight", "read highlight"):
            self.assertEqual(c[name], ["IndexError", "Highlight index out of range"], name)
        self.assertEqual(r["after"], [2, [1.0, 2.0, 3.0, 4.0]])
        self.assertEqual(r["off"], [None, None])

    def test_window_factory_makes_a_new_plot_each_time(self):
        r, _ = self.scenario(PLOT + """
            a, b = w.Plot(), w.Plot()
            a.addLine(0)
            out(doc=type(w).Plot.__doc__, types=[type(a).__name__, type(b).__name__],
                distinct=[a is not b, a.w() != b.w(), a.w() != p.w()],
                counts=[a.layerCount(), a.lineCount(0), b.lineCount(0), p.lineCount(0)],
                found=pyforma.getWidget(a.w()) is a,
                module=hasattr(pyforma, "WPlot"))
            """)
        self.assertEqual(r, {"doc": "Plot()", "types": ["WPlot", "WPlot"], "distinct": [True, True, True],
                             "counts": [1, 1, 0, 0], "found": True, "module": False})

    def test_elements_points_and_counts(self):
        r, _ = self.scenario(PLOT + """
            p.addLine(0); p.addBarLine(0); p.addLine(0)
            res = {"lines": p.lineCount(0)}
            p.addPoint(0, 0, 1.0, 2.0)
            p.replacePoint(0, 0, 1.0, 5.0)
            res["replaced"] = p.pointCount(0, 0)
            p.replacePoint(0, 0, 3.0, 1.0)
            res["appended"] = p.pointCount(0, 0)
            p.addPoint(0, 1, 1, 2)
            res["int_coordinates"] = p.pointCount(0, 1)
            res["string_x"] = [raised(p.addPoint, 0, 1, "1", 2.0)[0], p.pointCount(0, 1)]
            p.clearLine(0, 0)
            res["cleared_line"] = [p.pointCount(0, 0), p.lineCount(0)]
            p.addScatter(0); p.addHighlight(0); p.addHighlight(0)
            p.addScatterPoint(0, 0, 1.0, 2.0, 3.0, 0)
            p.addScatterPoint(0, 0, 2.0, 3.0, 4.0, 1)
            p.clearScatter(0, 0)
            res["elements"] = [p.scatterCount(0), p.highlightCount(0)]
            p.addLayer()
            res["layers"] = [p.layerCount(), p.lineCount(1)]
            p.clearLayer(0)
            res["cleared_layer"] = [p.lineCount(0), p.scatterCount(0), p.highlightCount(0),
                                    raised(p.pointCount, 0, 0), raised(p.showScatter, 0, 0)]
            p.clear()
            res["cleared"] = [p.layerCount(), raised(p.addLine, 0), raised(p.showLayer, 0), raised(p.lineCount, 0)]
            p.addLayer(5)
            p.addLine(0)
            res["again"] = [p.layerCount(), p.lineCount(0)]
            for _ in range(3):
                p.addLayer("any", None)
            p.update(1, "two")
            p.clear(None)
            res["ignored_arguments"] = p.layerCount()
            out(**res)
            """)
        self.assertEqual(r["lines"], 3)
        self.assertEqual(r["replaced"], 1)
        self.assertEqual(r["appended"], 2)
        self.assertEqual(r["int_coordinates"], 1)
        self.assertEqual(r["string_x"], ["TypeError", 1])
        self.assertEqual(r["cleared_line"], [0, 3])
        self.assertEqual(r["elements"], [1, 2])
        self.assertEqual(r["layers"], [2, 0])
        self.assertEqual(r["cleared_layer"], [0, 0, 0, ["IndexError", "Line index out of range"],
                                              ["IndexError", "Scatter index out of range"]])
        self.assertEqual(r["cleared"], [0, ["IndexError", "Layer index out of range"],
                                        ["IndexError", "Layer index out of range"],
                                        ["IndexError", "Layer index error"]])
        self.assertEqual(r["again"], [1, 1])
        self.assertEqual(r["ignored_arguments"], 0)

    def test_bad_indices_each_with_its_own_message(self):
        r, _ = self.scenario(PLOT + """
            p.addLine(0); p.addBarLine(0)
            cases = {
                "lineCount(1)": raised(p.lineCount, 1), "lineCount(-1)": raised(p.lineCount, -1),
                "scatterCount(1)": raised(p.scatterCount, 1), "highlightCount(-1)": raised(p.highlightCount, -1),
                "showLine(3,7)": raised(p.showLine, 3, 7), "showLine(0,2)": raised(p.showLine, 0, 2),
                "showLine(0,-1)": raised(p.showLine, 0, -1), "showScatter(0,0)": raised(p.showScatter, 0, 0),
                "showLayer(1)": raised(p.showLayer, 1), "showLayer(-1)": raised(p.showLayer, -1),
                "pointCount(0,2)": raised(p.pointCount, 0, 2), "addPoint(-1,0)": raised(p.addPoint, -1, 0, 1.0, 1.0),
                "addScatterPoint(0,0)": raised(p.addScatterPoint, 0, 0, 1.0, 1.0, 1.0, 1),
                "clearScatter(0,0)": raised(p.clearScatter, 0, 0), "clearLine(0,5)": raised(p.clearLine, 0, 5),
                "setLineWidth(0,2)": raised(p.setLineWidth, 0, 2, 1), "setLineColor(1,0)": raised(p.setLineColor, 1, 0, 0, 0, 0),
                "addHighlight(1)": raised(p.addHighlight, 1), "clearLayer(2)": raised(p.clearLayer, 2),
                "addLine(2**31)": raised(p.addLine, 2**31), "pointCount(0,2**31)": raised(p.pointCount, 0, 2**31),
                "setLineWidth(str)": raised(p.setLineWidth, 0, 0, "3"), "setLineColor(float)": raised(p.setLineColor, 0, 0, 1.5, 0, 0),
            }
            # Valid calls with odd values are taken.
            p.addPoint(0, 0, float("nan"), 1.0)
            p.addPoint(0, 0, float("inf"), float("-inf"))
            p.replacePoint(0, 0, float("nan"), 2.0)
            for width in (-1, 0, 10**6):
                p.setLineWidth(0, 0, width)
                p.setLineWidth(0, 1, width)
            p.setLineColor(0, 0, 256, 0, 0)
            p.setLineColor(0, 1, -1, 0, 0)
            p.showLine(0, 1, False)
            p.showLine(0, 1, 2)
            p.showLayer(0, 0)
            p.showLayer(0)
            for switch in (p.showTitle, p.showLabelX, p.showLabelY, p.showAxisX, p.showAxisY, p.showColorBar,
                           p.showRightLegend, p.showBottomLegend):
                switch(); switch(0); switch(2)
            t.processEvents(20)
            out(cases=cases, points=p.pointCount(0, 0), lines=p.lineCount(0))
            """)
        c = r["cases"]
        layer = ["IndexError", "Layer index out of range"]
        line = ["IndexError", "Line index out of range"]
        scatter = ["IndexError", "Scatter index out of range"]
        self.assertEqual(c["lineCount(1)"], ["IndexError", "Layer index error"])
        self.assertEqual(c["lineCount(-1)"], ["IndexError", "Layer index error"])
        for name in ("scatterCount(1)", "highlightCount(-1)", "showLine(3,7)", "showLayer(1)", "showLayer(-1)",
                     "addPoint(-1,0)", "setLineColor(1,0)", "addHighlight(1)", "clearLayer(2)"):
            self.assertEqual(c[name], layer, name)
        for name in ("showLine(0,2)", "showLine(0,-1)", "pointCount(0,2)", "clearLine(0,5)", "setLineWidth(0,2)"):
            self.assertEqual(c[name], line, name)
        for name in ("showScatter(0,0)", "addScatterPoint(0,0)", "clearScatter(0,0)"):
            self.assertEqual(c[name], scatter, name)
        self.assertEqual(c["addLine(2**31)"][0], "OverflowError")
        self.assertEqual(c["pointCount(0,2**31)"][0], "OverflowError")
        self.assertEqual(c["setLineWidth(str)"][0], "TypeError")
        self.assertEqual(c["setLineColor(float)"][0], "TypeError")
        # A NaN x matches no point: the replacement appends.
        self.assertEqual(r["points"], 3)
        self.assertEqual(r["lines"], 2)

    def test_calls_from_the_exec_worker(self):
        r, _ = self.scenario(PLOT + """
            seen = {}
            def work(a):
                seen["error"] = raised(p.showLayer, 3)
                p.addLine(0)
                p.addPoint(0, 0, 1.0, 2.0)
                seen["counts"] = [p.lineCount(0), p.pointCount(0, 0)]
                seen["line_error"] = raised(p.pointCount, 0, 4)
                p.addHighlight(0)
                p.setLineData(0, 0, (5, 6, 7), range(3))
                p.setHighlightRect(0, 0, 1, 2, 3, 4)
                p.setRightLegend(0, ["a"])
                p.setTitle("from the worker")
                seen["read_back"] = [p.pointCount(0, 0), p.highlightRect(0, 0)]
                seen["data_error"] = raised(p.setLineData, 0, 0, [1], [])
                a.exit(7)
            rc = app.exec(work)
            out(rc=rc, seen=seen)
            """)
        self.assertEqual(r, {"rc": 7, "seen": {"error": ["IndexError", "Layer index out of range"],
                                               "counts": [1, 1],
                                               "line_error": ["IndexError", "Line index out of range"],
                                               "read_back": [3, [1.0, 2.0, 3.0, 4.0]],
                                               "data_error": ["Exception", "len(xs) != len(sy)"]}})

    def test_unbound_object_and_deleted_plot_raise_runtime_error(self):
        r, _ = self.scenario(PLOT + """
            loose = type(p)()
            calls = [lambda o: o.layerCount(), lambda o: o.addLine(0), lambda o: o.clear(), lambda o: o.addLayer(),
                     lambda o: o.update(), lambda o: o.showTitle(), lambda o: o.lineCount(0),
                     lambda o: o.setLineColor(0, 0, 1, 2, 3), lambda o: o.setTitle("x"),
                     lambda o: o.setLineData(0, 0, [1], [2]), lambda o: o.highlightRect(0, 0),
                     lambda o: o.setRightLegend(0, ["a"]), lambda o: o.setHighlightMode(0, 0, 0)]
            res = {"loose": [raised(c, loose) for c in calls]}
            p.addLine(0)
            t.deleteWidget(p.w())
            res["deleted"] = [raised(c, p) for c in calls]
            del loose
            gc.collect()
            out(**res)
            """)
        for error in r["loose"]:
            self.assertEqual(error, ["RuntimeError", "The object is not bound to a widget"])
        for error in r["deleted"]:
            self.assertEqual(error, ["RuntimeError", "The widget of this object has been deleted"])


if __name__ == "__main__":
    unittest.main()
