"""PropertyTreeView objects of a loaded form, as a plain /usr/bin/python3 process sees them:
typed rows in groups, the read-back, the generic add and set by the value's Python type, and
what is refused with which error (nothing changes then). The user's edits in the view and
the model behind the object are checked by the embedding test."""

import unittest

from test_pyforma import Case

FORM = """<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0">
 <widget class="QWidget" name="Form">
  <layout class="QVBoxLayout" name="box">
   <item><widget class="QPropertyTreeView" name="tree"/></item>
  </layout>
 </widget>
</ui>"""

# An App, the form's window `w` and its tree `p`; get(group, name) reads a row back or gives
# the error as [type, text].
TREE = """
            app = pyforma.App([])
            w = pyforma.loadFromUiString(%r)
            p = w.tree
            def get(group, name):
                try:
                    return p.getProperty(group, name)
                except BaseException as e:
                    return [type(e).__name__, str(e)]
""" % FORM

METHODS = [
    ("expandAll", "expandAll()"), ("collapseAll", "collapseAll()"),
    ("addString", "addString(group, name, value, isEditable=True)"),
    ("addList", "addList(group, name, [values], isEditable=True)"),
    ("addInt", "addInt(group, name, value, min, max, isEditable=True)"),
    ("addDouble", "addDouble(group, name, value, min, max, prec, isEditable=True)"),
    ("addBool", "addBool(group, name, value, isEditable=True)"),
    ("getProperty", "getProperty(group, name)"), ("setInt", "setInt(group, name, value)"),
    ("setDouble", "setDouble(group, name, value)"), ("setBool", "setBool(group, name, value)"),
    ("setString", "setString(group, name, value)"), ("setList", "setList(group, name, [values])"),
    ("setListSelectedText", "setListSelectedText(group, name, selValue)"),
    ("setColumnWidth", "setColumnWidth(column, width)"), ("clear", "clear()"),
    ("itemExists", "itemExists(group, name) -> bool"), ("addItem", "addItem(group, name, value: Any)"),
    ("getItemValue", "getItemValue(group, name)"), ("setItemValue", "setItemValue(group, name, value: Any)"),
]


def exists(group, name):
    return ["KeyError", "'Item by group: %s and name %s exists'" % (group, name)]


def no_exists(group, name):
    return ["KeyError", "'Item by group: %s and name %s no exists'" % (group, name)]


MISSING = ["Exception", "map::at:  key not found"]
EMPTY = ["ValueError", "group or name is empty"]
UNSUPPORTED = ["BaseException", "Unsupported type"]


