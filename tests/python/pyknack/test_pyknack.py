"""The module pyknack in /usr/bin/python3: the calibration functions on plain lists, and the
cluster functions on Timepix3 pixel objects of the test module pyzarvotest, whose own copy of
the binding publishes its table before pyknack is imported (no core is needed for them).

Every scenario runs in a process of its own, so that what the C code prints can be read and
no scenario sees the module state of another.
"""
import json
import os
import subprocess
import sys
import textwrap
import unittest

PYTHON = "/usr/bin/python3"

HEADER = """
import json, sys
def out(**values):
    sys.stdout.write("RESULT " + json.dumps(values) + "\\n")
def fails(call, *args):
    try:
        call(*args)
        return None
    except Exception as e:
        return [type(e).__name__, str(e)]
"""

TABLE = """
import pyzarvotest
pyzarvotest.publish_binding("")
import pyknack
def pixels(events):
    return pyzarvotest.fake_pixels([], events)
def index(x, y):
    return y * 256 + x
"""


def run(script, prefix="", timeout=120):
    proc = subprocess.run([PYTHON, "-c", HEADER + prefix + textwrap.dedent(script)], capture_output=True, text=True,
                          timeout=timeout, env=dict(os.environ))
    if proc.returncode != 0:
        raise AssertionError("scenario failed (%d):\n%s\n%s" % (proc.returncode, proc.stdout, proc.stderr))
    result = {}
    lines = []
    for line in proc.stdout.splitlines():
        if line.startswith("RESULT "):
            result.update(json.loads(line[len("RESULT "):]))
        else:
            lines.append(line)
    return result, lines


class ImportTests(unittest.TestCase):
    def test_module_without_a_published_table(self):
        r, _ = run("""
            import pyknack
            out(doc=pyknack.__doc__, names=sorted(n for n in dir(pyknack) if not n.startswith("_")),
                peak=pyknack.calibGetSpectrumPeak([0, 1, 4, 1, 0], 0, 4),
                clusters=fails(pyknack.pixelsToClusters, None),
                params=fails(pyknack.pixelsToClustersWithParams, None, 0),
                docs=[pyknack.pixelsToClusters.__doc__, pyknack.pixelsToClustersWithParams.__doc__])
            """)
        self.assertEqual(r["doc"], "This module provides different utility functions")
        self.assertEqual(r["names"], ["calibFitGerf", "calibGetSpectrumPeak", "calibSmoothSpectrum", "pixelsToClusters",
                                      "pixelsToClustersWithParams"])
        self.assertEqual(r["peak"][0], 2.0)
        self.assertAlmostEqual(r["peak"][1], 0.56621, places=5)
        self.assertEqual(r["clusters"][0], "RuntimeError")
        self.assertIn("pyzarvo.start()", r["clusters"][1])
        self.assertEqual(r["params"][0], "RuntimeError")
        self.assertEqual(r["docs"], ["pixelsToClusters(pixels)", "pixelsToClustersWithParams(pixels,clusterData)"])


