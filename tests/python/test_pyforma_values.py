"""The module's list, text, tab, tool-button, progress-bar and slider controls, as a script in a
/usr/bin/python3 process of its own meets them in a loaded form. The test module pyformatest
clicks rows, tabs and buttons as the user does and counts a progress bar's own signals."""

import os
import unittest

from test_pyforma import Case, form_scenario

FORM = """<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0">
 <widget class="QWidget" name="Form">
  <layout class="QVBoxLayout" name="box">
   <item><widget class="QListWidget" name="list">
    <property name="selectionMode"><enum>QAbstractItemView::SingleSelection</enum></property></widget></item>
   <item><widget class="QTextEdit" name="text"/></item>
   <item><widget class="QTabWidget" name="tabs">
    <widget class="QWidget" name="page0"><attribute name="title"><string>Zero</string></attribute></widget>
    <widget class="QWidget" name="page1"><attribute name="title"><string>One</string></attribute></widget>
    <widget class="QWidget" name="page2"><attribute name="title"><string>Two</string></attribute></widget>
   </widget></item>
   <item><widget class="QTabWidget" name="empty"/></item>
   <item><widget class="QLabel" name="spare"><property name="text"><string>spare page</string></property>
    </widget></item>
   <item><widget class="QToolButton" name="tool"><property name="text"><string>Tool</string></property></widget></item>
   <item><widget class="QProgressBar" name="bar"><property name="value"><number>0</number></property></widget></item>
   <item><widget class="QSlider" name="vslider"/></item>
   <item><widget class="QSlider" name="hslider">
    <property name="orientation"><enum>Qt::Horizontal</enum></property></widget></item>
  </layout>
 </widget>
</ui>
"""

# The form's window `w` with the controls.
VALUES = form_scenario(FORM) + """
            CTRL = 0x04000000
"""

BAD_INTS = """
            def bad_ints(call, *before):
                return [raised(call, *before, v)[0] for v in ("5", 2.5, None, 2**40, -2**40)] + \\
                       [raised(call, *before)[0]]
"""