class PropertyTreeTests(Case):
    def test_type_methods_and_member(self):
        r, _ = self.scenario(TREE + """
            own = [m for m in type(p).__dict__ if not m.startswith("__")]
            out(name=type(p).__name__, doc=type(p).__doc__, own=own[:own.index("w")],
                docs=[getattr(type(p), m).__doc__ for m in own[:own.index("w")]],
                member=type(p).changed.__doc__, changed=p.changed, same=pyforma.getWidget(p.w()) is p,
                common="setEventHandler" in own)
            """)
        self.assertEqual(r["name"], "PropertyTreeView")
        self.assertEqual(r["doc"], "PropertyTreeView object")
        self.assertEqual(r["own"], [m[0] for m in METHODS])
        self.assertEqual(r["docs"], [m[1] for m in METHODS])
        self.assertEqual(r["member"], "Edit changed signal")
        self.assertIsNone(r["changed"])
        self.assertTrue(r["same"])
        self.assertTrue(r["common"])

    def test_typed_adds_sets_and_read_back(self):
        r, _ = self.scenario(TREE + """
            res = {}
            p.addInt("g", "i")
            p.addDouble("g", "d")
            p.addBool("g", "b", 3)
            p.addString("h", "s", "Grüße")
            p.addString("h", "e")
            res["defaults"] = [get("g", "i"), get("g", "d"), get("g", "b"), get("h", "s"), get("h", "e"),
                               [type(get("g", n)).__name__ for n in "idb"]]
            res["same_read"] = [p.getItemValue("g", n) == p.getProperty("g", n) for n in "idb"]
            # A second add of any kind leaves the first row as it was.
            res["again"] = [raised(p.addInt, "g", "i", 5), raised(p.addString, "g", "i", "x"),
                            raised(p.addList, "g", "i", ["x"]), raised(p.addItem, "g", "i", 1.5), get("g", "i")]
            # One name in two groups: two rows.
            p.addInt("h", "i", 9)
            res["two_groups"] = [get("g", "i"), get("h", "i")]
            # group a_b with name c and group a with name b_c share one key.
            p.addInt("a_b", "c", 4)
            res["shared"] = [raised(p.addInt, "a", "b_c"), p.itemExists("a", "b_c"), get("a", "b_c"),
                             p.itemExists("a", "c")]
            # Values are stored unchanged whatever the row's kind and limits.
            p.setInt("g", "d", 7)
            p.setInt("g", "i", 5000000)
            p.setBool("g", "b", 2)
            p.addInt("g", "wide", 50, 100, 10)
            p.setDouble("g", "d", 2.5)
            p.setString("h", "s", "neu")
            res["sets"] = [get("g", "d"), get("g", "i"), get("g", "b"), get("g", "wide"), get("h", "s")]
            p.setInt("g", "d", 7)
            p.setBool("g", "b", 0)
            res["sets2"] = [get("g", "d"), type(get("g", "d")).__name__, get("g", "b")]
            res["never_added"] = [raised(p.setInt, "g", "nope", 1), raised(p.setString, "zz", "i", "x")]
            out(**res)
            """)
        self.assertEqual(r["defaults"], [0, 0.0, True, "Grüße", "", ["int", "float", "bool"]])
        self.assertEqual(r["same_read"], [True] * 3)
        self.assertEqual(r["again"], [exists("g", "i")] * 4 + [0])
        self.assertEqual(r["two_groups"], [0, 9])
        self.assertEqual(r["shared"], [exists("a", "b_c"), True, 4, False])
        self.assertEqual(r["sets"], [2.5, 5000000, True, 50, "neu"])
        self.assertEqual(r["sets2"], [7.0, "float", False])
        self.assertEqual(r["never_added"], [no_exists("g", "nope"), no_exists("zz", "i")])

    def test_list_rows(self):
        r, _ = self.scenario(TREE + """
            res = {}
            p.addList("g", "first", ["x", "y"])
            p.addList("g", "named", ["x", "y"], value="y")
            p.addList("g", "none", [])
            res["added"] = [get("g", "first"), get("g", "named"), get("g", "none")]
            res["refused"] = [raised(p.addList, "g", "e2", [], value="q"), raised(p.addList, "new", "z", ["x", "y"], 1, "z"),
                              raised(p.addList, "g", "up", ["x"], value="X"),
                              raised(p.addList, "g", "int", ["x", 1]), raised(p.addList, "g", "empty", ["x", ""]),
                              raised(p.addList, "g", "tuple", ("x",))]
            res["after_refused"] = [p.itemExists(g, n) for g, n in
                                    (("g", "e2"), ("new", "z"), ("g", "up"), ("g", "int"), ("g", "empty"))]
            # setList: [] keeps the selection, [p, q] selects p.
            p.setList("g", "named", [])
            res["kept"] = get("g", "named")
            p.setList("g", "named", ["p", "q"])
            res["replaced"] = get("g", "named")
            res["setList_bad"] = [raised(p.setList, "g", "named", ["a", 2]), get("g", "named")]
            # setListSelectedText stores any text; setItemValue with a str selects, with a list replaces.
            p.setListSelectedText("g", "named", "outside")
            res["selected"] = get("g", "named")
            p.setItemValue("g", "named", "q")
            res["item_str"] = get("g", "named")
            p.setItemValue("g", "named", ["m", "n"])
            res["item_list"] = get("g", "named")
            # On a row that is no list row nothing changes.
            p.addInt("g", "i", 3)
            res["not_list"] = [raised(p.setList, "g", "i", ["a"]), raised(p.setListSelectedText, "g", "i", "a"),
                               raised(p.setItemValue, "g", "i", ["a"]), get("g", "i"),
                               raised(p.setListSelectedText, "g", "gone", "a")]
            out(**res)
            """)
        self.assertEqual(r["added"], ["x", "y", ""])
        not_in = ["KeyError", "'Value is not in list'"]
        self.assertEqual(r["refused"], [not_in, not_in, not_in, ["TypeError", "Object type int is not string"],
                                        ["Exception", "Failed to extract UTF-8 character"],
                                        ["TypeError", "argument 3 must be list, not tuple"]])
        self.assertEqual(r["after_refused"], [False] * 5)
        self.assertEqual(r["kept"], "y")
        self.assertEqual(r["replaced"], "p")
        self.assertEqual(r["setList_bad"][1], "p")
        self.assertEqual(r["setList_bad"][0], ["TypeError", "Object type int is not string"])
        self.assertEqual(r["selected"], "outside")
        self.assertEqual(r["item_str"], "q")
        self.assertEqual(r["item_list"], "m")
        not_list = ["TypeError", "Item by group: g and name i is not a list"]
        self.assertEqual(r["not_list"], [not_list, not_list, not_list, 3, no_exists("g", "gone")])

    def test_generic_add_and_set(self):
        r, _ = self.scenario(TREE + """
            class Sub(int):
                pass
            res = {}
            p.addItem("g", "b", True)
            p.addItem("g", "i", 1)
            p.addItem("g", "d", 1.0)
            p.addItem("g", "s", "text")
            p.addItem("g", "l", ["u", "v"])
            res["added"] = [[get("g", n), type(get("g", n)).__name__] for n in "bidsl"]
            res["unsupported"] = [raised(p.addItem, "g", "x", v) for v in (None, (1,), {}, Sub(3))]
            res["none_added"] = p.itemExists("g", "x")
            p.addItem("g", "lim", 5, minimum=0, maximum=10, editable=0)
            p.addItem("g", "pd", 2.25, prec=3)
            p.addItem("g", "lv", ["u", "v"], value="v")
            res["keywords"] = [get("g", "lim"), get("g", "pd"), get("g", "lv"),
                               raised(p.addItem, "g", "k", 5, value=6)[0], p.itemExists("g", "k"),
                               raised(p.addItem, "g", "k2", 5, colour=1)[0], raised(p.addItem, "g", "k3")[0]]
            p.setItemValue("g", "i", "now text")
            p.setItemValue("g", "s", 4)
            p.setItemValue("g", "b", False)
            p.setItemValue("g", "d", 3.5)
            res["set"] = [get("g", "i"), get("g", "s"), get("g", "b"), get("g", "d")]
            res["set_errors"] = [raised(p.setItemValue, "g", "missing", 1), raised(p.setItemValue, "g", "missing", None),
                                 raised(p.setItemValue, "g", "i", None), raised(p.setItemValue, "g", "i", Sub(1)),
                                 raised(p.setItemValue, "g", "i", (1,)), p.itemExists("g", "missing")]
            out(**res)
            """)
        self.assertEqual(r["added"], [[True, "bool"], [1, "int"], [1.0, "float"], ["text", "str"], ["u", "str"]])
        self.assertEqual(r["unsupported"], [UNSUPPORTED] * 4)
        self.assertFalse(r["none_added"])
        self.assertEqual(r["keywords"], [5, 2.25, "v", "TypeError", False, "TypeError", "TypeError"])
        # A text stored in an int row reads back as the int it converts to.
        self.assertEqual(r["set"], [0, "4", False, 3.5])
        self.assertEqual(r["set_errors"], [MISSING, MISSING, UNSUPPORTED, UNSUPPORTED, UNSUPPORTED, False])

    def test_empty_names_clear_and_view_calls(self):
        r, _ = self.scenario(TREE + """
            res = {}
            res["empty"] = [raised(p.addInt, "", "n"), raised(p.addList, "g", "", ["x"]), raised(p.setInt, "", "n", 1),
                            raised(p.setList, "g", "", []), raised(p.itemExists, "", "n"), get("", "n"), get("g", ""),
                            raised(p.setItemValue, "", "n", 1)]
            p.addInt("g", "i", 1)
            p.addString("h", "s", "x")
            w.show()
            p.expandAll()
            p.collapseAll()
            p.setColumnWidth(0, 150)
            p.setColumnWidth(7, -3)
            res["args"] = [raised(p.expandAll, 1)[0], raised(p.collapseAll, 1)[0], raised(p.setInt, "g", "i", v=1)[0],
                           raised(p.getProperty, "g")[0]]
            p.clear(1, 2)
            res["cleared"] = [p.itemExists("g", "i"), get("g", "i"), raised(p.setInt, "g", "i", 1)]
            p.addInt("g", "i", 2)
            res["again"] = get("g", "i")
            out(**res)
            """)
        self.assertEqual(r["empty"], [EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, MISSING, MISSING, MISSING])
        self.assertEqual(r["args"], ["TypeError"] * 4)
        self.assertEqual(r["cleared"], [False, MISSING, no_exists("g", "i")])
        self.assertEqual(r["again"], 2)

    def test_script_threads_add_set_and_clear(self):
        # Every call ends in its result or in the error of a row another thread took away.
        r, _ = self.scenario(TREE + """
            import os, threading, time
            sys.path.insert(0, os.environ["ZV_PY_TEST_DIR"])
            import pyformatest as t
            errors = []
            def setter():
                for k in range(300):
                    try:
                        p.setInt("g", "i", k)
                        p.getProperty("g", "i")
                    except KeyError as e:
                        if "no exists" not in str(e):
                            errors.append(str(e))
                    except Exception as e:
                        if str(e) != "map::at:  key not found":
                            errors.append(repr(e))
            def clearer():
                for k in range(300):
                    p.clear()
                    try:
                        p.addInt("g", "i", k)
                    except KeyError as e:
                        errors.append(str(e))
            threads = [threading.Thread(target=setter), threading.Thread(target=clearer)]
            serve_until_ended(threads, 40, 10, 1)
            out(errors=errors, alive=[th.is_alive() for th in threads], exists=p.itemExists("g", "i"))
            """)
        self.assertEqual(r["errors"], [])
        self.assertEqual(r["alive"], [False, False])
        self.assertTrue(r["exists"])


if __name__ == "__main__":
    unittest.main()
