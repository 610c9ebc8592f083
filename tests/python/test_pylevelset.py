"""pylevelset on the real equalization plug-in: a script drives a device's equalization window
in the graphical suite started from Python (pyzarvogui), and every call that cannot be carried
out raises with its reason, also under pyzarvo.start(), which runs no GUI.

Every scenario runs in its own /usr/bin/python3 process on the fixture of test_pyzarvo (the
simulated devices of the simulated hardware library), with the equalization plug-in listed.
"""
import os
import tempfile
import textwrap
import unittest

from test_privintf import PrivCase
from test_pyzarvo import ScenarioCase

PLUGIN = os.environ["ZV_EQUALIZATION_PLUGIN"]

COMMON = """
import os, threading
with open(INI, "a") as ini:
    ini.write("Plugins = %s\\n")
MPX2, MPX3, TPX3, TPX2 = 1, 2, 3, 4
def first(z, device_type):
    return [d for d in z.devices() if d.deviceType() == device_type][0]
def attempt(call, *args):
    try:
        return ["ok", call(*args)]
    except Exception as e:
        return [type(e).__name__, str(e)]
""" % PLUGIN

# The suite's loop on the main thread, the body as work(z, eq) on its own thread; the loop
# ends when the body has returned (or raised: the scenario's exit code then fails the test).
GUI = COMMON + """
import pyzarvogui
seen = {}
def work():
    try:
        wait_for(lambda: pyzarvogui.isrunning() == 1, 30)
        z = pyzarvogui.zarvo
        import pylevelset
        body(z, z.plugin("equalization").privateInterface(), seen)
    except BaseException:
        import traceback
        seen["exception"] = traceback.format_exc()
    finally:
        import pyforma
        pyforma.app.exit(0)
"""
RUN_GUI = """
rc = pyzarvogui.startgui(work, ["-i", INI])
out(rc=rc, seen=seen)
"""

# The Medipix2's window made (shown or not) and set for a short run on the simulated detector:
# no FBK optimization and no threshold adjustment, a coarse scan over a fixed range.
GUI += """
def fast_mpx2(z, eq, show):
    dev = first(z, MPX2)
    eq.showWindow(dev, show)
    for name, value in [("FbkOptimization", "0"), ("ThlAdjust", "0"), ("AutoRange", "0"), ("From", "100"),
                        ("To", "400"), ("Step", "8"), ("Spacing", "2")]:
        eq.setParameter(dev, name, value)
    return dev
"""


class LevelsetCase(ScenarioCase):
    def setUp(self):
        self.home = tempfile.TemporaryDirectory(prefix="pylevelsethome")
        self.addCleanup(self.home.cleanup)

    def gui(self, body, devices, timeout=240):
        env = {"HOME": self.home.name, "XDG_CONFIG_HOME": os.path.join(self.home.name, "config"),
               "XDG_RUNTIME_DIR": self.home.name, "QT_QPA_PLATFORM": "offscreen", "ZVSIMHW_DEVICES": devices}
        r, stderr = self.scenario(GUI + textwrap.dedent(body) + RUN_GUI, env_extra=env, timeout=timeout)
        self.assertEqual(r.get("rc"), 0, stderr)
        self.assertNotIn("exception", r["seen"], r["seen"].get("exception"))
        return r["seen"], stderr