class CalibrationTests(unittest.TestCase):
    def test_peaks_and_bad_spectra(self):
        r, _ = run("""
            import pyknack
            peak = pyknack.calibGetSpectrumPeak
            out(short=peak([1, 5], 0, 1), first=peak([5, 1, 1, 1, 1], 0, 4), last=peak([0, 1, 2, 3, 9], 0, 4),
                past=peak([0, 1, 4, 1, 0, 0], 0, 1000), negative=peak([0, 1, 4, 1, 0], -1, -5),
                ints_and_floats=peak([0, 1.0, 4, 1, 0.0], 0, 4),
                tuple=fails(peak, (0, 1, 4, 1, 0), 0, 4), text=fails(peak, [0, 1, "4", 1, 0], 0, 4),
                count=fails(peak, [0, 1, 4, 1, 0], 0), kind=fails(peak, [0, 1, 4, 1, 0], 0.5, 4))
            """)
        self.assertEqual(r["short"], [0.0, 0.0])
        self.assertEqual(r["first"], [0.0, 0.0])
        self.assertEqual(r["last"], [0.0, 0.0])
        self.assertEqual(r["past"][0], 2.0)
        self.assertAlmostEqual(r["past"][1], 0.56621, places=5)
        self.assertEqual(r["negative"], [0.0, 0.0])
        self.assertEqual(r["ints_and_floats"][0], 2.0)
        self.assertEqual(r["tuple"][0], "TypeError")
        self.assertEqual(r["text"][0], "TypeError")
        self.assertEqual(r["count"][0], "TypeError")
        self.assertEqual(r["kind"][0], "TypeError")

    def test_edge_fit_prints_its_trial_point(self):
        r, lines = run("""
            import math, pyknack
            v = [0, 0, 8, 6, 4, 2, 2, 2, 20, 12, 12, 12, 12, 12, 12, 0]
            sys.stdout.flush()
            trial = pyknack.calibFitGerf(v, 2, 15, 0, 0)
            def model(x, mu=30.0, height=20.0, s=2.0, left=2.0, right=12.0):
                d = x - mu
                edge = left - (left - right) * 0.5 * (1 + math.erf(d / s / math.sqrt(2)))
                return edge + (height - (left + right) / 2) * math.exp(-(d / s) ** 2 / 2)
            synthetic = [model(i) for i in range(60)]
            fitted = pyknack.calibFitGerf(synthetic, 5, 55, 0, 500)
            out(trial=trial, fitted=fitted, v=v,
                nothing=pyknack.calibFitGerf([1, 2, 3], 0, 3, 0, 10),
                past=pyknack.calibFitGerf(v, 2, 400, 0, 10), negative=pyknack.calibFitGerf(v, -4, -1, 0, 10),
                text=fails(pyknack.calibFitGerf, v[:5] + ["x"], 0, 4, 0, 1))
            """)
        self.assertEqual(r["trial"][0], 0)
        self.assertEqual(r["trial"][1:3], [8.0, r["trial"][2]])
        self.assertAlmostEqual(r["trial"][2], 1.2739827, places=6)
        self.assertEqual(r["trial"][3:], [4.0, 12.0, 20.0, 0])
        self.assertEqual(lines[0], "TP: Mean:8.000000, Sigma: 1.273983, Left: 4.000000, RIght: 12.000000, height: 20.000000")
        # One line per call whose trial point was found: the two fits with a range inside the values.
        self.assertEqual(len([l for l in lines if l.startswith("TP: ")]), 2)
        self.assertEqual(r["fitted"][0], 1)
        self.assertAlmostEqual(r["fitted"][1], 30.0, delta=0.5)
        self.assertAlmostEqual(r["fitted"][2], 2.0, delta=0.3)
        self.assertEqual(len(r["fitted"]), 7)
        self.assertEqual(r["v"][8], 20, "the spectrum is not changed")
        for key in ("nothing", "past", "negative"):
            self.assertEqual(len(r[key]), 7, key)
            self.assertIsInstance(r[key][0], int, key)
        self.assertEqual(r["text"][0], "TypeError")

    def test_smoothing_in_place(self):
        r, _ = run("""
            import pyknack
            def smoothed(values, h):
                values = list(values)
                return [pyknack.calibSmoothSpectrum(values, h), values]
            bad = [1, 2, "x", 4]
            out(zero=smoothed([1, 2, 3], 0), two=smoothed([0, 0, 5, 0, 0], 2), wide=smoothed([1, 2, 3], 101),
                negative=smoothed([1, 2, 3], -1), edges=smoothed([3, 3, 3], 1), empty=smoothed([], 3),
                bad=[fails(pyknack.calibSmoothSpectrum, bad, 1), bad])
            """)
        self.assertEqual(r["zero"], [0, [1.0, 2.0, 3.0]])
        self.assertEqual(r["two"], [0, [1.0, 1.0, 1.0, 1.0, 1.0]])
        self.assertEqual(r["wide"], [0, [0.0, 0.0, 0.0]])
        self.assertEqual(r["negative"], [0, [0.0, 0.0, 0.0]])
        self.assertEqual(r["edges"], [0, [2.0, 3.0, 2.0]])
        self.assertEqual(r["empty"], [0, []])
        self.assertEqual(r["bad"][0][0], "TypeError")
        self.assertEqual(r["bad"][1], [1, 2, "x", 4], "a failed conversion changes nothing")


    def test_spectra_that_empty_themselves_while_they_are_read(self):
        # An item whose float conversion empties its list (the collector runs and new objects
        # take the freed memory): each function answers as for the plain list.
        r, _ = run("""
            import gc
            import pyknack
            class Emptying:
                def __init__(self, target, value):
                    self.target, self.value = target, value
                def __float__(self):
                    del self.target[:]
                    gc.collect()
                    self.filler = [object() for _ in range(64)]
                    return float(self.value)
            def emptying(values, at):
                items = list(values)
                items[at] = Emptying(items, values[at])
                return items
            spectrum = [0, 1, 2, 5, 9, 5, 2, 1, 0]
            smoothed = emptying(spectrum, 2)
            cases = {
                "peak": [pyknack.calibGetSpectrumPeak(emptying(spectrum, 1), 0, 8),
                         pyknack.calibGetSpectrumPeak(list(spectrum), 0, 8)],
                "gerf": [pyknack.calibFitGerf(emptying(spectrum, 4), 0, 9, 0, 0),
                         pyknack.calibFitGerf(list(spectrum), 0, 9, 0, 0)],
                "smooth": [[pyknack.calibSmoothSpectrum(smoothed, 1), smoothed],
                           [pyknack.calibSmoothSpectrum(list(spectrum), 1), None]],
            }
            plain = list(spectrum)
            pyknack.calibSmoothSpectrum(plain, 1)
            cases["smooth"][1][1] = plain
            out(cases=cases)
            """)
        for name, (changing, plain) in r["cases"].items():
            self.assertEqual(changing, plain, name)
        self.assertEqual(len(r["cases"]["smooth"][0][1]), 9)