class TypeTests(Case):
    def test_types_docs_and_tables(self):
        r, _ = self.scenario(VALUES + """
            res = {}
            for n in ["list", "text", "tabs", "tool", "bar", "hslider"]:
                o = getattr(w, n)
                own = [m for m in type(o).__dict__ if not m.startswith("__")]
                res[n] = [type(o).__name__, type(o).__doc__, own[:own.index("w")],
                          [getattr(type(o), m).__doc__ for m in own[:own.index("w")]]]
            res["members"] = [type(w.list).changed.__doc__, type(w.tabs).changed.__doc__,
                              type(w.tool).clicked.__doc__, type(w.hslider).changed.__doc__,
                              w.list.changed, w.tabs.changed, w.tool.clicked, w.hslider.changed]
            res["no_members"] = [raised(setattr, w.text, "changed", 1)[0], raised(setattr, w.bar, "changed", 1)[0]]
            res["same"] = [pyforma.getWidget(getattr(w, n).w()) is getattr(w, n)
                           for n in ["list", "text", "tabs", "tool", "bar", "hslider"]]
            out(**res)
            """)
        self.assertEqual(r["list"], ["ListWidget", "ListWidget object",
                                     ["selectedIndexes", "checkedIndexes", "itemText", "setItems", "setItemChecked",
                                      "setItemSelected"],
                                     ["selectedIndexes()", "checkedIndexes()", "itemText(index)", "setItems([items])",
                                      "setItemChecked(index, checked)", "setItemSelected(index, selected)"]])
        self.assertEqual(r["text"], ["TextEdit", "TextEdit object", ["text", "setText", "append", "clear"],
                                     ["text()", "setText(text)", "append(text)", "clear()"]])
        self.assertEqual(r["tabs"], ["TabWidget", "TabWidget object",
                                     ["currentIndex", "setCurrentIndex", "count", "setTabVisible", "isTabVisible",
                                      "setTabText", "tabText", "setTabToolTip", "tabToolTip", "addTab", "removeTab"],
                                     ["currentIndex() -> int", "setCurrentIndex(index: int)", "count() -> int",
                                      "setTabVisible(index: int, visible: bool)", "isTabVisible(index: int) -> bool",
                                      "setTabText(index: int, text: str)", "tabText(index: int) -> str",
                                      "setTabToolTip(index: int, tooltip: str)", "tabToolTip(index: int) -> str",
                                      "addTab(widget,name)", "removeTab(index)"]])
        self.assertEqual(r["tool"], ["ToolButton", "ToolButton object", ["text", "setText"],
                                     ["text()", "setText(text)"]])
        self.assertEqual(r["bar"], ["ProgressBar", "ProgressBar object",
                                    ["value", "setValue", "maximum", "minimum", "setMaximum", "setMinimum"],
                                    ["value()", "setValue(value)", "maximum()", "minimum()", "setMaximum(maximum)",
                                     "setMinimum(minimum)"]])
        names = ["value", "setValue", "setSliderPosition", "maximum", "minimum", "singleStep", "sliderPosition",
                 "orientation", "pageStep", "step", "setMaximum", "setMinimum", "setSingleStep", "setPageStep"]
        docs = ["value()", "setValue(value)", "setSliderPosition(value)", "maximum()", "minimum()", "singleStep()",
                "sliderPosition()", "orientation()", "pageStep()", "step()", "setMaximum(maximum)",
                "setMinimum(minimum)", "setSingleStep(step)", "setPageStep(step)"]
        self.assertEqual(r["hslider"], ["Slider", "Slider object", names, docs])
        self.assertEqual(r["members"], ["Selected item changed signal", "Selected item changed signal",
                                        "Clicked signal", "Value changed signal", None, None, None, None])
        self.assertEqual(r["no_members"], ["AttributeError", "AttributeError"])
        self.assertEqual(r["same"], [True] * 6)


    def test_window_factories_make_parentless_widgets(self):
        r, _ = self.scenario(VALUES + """
            made = {n: getattr(w, n)() for n in ["ListWidget", "TextEdit", "ToolButton", "ProgressBar", "Slider"]}
            res = {"types": [type(o).__name__ for o in made.values()],
                   "docs": [getattr(type(w), n).__doc__ for n in made],
                   "parents": [t.parentOf(o.w()) for o in made.values()],
                   "distinct": made["Slider"].w() != w.Slider().w()}
            res["fresh"] = [made["ListWidget"].selectedIndexes(), made["TextEdit"].text(), made["ToolButton"].text(),
                            made["Slider"].orientation()]
            res["args"] = raised(w.Slider, 1)[0]
            got = {}
            th = threading.Thread(target=lambda: got.update(s=w.Slider(), l=w.ListWidget()))
            serve_until_ended([th], 30, 5, 5)
            got["l"].setItems(["a", "b"])
            got["l"].setItemSelected(0, 1)
            got["l"].setItemSelected(1, 1)
            res["thread"] = [got["s"].orientation(), t.selectionMode(got["l"].w()), got["l"].selectedIndexes()]
            out(**res)
            """)
        self.assertEqual(r["types"], ["ListWidget", "TextEdit", "ToolButton", "ProgressBar", "Slider"])
        self.assertEqual(r["docs"], ["ListWidget()", "TextEdit()", "ToolButton()", "ProgressBar()", "Slider()"])
        self.assertEqual(r["parents"], [0] * 5)
        self.assertTrue(r["distinct"])
        self.assertEqual(r["fresh"], [[], "", "", 2])
        self.assertEqual(r["args"], "TypeError")
        self.assertEqual(r["thread"], [2, 3, [0, 1]])