class RunTests(LevelsetCase):
    def test_a_medipix2_equalization_from_a_script(self):
        distrib = os.path.join(self.home.name, "distrib.txt")
        seen, stderr = self.gui("""
            def body(z, eq, seen):
                dev = fast_mpx2(z, eq, 1)
                seen["start"] = eq.start(dev)
                # The start is posted: it counts as running at once.
                seen["running_at_once"] = eq.isRunning(dev)
                seen["second"] = attempt(eq.start, dev)
                seen["ended"] = wait_for(lambda: eq.isRunning(dev) == 0, 180)
                seen["error"] = eq.getResult(dev, "LastError")
                seen["masked"] = eq.getResult(dev, "Masked")
                seen["mean"] = eq.getResult(dev, "MeanEq[0]")
                seen["save"] = eq.saveDistribToFile(dev, %r)
                seen["saved"] = wait_for(lambda: os.path.exists(%r) and os.path.getsize(%r) > 0, 30)
                # Another run, aborted: it ends without a failure.
                eq.start(dev)
                wait_for(lambda: eq.isRunning(dev) == 1, 10)
                seen["abort"] = eq.abort(dev)
                seen["aborted"] = wait_for(lambda: eq.isRunning(dev) == 0, 60)
                seen["abort_error"] = eq.getResult(dev, "LastError")
            """ % (distrib, distrib, distrib), "mpx2")
        self.assertEqual((seen["start"], seen["running_at_once"]), (None, 1), stderr)
        self.assertEqual(seen["second"][0], "RuntimeError")
        self.assertIn("is running already", seen["second"][1])
        self.assertTrue(seen["ended"], stderr)
        self.assertEqual(seen["error"], "")
        self.assertTrue(seen["masked"].isdigit(), seen)
        self.assertTrue(seen["mean"].isdigit(), seen)
        self.assertIsNone(seen["save"])
        self.assertTrue(seen["saved"])
        with open(distrib) as f:
            lines = f.read().splitlines()
        # X values, then Y values, per line of the plot, tab after each value.
        self.assertGreaterEqual(len(lines), 2)
        self.assertTrue(all(line.endswith("\t") for line in lines), lines[:2])
        self.assertEqual((seen["abort"], seen["aborted"], seen["abort_error"]), (None, True, ""))

    def test_a_failed_run_tells_its_reason(self):
        # With FBK optimization on, the simulated Medipix2's counts do not follow FBK: the run
        # fails, and the script reads why instead of a result that looks like success.
        seen, stderr = self.gui("""
            def body(z, eq, seen):
                dev = fast_mpx2(z, eq, 0)
                eq.setParameter(dev, "FbkOptimization", "1")
                eq.start(dev)
                seen["ended"] = wait_for(lambda: eq.isRunning(dev) == 0, 180)
                seen["error"] = eq.getResult(dev, "LastError")
            """, "mpx2")
        self.assertTrue(seen["ended"], stderr)
        self.assertEqual(seen["error"], "Optimizing FBK failed")

    def test_timepix3_and_timepix2_runs_start_and_abort(self):
        seen, stderr = self.gui("""
            def body(z, eq, seen):
                for kind in (TPX3, TPX2):
                    dev = first(z, kind)
                    eq.showWindow(dev, 1)
                    eq.start(dev)
                    started = wait_for(lambda: eq.isRunning(dev) == 1, 10)
                    time.sleep(1)
                    eq.abort(dev)
                    ended = wait_for(lambda: eq.isRunning(dev) == 0, 60)
                    seen[str(kind)] = [started, ended, eq.getResult(dev, "LastError")]
            """, "tpx3,tpx2")
        self.assertEqual(seen, {"3": [True, True, ""], "4": [True, True, ""]}, stderr)


class RefusalTests(LevelsetCase):
    def test_each_call_that_cannot_be_carried_out_raises_its_reason(self):
        folder = self.home.name
        seen, stderr = self.gui("""
            def body(z, eq, seen):
                mpx2, mpx3, tpx3, tpx2 = first(z, MPX2), first(z, MPX3), first(z, TPX3), first(z, TPX2)
                filedev = [d for d in z.devices() if d.deviceType() not in (MPX2, MPX3, TPX3, TPX2)][0]
                before = [("start", mpx2), ("isRunning", mpx2), ("getResult", mpx2, "Masked")]
                seen["before"] = [attempt(getattr(eq, c[0]), *c[1:]) for c in before]
                for dev in (mpx2, mpx3, tpx3, tpx2):
                    eq.showWindow(dev, 0)
                cases = [
                    ("showWindow", filedev, 1),
                    ("start", mpx3), ("isRunning", mpx3), ("getResult", mpx3, "Masked"),
                    ("setParameter", tpx3, "Count", "1"), ("getResult", tpx3, "MeanEq"),
                    ("setParameter", mpx2, "count", "1"), ("setParameter", mpx2, "Count", "ten"),
                    ("setParameter", mpx2, "Time", "nan"), ("setParameter", mpx2, "TimepixMode", "2"),
                    ("setParameter", tpx2, "Bias", "1.5"),
                    ("getResult", mpx2, "MeanEq[1]"), ("getResult", mpx2, "MeanEq[x]"),
                    ("getResult", tpx2, "Mean"),
                    ("saveDistribToFile", mpx2, %r), ("saveDistribToFile", mpx2, %r),
                    ("saveDistribToFile", mpx2, ""),
                ]
                seen["cases"] = [attempt(getattr(eq, c[0]), *c[1:]) for c in cases]
                accepted = [("setParameter", mpx2, "Time", "0.5"), ("setParameter", tpx2, "AnalogMasking", "1"),
                            ("getResult", mpx2, "Masked[3]"), ("getResult", tpx2, "StdDevEq"),
                            ("getResult", tpx3, "LastError"), ("isRunning", tpx3), ("abort", tpx2),
                            ("showWindow", mpx3, 0)]
                seen["accepted"] = [attempt(getattr(eq, c[0]), *c[1:]) for c in accepted]
            """ % (os.path.join(folder, "missing", "d.txt"), folder), "mpx2,mpx3,tpx3,tpx2")
        no_window = "device 'SimMpx2 C0' has no equalization window yet: make it with showWindow(device, 1)"
        for got in seen["before"]:
            self.assertEqual(got[0], "RuntimeError", got)
            self.assertIn(no_window, got[1])
        expected = [
            ("RuntimeError", "IEqualization.showWindow: device 'FileDevice 0' has no equalization window: "
                             "equalization serves Medipix2/Timepix, Medipix3, Timepix3 and Timepix2 devices"),
            ("RuntimeError", "IEqualization.start: the Medipix3 equalization window of device 'SimMpx3 M3C0' is not "
                             "driven by scripts: it takes only showWindow"),
            ("RuntimeError", "IEqualization.isRunning: the Medipix3 equalization window"),
            ("RuntimeError", "IEqualization.getResult: the Medipix3 equalization window"),
            ("RuntimeError", "IEqualization.setParameter: the Timepix3 equalization window takes no parameters"),
            ("ValueError", "IEqualization.getResult: unknown result 'MeanEq' of the Timepix3 equalization window; "
                           "its results are LastError"),
            ("ValueError", "IEqualization.setParameter: unknown parameter 'count' of the Medipix2/Timepix "
                           "equalization window; its parameters are ThCount, ThlCoarse"),
            ("ValueError", "IEqualization.setParameter: parameter 'Count' takes a whole number, not 'ten'"),
            ("ValueError", "IEqualization.setParameter: parameter 'Time' takes a number, not 'nan'"),
            ("ValueError", "IEqualization.setParameter: parameter 'TimepixMode' takes a whole number from 0 to 1, "
                           "not '2'"),
            ("ValueError", "IEqualization.setParameter: parameter 'Bias' takes a whole number, not '1.5'"),
            ("ValueError", "IEqualization.getResult: result 'MeanEq[1]': device 'SimMpx2 C0' has no chip 1 "
                           "(its chips are 0 to 0)"),
            ("ValueError", "IEqualization.getResult: result 'MeanEq[x]': the chip index in brackets is not"),
            ("ValueError", "IEqualization.getResult: unknown result 'Mean' of the Timepix2 equalization window; "
                           "its results are Masked, MeanMin, StdDevMin, MeanMax, StdDevMax, MeanEq, StdDevEq "
                           "and LastError"),
            ("ValueError", "IEqualization.saveDistribToFile: cannot write the distributions of device 'SimMpx2 C0' "
                           "to '%s': its folder %s does not exist" % (os.path.join(folder, "missing", "d.txt"),
                                                                      os.path.join(folder, "missing"))),
            ("ValueError", "IEqualization.saveDistribToFile: cannot write the distributions of device 'SimMpx2 C0' "
                           "to '%s': it is a folder" % folder),
            ("ValueError", "IEqualization.saveDistribToFile: cannot write the distributions of device 'SimMpx2 C0' "
                           "to '': no file name given"),
        ]
        self.assertEqual(len(seen["cases"]), len(expected))
        for (kind, text), got in zip(expected, seen["cases"]):
            with self.subTest(text):
                self.assertEqual(got[0], kind, got)
                self.assertTrue(got[1].startswith(text), got[1])
        self.assertEqual(seen["accepted"], [["ok", None], ["ok", None], ["ok", "0"], ["ok", "0"], ["ok", ""],
                                            ["ok", 0], ["ok", None], ["ok", None]], stderr)