class ClustersTests(unittest.TestCase):
    def test_hand_made_clusters_and_their_table(self):
        r, _ = run(prefix=TABLE, script="""
            events = [(100.0, 12.7, index(10, 10)), (101.0, 5.0, index(11, 10)), (102.0, 0.9, index(10, 11)),
                      (200000.0, 7.0, index(100, 100))]
            px = pixels(events)
            clusters = pyknack.pixelsToClusters(px)
            table, data = pyknack.pixelsToClustersWithParams(px, 1)
            _, nodata = pyknack.pixelsToClustersWithParams(px, 0)
            out(clusters=clusters, keys=table[0], rows=table[1:], data=data, nodata=nodata,
                types=[type(v).__name__ for v in table[1]])
            """)
        self.assertEqual(r["clusters"], [[[2570, 12.0, 100.0], [2571, 5.0, 101.0], [2826, 0.0, 102.0]],
                                         [[25700, 7.0, 200000.0]]])
        self.assertEqual(r["keys"], ["minToa", "maxToa", "centroidX", "centroidY", "volCentroidX", "volCentroidY",
                                     "size", "volume", "roundness", "minHeight", "maxHeight", "minX", "maxX", "minY",
                                     "maxY", "innterPixCount", "borderPixCount", "angle", "linearity", "length",
                                     "width"])
        self.assertEqual(r["types"], ["float"] * 6 + ["int", "float", "float"] + ["float"] * 6 + ["int", "int"] +
                         ["float"] * 4)
        row = dict(zip(r["keys"], r["rows"][0]))
        self.assertEqual([row["minToa"], row["maxToa"], row["size"]], [100.0, 102.0, 3])
        self.assertAlmostEqual(row["volume"], 18.6, places=4)
        self.assertAlmostEqual(row["centroidX"], 31 / 3, places=9)
        self.assertAlmostEqual(row["centroidY"], 31 / 3, places=9)
        self.assertEqual([row["minX"], row["maxX"], row["minY"], row["maxY"]], [10.0, 11.0, 10.0, 11.0])
        self.assertEqual(row["innterPixCount"] + row["borderPixCount"], 3)
        self.assertAlmostEqual(row["maxHeight"], 12.7, places=4)
        single = dict(zip(r["keys"], r["rows"][1]))
        self.assertEqual([single["size"], single["roundness"], single["linearity"]], [1, 1.0, 1.0])
        self.assertEqual(r["data"], r["clusters"])
        self.assertEqual(r["nodata"], [])

    def test_jumps_empty_objects_and_bad_arguments(self):
        r, _ = run(prefix=TABLE, script="""
            jump = pixels([(1000000.0, 3.0, index(5, 5)), (100.0, 4.0, index(6, 5))])
            empty = pixels([])
            outside = pixels([(10.0, 1.0, 65536), (11.0, 2.0, 70000), (12.0, 3.0, 7)])
            unbound = type(empty)()
            out(jump=pyknack.pixelsToClusters(jump), empty=[pyknack.pixelsToClusters(empty),
                pyknack.pixelsToClustersWithParams(empty, 1)], outside=pyknack.pixelsToClusters(outside),
                unbound=[pyknack.pixelsToClusters(unbound), pyknack.pixelsToClustersWithParams(unbound, 1)],
                foreign=[fails(pyknack.pixelsToClusters, [1, 2]), fails(pyknack.pixelsToClusters, None),
                         fails(pyknack.pixelsToClustersWithParams, empty, "x"),
                         fails(pyknack.pixelsToClustersWithParams, empty)])
            """)
        # Separate runs never join one cluster (the finished list is in time order).
        self.assertEqual(r["jump"], [[[1286, 4.0, 100.0]], [[1285, 3.0, 1000000.0]]])
        self.assertEqual(r["empty"][0], [])
        self.assertEqual(len(r["empty"][1]), 2)
        self.assertEqual(len(r["empty"][1][0]), 1)
        self.assertEqual(len(r["empty"][1][0][0]), 21)
        self.assertEqual(r["empty"][1][1], [])
        self.assertEqual(r["outside"], [[[7, 3.0, 12.0]]])
        self.assertEqual(r["unbound"], [-1, -1])
        for failure in r["foreign"]:
            self.assertEqual(failure[0], "TypeError")


if __name__ == "__main__":
    unittest.main()