class ListTests(Case):
    def test_items_selection_and_checks(self):
        r, _ = self.scenario(VALUES + """
            L = w.list
            L.changed = record("list")
            res = {"mode": t.selectionMode(L.w())}
            L.setItems(["a", "b", "c"])
            res["three"] = [L.itemText(1), L.selectedIndexes(), L.checkedIndexes(), L.selectedIndexes("ignored", 3)]
            L.setItemSelected(2, 1)
            L.setItemSelected(0, 1)
            res["selected"] = L.selectedIndexes()
            L.setItemSelected(2, 0)
            res["deselected"] = L.selectedIndexes()
            L.setItemChecked(1, 5)
            res["checked"] = L.checkedIndexes()
            L.setItemChecked(1, 0)
            res["unchecked"] = L.checkedIndexes()
            L.setItemChecked(2, -1)
            res["negative_on"] = L.checkedIndexes()
            res["script_calls"] = list(calls)
            L.setItems([b"abc"])
            res["bytes"] = [L.itemText(0), raised(L.itemText, 1)[0]]
            L.setItems(["a\\0b", "Grüße ✓"])
            res["nul_and_utf8"] = [L.itemText(0), L.itemText(1)]
            L.setItems([])
            res["empty"] = [raised(L.itemText, 0)[0], L.selectedIndexes(), L.checkedIndexes()]
            out(**res)
            """)
        self.assertEqual(r["mode"], 3)
        self.assertEqual(r["three"], ["b", [], [], []])
        self.assertEqual(r["selected"], [0, 2])
        self.assertEqual(r["deselected"], [0])
        self.assertEqual(r["checked"], [1])
        self.assertEqual(r["unchecked"], [])
        self.assertEqual(r["negative_on"], [2])
        self.assertEqual(r["script_calls"], [])
        self.assertEqual(r["bytes"], ["abc", "IndexError"])
        self.assertEqual(r["nul_and_utf8"], ["a", "Grüße ✓"])
        self.assertEqual(r["empty"], ["IndexError", [], []])

    def test_bad_rows_and_items_touch_nothing(self):
        r, _ = self.scenario(VALUES + BAD_INTS + """
            L = w.list
            L.setItems(["a", "b", "c"])
            L.setItemSelected(1, 1)
            L.setItemChecked(0, 1)
            res = {"rows": [raised(L.itemText, -1), raised(L.itemText, 3), raised(L.setItemChecked, 99, 1),
                            raised(L.setItemChecked, -1, 0), raised(L.setItemSelected, 3, 1),
                            raised(L.setItemSelected, -1, 0)]}
            res["kept_rows"] = [L.selectedIndexes(), L.checkedIndexes()]
            res["ints"] = [bad_ints(L.itemText), bad_ints(L.setItemChecked, 0), bad_ints(L.setItemSelected, 1)]
            res["items"] = [raised(L.setItems, ["x", 5]), raised(L.setItems, ("x",))[0], raised(L.setItems, "5")[0],
                            raised(L.setItems, None)[0], raised(L.setItems)[0], raised(L.setItems, ["x", None])]
            res["kept"] = [L.itemText(0), L.itemText(2), raised(L.itemText, 3)[0], L.selectedIndexes(),
                           L.checkedIndexes()]
            out(**res)
            """)
        index = "IndexError"
        self.assertEqual(r["rows"], [[index, "itemText: row -1 is not in the list (3 items)"],
                                     [index, "itemText: row 3 is not in the list (3 items)"],
                                     [index, "setItemChecked: row 99 is not in the list (3 items)"],
                                     [index, "setItemChecked: row -1 is not in the list (3 items)"],
                                     [index, "setItemSelected: row 3 is not in the list (3 items)"],
                                     [index, "setItemSelected: row -1 is not in the list (3 items)"]])
        self.assertEqual(r["kept_rows"], [[1], [0]])
        ints = ["TypeError", "TypeError", "TypeError", "OverflowError", "OverflowError", "TypeError"]
        self.assertEqual(r["ints"], [ints, ints, ints])
        self.assertEqual(r["items"], [["TypeError", "Object type int is not string"], "TypeError", "TypeError",
                                      "TypeError", "TypeError", ["TypeError", "Object type NoneType is not string"]])
        self.assertEqual(r["kept"], ["a", "c", "IndexError", [1], [0]])

    def test_user_clicks_call_changed_with_the_new_selection(self):
        r, _ = self.scenario(VALUES + """
            L = w.list
            L.setItems(["a", "b", "c"])
            seen = []
            L.changed = lambda: seen.append(L.selectedIndexes())
            t.clickRow(L.w(), 1)
            res = {"one": list(seen)}
            t.clickRow(L.w(), 2, CTRL)
            res["extended"] = list(seen)
            L.changed = None
            t.clickRow(L.w(), 0)
            del L.changed
            t.clickRow(L.w(), 1)
            res["after_del"] = [len(seen), L.changed, L.selectedIndexes()]
            out(**res)
            """)
        self.assertEqual(r["one"], [[1]])
        self.assertEqual(r["extended"], [[1], [1, 2]])
        self.assertEqual(r["after_del"], [2, None, [1]])