class NoGuiTests(LevelsetCase):
    def test_under_the_core_alone_every_call_names_the_missing_gui(self):
        env = {"HOME": self.home.name, "ZVSIMHW_DEVICES": "mpx2,tpx3"}
        r, stderr = self.scenario(COMMON + textwrap.dedent("""
            import pyzarvo
            pyzarvo.start(["-i", INI])
            z = pyzarvo.zarvo
            import pylevelset
            eq = z.plugin("equalization").privateInterface()
            dev = first(z, MPX2)
            calls = [("showWindow", dev, 1), ("start", dev), ("abort", dev), ("isRunning", dev),
                     ("saveDistribToFile", dev, "d.txt"), ("setParameter", dev, "Count", "1"),
                     ("getResult", dev, "Masked")]
            out(type=type(eq).__name__, calls=[attempt(getattr(eq, c[0]), *c[1:]) for c in calls],
                exit=pyzarvo.exit())
            """), env_extra=env)
        self.assertEqual(r["type"], "IEqualization")
        for got in r["calls"]:
            self.assertEqual(got[0], "RuntimeError", got)
            self.assertIn("there is no GUI", got[1])
            self.assertIn("pyzarvogui.startgui", got[1])
        self.assertEqual(r["exit"], 0)


class WrapperTests(PrivCase):
    def test_a_refused_call_raises_and_is_not_made(self):
        # The recording fake refuses a first text "refused" as a wrong value and "busy" as a
        # call that cannot be made now.
        r, _ = self.api("""
            import pylevelset
            e = fakes.fake("equalization")
            tpx3 = first(3)
            out(value=error(e.setParameter, tpx3, "refused", "1"), state=error(e.getResult, tpx3, "busy"),
                file=error(e.saveDistribToFile, tpx3, "busy"), calls=fakes.calls(),
                fine=e.setParameter(tpx3, "Count", "1"), fine_calls=fakes.calls())
            """)
        self.assertEqual(r["value"], "ValueError: IEqualization.setParameter: setParameter refused")
        self.assertEqual(r["state"], "RuntimeError: IEqualization.getResult: getResultStr busy")
        self.assertEqual(r["file"], "RuntimeError: IEqualization.saveDistribToFile: saveDistribToFile busy")
        self.assertEqual(r["calls"], [])
        self.assertIsNone(r["fine"])
        self.assertEqual(r["fine_calls"], ["setParameter(dev3,'Count','1')"])


if __name__ == "__main__":
    unittest.main()
