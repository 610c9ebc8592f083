"""A window built control by control from the nineteen factories of the Window object, and the
standard dialogs of the Application, as a /usr/bin/python3 process of its own meets them. The
test module pyformatest answers the dialogs (accepting or cancelling them as the user does),
clicks, counts widgets and grabs windows."""

import os
import unittest

from test_pyforma import Case, WIDGETS

# (factory, arguments, type of the result, doc string) in the order of the Window's table.
FACTORIES = [
    ("Label", ("T",), "Label", "Label(title)"),
    ("CheckBox", ("T",), "CheckBox", "CheckBox(title)"),
    ("Button", ("T",), "PushButton", "Button(title)"),
    ("SpinBox", (), "SpinBox", "SpinBox()"),
    ("DoubleSpinBox", (), "DoubleSpinBox", "DoubleSpinBox()"),
    ("RadioButton", ("T",), "RadioButton", "RadioButton()"),
    ("ComboBox", (), "ComboBox", "ComboBox()"),
    ("ToolButton", (), "ToolButton", "ToolButton()"),
    ("LineEdit", (), "LineEdit", "LineEdit()"),
    ("TextEdit", (), "TextEdit", "TextEdit()"),
    ("Slider", (), "Slider", "Slider()"),
    ("ProgressBar", (), "ProgressBar", "ProgressBar()"),
    ("PropertyTreeView", (), "PropertyTreeView", "PropertyTreeView()"),
    ("ListWidget", (), "ListWidget", "ListWidget()"),
    ("Widget", (), "Widget", "Widget()"),
    ("GroupBox", (), "GroupBox", "GroupBox()"),
    ("MpxFrame", (), "MpxFrame", "MpxFrame()"),
    ("MpxFramePanel", (), "MpxFramePanel", "MpxFramePanel()"),
    ("Plot", (), "WPlot", "Plot()"),
]

# A main window `w`, the factories' table as `FACTORIES`, and `make_all(window)`, which calls
# each factory once and gives the results in table order.
SETUP = WIDGETS + """
            import gc
            w = pyforma.MainWindow()
            FACTORIES = %r
            def make_all(window):
                return [getattr(window, name)(*args) for name, args, _, _ in FACTORIES]
""" % (FACTORIES,)