class TextTests(Case):
    def test_append_set_text_and_clear(self):
        r, _ = self.scenario(VALUES + """
            T = w.text
            res = {"new": T.text()}
            T.append("a")
            T.append("b")
            res["ab"] = T.text()
            T.clear()
            res["cleared"] = [T.text(), T.clear(), T.text()]
            T.append("a")
            res["set"] = [T.setText("x"), T.text()]
            T.clear()
            T.append("Grüße ✓ café")
            res["utf8"] = T.text()
            res["bad"] = [raised(T.append, b"x")[0], raised(T.append, 5)[0], raised(T.append, "a\\0b")[0],
                          raised(T.setText)[0], raised(T.append)[0], raised(T.setText, None)[0],
                          raised(T.text, 1)[0], raised(T.clear, 1)[0]]
            res["kept"] = T.text()
            out(**res)
            """)
        self.assertEqual(r["new"], "")
        self.assertEqual(r["ab"], "a\nb")
        self.assertEqual(r["cleared"], ["", None, ""])
        self.assertEqual(r["set"], [None, "a\nx"])
        self.assertEqual(r["utf8"], "Grüße ✓ café")
        self.assertEqual(r["bad"], ["TypeError", "TypeError", "ValueError", "TypeError", "TypeError", "TypeError",
                                    "TypeError", "TypeError"])
        self.assertEqual(r["kept"], "Grüße ✓ café")


