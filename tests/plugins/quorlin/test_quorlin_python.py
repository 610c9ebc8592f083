"""The 2 x 2 detector plug-in in a core started by /usr/bin/python3 through pyzarvo (no GUI
services): the plug-in is listed in the scenario's "zarvo.ini", its stored offsets are read
at start, and the filter found by name corrects frames with them.
"""
import os
import unittest

import test_pyzarvo
from test_pyzarvo import ScenarioCase

PLUGIN = os.environ["ZV_QUORLIN_PLUGIN"]

_write_ini = test_pyzarvo.write_ini


def write_ini_with_plugin(folder):
    path = _write_ini(folder)
    with open(path, "a") as f:
        f.write("Plugins = %s\n" % PLUGIN)
    os.makedirs(os.path.join(folder, "configs"), exist_ok=True)
    with open(os.path.join(folder, "configs", "quorlin.ini"), "w") as f:
        f.write("[Chip2]\nX = 3\n[Chip3]\nY = 3\n[Chip4]\nX = 3\nY = 3\n")
    return path


class FilterTests(ScenarioCase):
    def setUp(self):
        test_pyzarvo.write_ini = write_ini_with_plugin

    def tearDown(self):
        test_pyzarvo.write_ini = _write_ini

    def test_filter_by_name_corrects_a_frame_with_the_stored_offsets(self):
        r, _ = self.scenario("""
            pyzarvo.start(["-i", INI])
            z = pyzarvo.zarvo
            fm, m = z.filterMgr(), z.dataMgr()
            f = fm.filterByName("Quorlin")
            src = m.createFrame(512, 512, 2)
            src.setData([1] * (512 * 512))
            res = f.applyFilter(src.asIData(), 0).asIMpxFrame(0)
            data = res.data()
            w = res.width()
            cross = [data[r * w + c] for r in (0, 257, 514) for c in (0, 256, 257, 258, 259, 514)]
            small = m.createFrame(256, 256, 2)
            u32 = m.createFrame(512, 512, 5)
            replace = [f.applyFilterReplace(u32.asIData(), 0), u32.width(),
                       f.applyFilterReplace(src.asIData(), 0), src.width(), src.height()]
            out(name=f.filterName(), desc=f.filterDescription(), type=f.filterType(), gui=f.hasConfigGUI(),
                size=[res.width(), res.height(), res.frameType()], cross=cross,
                small=f.applyFilter(small.asIData(), 0), replace=replace,
                exit=pyzarvo.exit())
            """)
        self.assertEqual((r["name"], r["desc"], r["type"], r["gui"]), ("Quorlin", "Quorlin Correction", 1, True))
        self.assertEqual(r["size"], [515, 515, 2])
        # Rows 256-258 and columns 256-258 are the gap between the chips.
        self.assertEqual(r["cross"], [1, 0, 0, 0, 1, 1] + [0] * 6 + [1, 0, 0, 0, 1, 1])
        self.assertIsNone(r["small"])
        self.assertEqual(r["replace"], [-1005, 512, 0, 515, 515])
        self.assertEqual(r["exit"], 0)


if __name__ == "__main__":
    unittest.main()