class FactoryTests(Case):
    def test_every_factory_makes_a_new_hidden_parentless_control(self):
        r, _ = self.scenario(SETUP + """
            own = [m for m in type(w).__dict__ if not m.startswith("__")]
            members = sorted(w.__members__)
            made = make_all(w)
            res = {"table": own[own.index("Label"):own.index("w")],
                   "types": [type(o).__name__ for o in made],
                   "docs": [getattr(type(w), n).__doc__ for n, _, _, _ in FACTORIES],
                   "parents": [t.parentOf(o.w()) for o in made],
                   "visible": [o.isVisible() for o in made],
                   "same": [pyforma.getWidget(o.w()) is o for o in made],
                   "window attributes": [members, sorted(w.__members__)]}
            titled = {}
            for name in ("Label", "CheckBox", "Button", "RadioButton"):
                titled[name] = [getattr(w, name)(text).text() for text in ("Start", "", "Zähler ✓")]
            res["titled"] = titled
            slider, group, lst, spin, dspin = (made[10], made[15], made[13], made[3], made[4])
            lst.setItems(["a", "b", "c"])
            lst.setItemSelected(0, 1)
            lst.setItemSelected(2, 1)
            res["defaults"] = [slider.orientation(), t.groupBoxTitle(group.w()), lst.selectedIndexes(),
                               t.selectionMode(lst.w()), t.keyboardTracking(spin.w()),
                               t.keyboardTracking(dspin.w()), made[8].text(), made[9].text(), made[7].text()]
            tree = made[12]
            tree.addInt("Run", "Frames", 10, 0, 100)
            res["tree"] = tree.getProperty("Run", "Frames")
            one, two = w.Button("OK"), w.Button("OK")
            res["two buttons"] = [one is not two, one.w() != two.w(), one.text() == two.text()]
            out(**res)
            """)
        self.assertEqual(r["table"], [f[0] for f in FACTORIES])
        self.assertEqual(r["types"], [f[2] for f in FACTORIES])
        self.assertEqual(r["docs"], [f[3] for f in FACTORIES])
        self.assertEqual(r["parents"], [0] * len(FACTORIES))
        self.assertEqual(r["visible"], [False] * len(FACTORIES))
        self.assertEqual(r["same"], [True] * len(FACTORIES))
        # Nothing of what the factories make enters the window's attributes.
        self.assertEqual(r["window attributes"][0], r["window attributes"][1])
        for name in ("Label", "CheckBox", "Button", "RadioButton"):
            self.assertEqual(r["titled"][name], ["Start", "", "Zähler ✓"], name)
        # Vertical slider, untitled group, extended selection (3) keeping both rows, spin boxes
        # without keyboard tracking, empty texts.
        self.assertEqual(r["defaults"], [2, "", [0, 2], 3, False, False, "", "", ""])
        self.assertEqual(r["tree"], 10)
        self.assertEqual(r["two buttons"], [True, True, True])

    def test_refused_arguments_create_nothing(self):
        r, _ = self.scenario(SETUP + """
            t.processEvents(10)
            before = t.widgetCount()
            cases = [("Label",), ("Label", 5), ("Label", "a", "b"), ("Label", b"x"), ("Label", None),
                     ("RadioButton",), ("CheckBox", 1.5), ("Button", "a", 1), ("SpinBox", 1), ("Plot", 0),
                     ("GroupBox", "title"), ("PropertyTreeView", None),
                     ("Label", "a\\0b"), ("Button", "\\0"), ("RadioButton", "x\\0")]
            res = {"errors": [raised(getattr(w, c[0]), *c[1:])[0] for c in cases]}
            res["kw"] = raised(lambda: w.Label(title="x"))[0]
            t.processEvents(10)
            res["created"] = t.widgetCount() - before
            out(**res)
            """)
        self.assertEqual(r["errors"], ["TypeError"] * 12 + ["ValueError"] * 3)
        self.assertEqual(r["kw"], "TypeError")
        self.assertEqual(r["created"], 0)

    def test_factory_in_a_click_callback_runs_at_once(self):
        r, _ = self.scenario(SETUP + """
            grid = w.newGridLayout()
            b = w.Button("Make")
            grid.addWidget(b, 0, 0, 1, 1)
            w.centralwidget.setLayout(grid)
            w.show()
            t.processEvents(20)
            made = []
            def clicked():
                o = w.Label("made in the callback")
                made.append([type(o).__name__, o.text(), t.parentOf(o.w()), threading.current_thread() is
                             threading.main_thread()])
            b.clicked = clicked
            t.click(b.w())
            out(made=made, placed=t.parentOf(b.w()) != 0)
            """)
        self.assertEqual(r["made"], [["Label", "made in the callback", 0, True]])
        self.assertTrue(r["placed"])

    def test_factories_on_closed_destroyed_and_unbound_windows(self):
        r, _ = self.scenario(SETUP + """
            w.show()
            t.processEvents(10)
            w.close()
            res = {"closed": [type(o).__name__ for o in make_all(w)]}
            t.deleteWidget(w.w())
            made = make_all(w)
            res["destroyed"] = [type(o).__name__ for o in made]
            res["parents"] = [t.parentOf(o.w()) for o in made]
            # A layout from the same window places them in a container of their own.
            holder, grid = made[14], w.newGridLayout()
            grid.addWidget(made[0], 0, 0, 1, 1)
            holder.setLayout(grid)
            res["placed"] = [type(grid).__name__, t.parentOf(made[0].w()) == holder.w()]
            # The window's own methods still refuse a window that is gone.
            res["hide"] = raised(w.hide)
            bare = type(w)()
            res["unbound"] = [type(bare.Label("x")).__name__, type(bare.Plot()).__name__,
                              type(bare.newGridLayout()).__name__, raised(bare.hide)[0]]
            out(**res)
            """)
        types = [f[2] for f in FACTORIES]
        self.assertEqual(r["closed"], types)
        self.assertEqual(r["destroyed"], types)
        self.assertEqual(r["parents"], [0] * len(FACTORIES))
        self.assertEqual(r["hide"], ["RuntimeError", "The widget of this object has been deleted"])
        self.assertEqual(r["placed"], ["GridLayout", True])
        self.assertEqual(r["unbound"], ["Label", "WPlot", "GridLayout", "RuntimeError"])

    def test_dropped_unplaced_control_stays_alive_and_hidden(self):
        r, _ = self.scenario(SETUP + """
            t.processEvents(10)
            before = t.widgetCount()
            label = w.Label("left alone")
            lid = label.w()
            del label
            gc.collect()
            t.processEvents(20)
            again = t.label(lid)
            out(count=t.widgetCount() - before, lookup=pyforma.getWidget(lid), visible=again.isVisible(),
                parent=t.parentOf(lid))
            """)
        self.assertEqual(r["count"], 1)
        self.assertIsNone(r["lookup"])
        self.assertFalse(r["visible"])
        self.assertEqual(r["parent"], 0)

    def test_factories_from_many_python_threads_at_once(self):
        r, _ = self.scenario(SETUP + """
            results, failures = [], []
            start = threading.Barrier(8)
            def work():
                try:
                    start.wait(10)
                    for _ in range(3):
                        results.append(make_all(w))
                except BaseException as e:
                    failures.append(repr(e))
            threads = [threading.Thread(target=work) for _ in range(8)]
            serve_until_ended(threads, 60, 5, 5)
            ids = [o.w() for made in results for o in made]
            out(alive=sum(th.is_alive() for th in threads), failures=failures, sets=len(results),
                types=sorted({tuple(type(o).__name__ for o in made) for made in results}),
                distinct=len(set(ids)) == len(ids), count=len(ids))
            """)
        self.assertEqual(r["alive"], 0)
        self.assertEqual(r["failures"], [])
        self.assertEqual(r["sets"], 24)
        self.assertEqual(r["types"], [[f[2] for f in FACTORIES]])
        self.assertTrue(r["distinct"])
        self.assertEqual(r["count"], 24 * len(FACTORIES))

    @unittest.skipUnless(os.environ.get("ZV_SCREENSHOT_DIR"), "screenshots only on request")
    def test_window_of_all_factories_screenshot(self):
        path = os.path.join(os.environ["ZV_SCREENSHOT_DIR"], "factories.png")
        r, _ = self.scenario(SETUP + """
            w.setTitle("Built from the factories")
            top = w.newGridLayout()
            # Left: the small controls in a group box's grid.
            box = w.GroupBox()
            box.setTitle("Controls")
            inner = w.newGridLayout()
            label, check, button = w.Label("Threshold"), w.CheckBox("Counting"), w.Button("Start")
            spin, dspin, radio = w.SpinBox(), w.DoubleSpinBox(), w.RadioButton("Timepix3")
            combo, tool, edit = w.ComboBox(), w.ToolButton(), w.LineEdit()
            text, slider, bar = w.TextEdit(), w.Slider(), w.ProgressBar()
            spin.setValue(42)
            dspin.setValue(2.5)
            check.setChecked(1)
            radio.setChecked(1)
            combo.setItems(["Medipix2", "Medipix3", "Timepix"])
            tool.setText("...")
            edit.setText("run 17")
            text.setText("A text box from TextEdit()")
            slider.setMaximum(100)
            slider.setValue(30)
            bar.setValue(60)
            cells = [(label, 0, 0), (spin, 0, 1), (check, 1, 0), (dspin, 1, 1), (radio, 2, 0), (combo, 2, 1),
                     (button, 3, 0), (tool, 3, 1), (edit, 4, 0), (bar, 4, 1)]
            for o, row, col in cells:
                inner.addWidget(o, row, col, 1, 1)
            inner.addWidget(text, 5, 0, 1, 2)
            inner.addWidget(slider, 0, 2, 6, 1)
            box.setLayout(inner)
            top.addWidget(box, 0, 0, 2, 1)
            # Middle: a plain widget holding the list and the property tree.
            holder = w.Widget()
            middle = w.newGridLayout()
            lst, tree = w.ListWidget(), w.PropertyTreeView()
            lst.setItems(["chip 0", "chip 1", "chip 2", "chip 3"])
            lst.setItemSelected(1, 1)
            lst.setItemSelected(3, 1)
            tree.addInt("Acquisition", "Frames", 10, 0, 1000)
            tree.addDouble("Acquisition", "Time [s]", 0.5, 0.0, 100.0)
            tree.addBool("Acquisition", "Trigger", True)
            tree.addList("Detector", "Mode", ["Counting", "ToT"])
            tree.expandAll()
            middle.addWidget(lst, 0, 0, 1, 1)
            middle.addWidget(tree, 1, 0, 1, 1)
            holder.setLayout(middle)
            top.addWidget(holder, 0, 1, 2, 1)
            # Right: the frame view, the frame panel and the plot.
            frame, panel, plot = w.MpxFrame(), w.MpxFramePanel(), w.Plot()
            frame.setData([(x * y) %% 256 for y in range(64) for x in range(64)], 64, 64)
            frame.setRange(0, 255)
            panel.setData([(x + y) %% 64 for y in range(64) for x in range(64)], 64, 64)
            panel.setAutoRange(1)
            plot.setMinimumSize(300, 220)
            plot.addLine(0)
            for i in range(50):
                plot.addPoint(0, 0, float(i), float((i * 7) %% 23))
            top.addWidget(frame, 0, 2, 1, 1)
            top.addWidget(panel, 0, 3, 1, 1)
            top.addWidget(plot, 1, 2, 1, 2)
            top.setRowStretch(0, 3)
            top.setRowStretch(1, 2)
            w.centralwidget.setLayout(top)
            w.setSize(1400, 760)
            w.show()
            out(saved=t.grab(w.w(), %r), placed=[t.parentOf(o.w()) != 0 for o in (label, lst, plot, frame)])
            """ % path, offscreen="x11" if os.environ.get("DISPLAY") else True)
        self.assertEqual(r, {"saved": True, "placed": [True] * 4})