class TabTests(Case):
    def test_current_tab_clicks_and_removal(self):
        r, _ = self.scenario(VALUES + """
            T = w.tabs
            T.changed = record("tab")
            res = {"start": [T.count(), T.currentIndex(), [T.tabText(i) for i in range(3)]]}
            T.setCurrentIndex(1)
            res["set"] = [T.currentIndex(), list(calls)]
            t.clickTab(T.w(), 2)
            res["click"] = [T.currentIndex(), list(calls)]
            page2 = w.page2
            T.removeTab(2)
            res["removed"] = [T.count(), T.currentIndex(), list(calls), page2.isVisible(),
                              t.parentOf(page2.w()) != 0]
            texts = lambda: [T.tabText(i) for i in range(T.count())]
            T.setTabText(99, "x")
            T.setCurrentIndex(99)
            T.removeTab(99)
            T.setTabToolTip(99, "x")
            T.setTabVisible(99, 0)
            res["index99"] = [T.tabText(99), T.tabToolTip(99), T.isTabVisible(99), T.count(), T.currentIndex(),
                              texts(), list(calls)]
            T.setTabText(0, "Ünïcødé ✓")
            T.setTabToolTip(1, "Tïp ✓")
            res["utf8"] = [T.tabText(0), T.tabToolTip(1), T.tabToolTip(0)]
            T.setTabVisible(0, 2)
            res["visible"] = [T.isTabVisible(0)]
            T.setTabVisible(0, 0)
            res["visible"].append(T.isTabVisible(0))
            T.setTabVisible(0, 1)
            del T.changed
            t.clickTab(T.w(), 0)
            res["after_del"] = [T.currentIndex(), list(calls), T.changed]
            out(**res)
            """)
        self.assertEqual(r["start"], [3, 0, ["Zero", "One", "Two"]])
        self.assertEqual(r["set"], [1, []])
        self.assertEqual(r["click"], [2, ["tab"]])
        self.assertEqual(r["removed"][:3], [2, 1, ["tab"]])
        self.assertEqual(r["removed"][3:], [False, True])
        self.assertEqual(r["index99"], ["", "", False, 2, 1, ["Zero", "One"], ["tab"]])
        self.assertEqual(r["utf8"], ["Ünïcødé ✓", "Tïp ✓", ""])
        self.assertEqual(r["visible"], [True, False])
        self.assertEqual(r["after_del"], [0, ["tab"], None])

    def test_add_tab_takes_only_live_widget_objects(self):
        r, _ = self.scenario(VALUES + BAD_INTS + """
            E, T = w.empty, w.tabs
            E.changed = record("empty")
            res = {"empty": [E.count(), E.currentIndex()]}
            res["added"] = E.addTab(w.spare, "Nëw")
            res["first"] = [E.count(), E.currentIndex(), E.tabText(E.count() - 1), list(calls),
                            t.parentOf(w.spare.w()) != 0]
            class Fake:
                def __init__(self, w):
                    self.w = w
            class Raises:
                def w(self):
                    raise RuntimeError("no")
            grid = w.newGridLayout()
            res["no_w"] = [E.addTab(5, "x"), E.addTab(grid, "x"), E.addTab(None, "x"), E.count()]
            res["fake"] = [raised(E.addTab, Fake(lambda: 12345), "x"), raised(E.addTab, Fake(7), "x"),
                           raised(E.addTab, Fake(lambda: "1"), "x")[0], raised(E.addTab, Raises(), "x")[0],
                           raised(E.addTab, Fake(lambda: -1), "x")[0], raised(E.addTab, Fake(lambda: grid.l()), "x")[0],
                           raised(E.addTab, Fake(lambda: 2**70), "x")[0]]
            res["itself"] = [raised(E.addTab, E, "x"), raised(T.addTab, w, "x")[0]]
            res["args"] = [raised(E.addTab, w.spare)[0], raised(E.addTab, w.spare, None)[0],
                           raised(E.addTab, w.spare, "a\\0")[0], raised(E.addTab)[0]]
            res["kept"] = [E.count(), T.count(), list(calls)]
            res["ints"] = [bad_ints(T.setCurrentIndex), bad_ints(T.tabText), bad_ints(T.isTabVisible),
                           bad_ints(T.removeTab)]
            res["no_args"] = [raised(T.currentIndex, 1)[0], raised(T.count, 1)[0], raised(T.tabToolTip)[0]]
            out(**res)
            """)
        self.assertEqual(r["empty"], [0, -1])
        self.assertIsNone(r["added"])
        self.assertEqual(r["first"], [1, 0, "Nëw", ["empty"], True])
        self.assertEqual(r["no_w"], [None, None, None, 1])
        self.assertEqual(r["fake"], [["TypeError", "addTab: 12345 is not the widget of a widget object"],
                                     ["TypeError", "addTab: the widget's w() gives no widget id"],
                                     "TypeError", "TypeError", "TypeError", "TypeError", "TypeError"])
        self.assertEqual(r["itself"], [["ValueError", "addTab: the page holds the tab widget itself"], "ValueError"])
        self.assertEqual(r["args"], ["TypeError", "TypeError", "ValueError", "TypeError"])
        self.assertEqual(r["kept"], [1, 3, ["empty"]])
        ints = ["TypeError", "TypeError", "TypeError", "OverflowError", "OverflowError", "TypeError"]
        self.assertEqual(r["ints"], [ints] * 4)
        self.assertEqual(r["no_args"], ["TypeError", "TypeError", "TypeError"])


class ButtonBarTests(Case):
    def test_tool_button(self):
        r, _ = self.scenario(VALUES + """
            B = w.tool
            res = {"text": B.text()}
            t.click(B.w())
            B.clicked = record("tool")
            t.click(B.w())
            res["click"] = list(calls)
            B.setText("Wërkzeug ✓")
            res["set"] = [B.text(), list(calls)]
            B.setText("")
            res["empty"] = B.text()
            res["bad"] = [raised(B.setText)[0], raised(B.setText, 5)[0], raised(B.setText, None)[0],
                          raised(B.setText, "a\\0")[0], raised(B.text, 1)[0]]
            res["kept"] = B.text()
            del B.clicked
            t.click(B.w())
            res["after_del"] = list(calls)
            out(**res)
            """)
        self.assertEqual(r["text"], "Tool")
        self.assertEqual(r["click"], ["tool"])
        self.assertEqual(r["set"], ["Wërkzeug ✓", ["tool"]])
        self.assertEqual(r["empty"], "")
        self.assertEqual(r["bad"], ["TypeError", "TypeError", "TypeError", "ValueError", "TypeError"])
        self.assertEqual(r["kept"], "")
        self.assertEqual(r["after_del"], ["tool"])

    def test_progress_bar(self):
        r, _ = self.scenario(VALUES + BAD_INTS + """
            P = w.bar
            t.watchBar(P.w())
            P.setMinimum(0)
            P.setMaximum(100)
            P.setValue(40)
            res = {"forty": [P.value(), P.minimum(), P.maximum(), t.barSignalCount(P.w())]}
            P.setValue(90)
            before = t.barSignalCount(P.w())
            P.setMaximum(10)
            P.setMinimum(5)
            res["range"] = [P.maximum(), P.minimum(), t.barSignalCount(P.w()) - before]
            P.setValue(7)
            res["unblocked"] = [P.value(), t.barSignalCount(P.w()) - before]
            res["bad"] = bad_ints(P.setValue) + [raised(P.value, 1)[0], raised(P.maximum, 1)[0]]
            res["kept"] = P.value()
            out(**res)
            """)
        self.assertEqual(r["forty"], [40, 0, 100, 1])
        self.assertEqual(r["range"], [10, 5, 0])
        self.assertEqual(r["unblocked"], [7, 1])
        self.assertEqual(r["bad"], ["TypeError", "TypeError", "TypeError", "OverflowError", "OverflowError",
                                    "TypeError", "TypeError", "TypeError"])
        self.assertEqual(r["kept"], 7)


class SliderTests(Case):
    def test_values_steps_and_callbacks(self):
        r, _ = self.scenario(VALUES + BAD_INTS + """
            S = w.hslider
            res = {"orientation": [w.vslider.orientation(), S.orientation()],
                   "defaults": [S.value(), S.minimum(), S.maximum(), S.changed]}
            seen = []
            S.changed = lambda: seen.append(S.value())
            S.setValue(30)
            res["thirty"] = [list(seen), S.value(), S.sliderPosition()]
            S.setMaximum(10)
            res["max"] = [list(seen), S.value(), S.maximum()]
            S.setMaximum(99)
            S.setMinimum(50)
            res["min"] = [list(seen), S.value()]
            S.setPageStep(5)
            S.setSingleStep(3)
            res["steps"] = [S.pageStep(), S.singleStep(), S.step(), list(seen)]
            S.setSliderPosition(60)
            res["position"] = [S.sliderPosition(), S.value(), list(seen)]
            res["bad"] = [bad_ints(S.setValue), bad_ints(S.setPageStep), raised(S.value, 1)[0],
                          raised(S.orientation, 1)[0]]
            res["kept"] = [S.value(), S.pageStep(), list(seen)]
            del S.changed
            S.setValue(70)
            res["after_del"] = [S.value(), list(seen)]
            out(**res)
            """)
        self.assertEqual(r["orientation"], [2, 1])
        self.assertEqual(r["defaults"], [0, 0, 99, None])
        self.assertEqual(r["thirty"], [[30], 30, 30])
        self.assertEqual(r["max"], [[30, 10], 10, 10])
        self.assertEqual(r["min"], [[30, 10, 50], 50])
        self.assertEqual(r["steps"], [5, 3, 3, [30, 10, 50]])
        self.assertEqual(r["position"], [60, 60, [30, 10, 50, 60]])
        ints = ["TypeError", "TypeError", "TypeError", "OverflowError", "OverflowError", "TypeError"]
        self.assertEqual(r["bad"], [ints, ints, "TypeError", "TypeError"])
        self.assertEqual(r["kept"], [60, 5, [30, 10, 50, 60]])
        self.assertEqual(r["after_del"], [70, [30, 10, 50, 60]])

    def test_set_value_from_a_python_thread_calls_back_on_the_gui_thread_first(self):
        r, _ = self.scenario(VALUES + """
            S = w.hslider
            seen = []
            S.changed = lambda: seen.append([S.value(), threading.current_thread() is threading.main_thread()])
            result = {}
            def script():
                S.setValue(42)
                result["seen_on_return"] = list(seen)
                S.setPageStep(7)
                result["page"] = S.pageStep()
            th = threading.Thread(target=script)
            serve_until_ended([th], 30, 5, 5)
            out(done=not th.is_alive(), **result)
            """)
        self.assertEqual(r, {"done": True, "seen_on_return": [[42, True]], "page": 7})