# The dialogs need an answer from the test module: each call is preceded by answerModal.
DIALOGS = WIDGETS + """
            def answered_call(kind, accept, call, *args, text="", path=""):
                t.answerModal(kind, accept, text, path)
                result = call(*args)
                return [result, t.answered()]
"""


class DialogTests(Case):
    def test_item_selection_accepted_cancelled_and_refused(self):
        r, _ = self.scenario(DIALOGS + """
            sel = pyforma.showItemSelection
            res = {"cancelled": answered_call("QInputDialog", 0, sel, "Pick", "One of two", ["a", "b"], 1),
                   "accepted": answered_call("QInputDialog", 1, app.showItemSelection, "Pick", "One", ["a", "b"], 1),
                   "typed": answered_call("QInputDialog", 1, lambda: sel("Pick", "Type", ["a"], 0, editable=1,
                                                                          beep=1), text="typed")}
            got = {}
            def work():
                got["thread"] = sel("Pick", "From a thread", ["x", "y", "z"], 2)
            t.answerModal("QInputDialog", 1)
            th = threading.Thread(target=work)
            serve_until_ended([th], 30, 10, 5)
            res["thread"] = [got.get("thread"), t.answered()]
            res["refused"] = [raised(sel, "t", "m", [], 0), raised(sel, "t", "m", ["a", "b"], 2),
                              raised(sel, "t", "m", ["a", "b"], -1)[0], raised(sel, "t", "m", ("a", "b"), 0)[0],
                              raised(sel, "t", "m", [1], 0), raised(sel, "t\\0", "m", ["a"], 0)[0],
                              raised(sel, "t", "m\\0", ["a"], 0)[0]]
            res["no dialog"] = t.answered()
            out(**res)
            """)
        self.assertEqual(r["cancelled"], [None, ['QInputDialog "Pick" rejected']])
        self.assertEqual(r["accepted"], ["b", ['QInputDialog "Pick" accepted']])
        self.assertEqual(r["typed"], ["typed", ['QInputDialog "Pick" accepted']])
        self.assertEqual(r["thread"], ["z", ['QInputDialog "Pick" accepted']])
        out_of_range = ["IndexError", "Current index is out of range"]
        self.assertEqual(r["refused"], [out_of_range, out_of_range, "IndexError", "TypeError",
                                        ["TypeError", "Object type int is not string"], "ValueError", "ValueError"])
        self.assertEqual(r["no dialog"], [])

    def test_file_dialogs_cancelled_and_accepted(self):
        r, _ = self.scenario(DIALOGS + """
            folder = os.path.join(os.environ["HOME"], "data")
            os.makedirs(folder)
            res = {"open": answered_call("QFileDialog", 0, pyforma.getOpenFileName, folder, "Text (*.txt)"),
                   "save": answered_call("QFileDialog", 0, app.getSaveFileName, folder, ""),
                   "dir": answered_call("QFileDialog", 0, pyforma.getExistingDirectory, folder),
                   "pair cancelled": answered_call("QFileDialog", 0, pyforma.getSaveFileNameAndFilter, folder,
                                                   "Text (*.txt);;All (*)"),
                   "pair": answered_call("QFileDialog", 1, app.getSaveFileNameAndFilter, folder,
                                         "Text (*.txt);;All (*)", text="out.txt")}
            pair = res["pair"][0]
            res["pair types"] = [type(pair).__name__, len(pair), [type(p).__name__ for p in pair]]
            res["folder"] = folder
            out(**res)
            """)
        for name in ("open", "save", "dir"):
            self.assertEqual(r[name][0], "", name)
            self.assertEqual(len(r[name][1]), 1, name)
            self.assertTrue(r[name][1][0].startswith("QFileDialog") and r[name][1][0].endswith("rejected"), r[name])
        self.assertEqual(r["pair cancelled"][0], ["", ""])
        self.assertEqual(r["pair types"], ["tuple", 2, ["str", "str"]])
        self.assertEqual(r["pair"][0], [os.path.join(r["folder"], "out.txt"), "Text (*.txt)"])

    def test_override_cursor_through_both_tables(self):
        r, _ = self.scenario(WIDGETS + """
            res = {"one": [pyforma.setCursor(3), app.cursorShape(), app.setCursor(-1), pyforma.cursorShape()],
                   "two": [app.setCursor(3), pyforma.setCursor(3), pyforma.setCursor(-1), pyforma.cursorShape()]}
            pyforma.setCursor(-1)
            res["bad"] = [raised(pyforma.setCursor, 9999)[0], raised(app.setCursor, "3")[0], pyforma.cursorShape()]
            out(**res)
            """)
        self.assertEqual(r["one"], [None, 3, None, None])
        self.assertEqual(r["two"], [None, None, None, 3])
        self.assertEqual(r["bad"], ["ValueError", "TypeError", None])

    @unittest.skipUnless(os.environ.get("ZV_SCREENSHOT_DIR"), "screenshots only on request")
    def test_item_selection_screenshot(self):
        path = os.path.join(os.environ["ZV_SCREENSHOT_DIR"], "itemselection_script.png")
        r, _ = self.scenario(DIALOGS + """
            out(r=answered_call("QInputDialog", 1, pyforma.showItemSelection, "Detector",
                                "Choose the chip family of the detector:",
                                ["Medipix2", "Medipix3", "Timepix", "Timepix2", "Timepix3"], 2, path=%r))
            """ % path, offscreen="x11" if os.environ.get("DISPLAY") else True)
        self.assertEqual(r["r"], ["Timepix", ['QInputDialog "Detector" grabbed accepted']])


if __name__ == "__main__":
    unittest.main()