class LifetimeTests(Case):
    def test_wrappers_freed_on_a_python_thread_while_their_signals_arrive(self):
        r, _ = self.scenario(VALUES + """
            KEY_RIGHT = 0x01000014
            w.list.setItems(["a", "b", "c"])
            ids = [w.hslider.w(), w.list.w(), w.tabs.w(), w.tool.w()]
            done = threading.Event()
            def churn():
                for i in range(300):
                    held = [t.valueControl(i) for i in ids]
                    for o in held[:3]:
                        o.changed = record("changed")
                    held[3].clicked = record("clicked")
                    del held, o
                done.set()
            th = threading.Thread(target=churn)
            th.start()
            rounds = 0
            deadline = time.monotonic() + 30
            while not done.is_set() and time.monotonic() < deadline:
                # The thread's wrappers get their bridges on this (the GUI) thread.
                t.processEvents(1)
                t.key(ids[0], KEY_RIGHT)
                w.hslider.setValue(rounds % 50)
                t.clickRow(ids[1], rounds % 3)
                t.clickTab(ids[2], rounds % 3)
                t.click(ids[3])
                rounds += 1
            th.join(30)
            t.processEvents(20)
            before = len(calls)
            t.key(ids[0], KEY_RIGHT)
            t.clickRow(ids[1], 0)
            t.clickTab(ids[2], 1)
            t.click(ids[3])
            out(done=done.is_set(), rounds=rounds > 0, after=len(calls) - before)
            """)
        self.assertEqual(r, {"done": True, "rounds": True, "after": 0})


    def test_deleted_widgets_raise_and_are_no_pages(self):
        r, _ = self.scenario(VALUES + """
            made = [w.ListWidget(), w.TextEdit(), w.ToolButton(), w.ProgressBar(), w.Slider()]
            page = w.ToolButton()
            for o in made + [page]:
                t.deleteWidget(o.w())
            res = {"calls": [raised(made[0].selectedIndexes), raised(made[1].append, "x")[0],
                             raised(made[2].setText, "x")[0], raised(made[3].value)[0], raised(made[4].setValue, 1)[0]],
                   "page": raised(w.empty.addTab, page, "x")[0], "count": w.empty.count()}
            out(**res)
            """)
        self.assertEqual(r["calls"], [["RuntimeError", "The widget of this object has been deleted"]] +
                         ["RuntimeError"] * 4)
        self.assertEqual(r["page"], "TypeError")
        self.assertEqual(r["count"], 0)


class ScreenshotTests(Case):
    @unittest.skipUnless(os.environ.get("ZV_SCREENSHOT_DIR"), "screenshots only on request")
    def test_value_controls_screenshot(self):
        path = os.path.join(os.environ["ZV_SCREENSHOT_DIR"], "value_controls.png")
        r, _ = self.scenario(VALUES + """
            w.setTitle("Lists, tabs and sliders")
            w.list.setItems(["first row", "second row", "third row", "fourth row"])
            w.list.setItemChecked(0, 1)
            w.list.setItemChecked(2, 1)
            w.list.setItemChecked(1, 0)
            w.list.setItemChecked(3, 0)
            w.list.setItemSelected(1, 1)
            w.text.append("first paragraph")
            w.text.append("second paragraph ✓")
            w.tabs.setCurrentIndex(1)
            w.tabs.setTabText(1, "Ëins")
            w.empty.addTab(w.spare, "Added page")
            w.tool.setText("Tool ✓")
            w.bar.setValue(40)
            w.hslider.setValue(60)
            w.vslider.setValue(25)
            w.setSize(360, 720)
            t.processEvents(50)
            out(saved=t.grab(w.w(), %r))
            """ % path, offscreen="x11" if os.environ.get("DISPLAY") else True)
        self.assertEqual(r, {"saved": True})


if __name__ == "__main__":
    unittest.main()
