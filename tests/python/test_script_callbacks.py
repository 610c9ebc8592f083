"""Scripts whose callbacks end, whose settings and files the scripting plug-in keeps or
refuses, and whose windows go: each case is a process of its own (/usr/bin/python3, or the
graphical program with a start-up script), bounded by a time-out, as the script-ending tests
are.
"""
import os
import textwrap
import unittest

from test_pyzarvo import BIN_DIR, PYTHON, SIMHW, TEST_MODULE_DIR
import test_script_endings as endings
from test_script_endings import PRELUDE, EndingCase

# The plain-process cases need no core settings.
PLAIN_PRELUDE = PRELUDE.replace('INI = os.environ["ZV_INI"]\n', "")

FORM = """<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0"><widget class="QWidget" name="Form"><layout class="QVBoxLayout" name="box">
<item><widget class="QPushButton" name="push"><property name="text"><string>Leave</string></property></widget></item>
</layout></widget></ui>"""


class PlainCallbackExitTests(EndingCase):
    # pyforma in /usr/bin/python3: a callback that calls sys.exit under the application's loop
    # ends the loop, and the process ends with the callback's code; any other exception is
    # shown and the loop goes on.
    SCRIPT = """
        sys.path.insert(0, os.environ["ZV_PY_TEST_DIR"])
        import pyforma, pyformatest as t
        how = %r
        app = pyforma.App([])
        w = pyforma.loadFromUiString(%r)
        def fails():
            raise ValueError("from the button")
        w.push.clicked = {"exit5": lambda: sys.exit(5), "exit": lambda: sys.exit(), "raise": fails,
                          "outside": lambda: sys.exit(4)}.get(how, lambda: None)
        def on_event(kind, ident, name):
            # 17: the window is shown, inside the loop.
            if kind == 17 and how == "handler":
                sys.exit(3)
            if kind == 17:
                t.click(w.push.w())
        w.setEventHandler(on_event)
        def work(a):
            w.show()
            time.sleep(1.0)
            print("the loop went on", flush=True)
            a.exit(0)
        if how == "outside":
            # Clicked before any loop runs: the loop is never entered.
            t.click(w.push.w())
        if how == "events":
            # Reached by the script's own event processing: that call raises it.
            w.push.clicked = lambda: sys.exit(6)
            w.show()
            t.click(w.push.w())
            pyforma.processEvents(0)
            print("after the events", flush=True)
        rc = app.exec(work)
        print("after the loop", rc, flush=True)
        """

    def test_sys_exit_in_a_callback_ends_the_loop_with_its_code(self):
        cases = [("exit5", 5, False), ("exit", 0, False), ("handler", 3, False), ("outside", 4, False),
                 ("events", 6, False), ("raise", 0, True)]
        for how, code, goes_on in cases:
            with self.subTest(how=how):
                ending = self.finish([PYTHON, "-c", PLAIN_PRELUDE + textwrap.dedent(self.SCRIPT % (how, FORM))], 60)
                self.assertEqual(ending.code, code, ending.stdout + ending.stderr)
                self.assertEqual("after the loop 0" in ending.stdout, goes_on, ending.stdout + ending.stderr)
                self.assertEqual("the loop went on" in ending.stdout, goes_on, ending.stdout)
                self.assertEqual("ValueError: from the button" in ending.stderr, how == "raise", ending.stderr)
                self.assertNotIn("Fatal Python error", ending.stderr)
                self.assertNotIn("after the events", ending.stdout)


class ProgramCase(EndingCase):
    # The graphical program with the scripting plug-in and a start-up script, as the
    # script-ending tests run it.
    PROGRAM_PRELUDE = endings.ProgramConsoleTests.PROGRAM_PRELUDE
    program = endings.ProgramConsoleTests.program
    notes = endings.ProgramConsoleTests.__dict__["notes"]

    def settings_path(self):
        return os.path.join(self.folder, "configs", "pyconsola.ini")

    def program_with_settings(self, startup, settings, timeout=90):
        """Runs the program with the start-up script and the plug-in's settings file as given
        (settings None: the file left as the last run left it)."""
        ini = endings.write_ini(self.folder, "hwlibs/none", [os.path.join(BIN_DIR, "libpyconsola.so")])
        path = os.path.join(self.folder, "startup.py")
        with open(path, "w") as f:
            f.write(self.PROGRAM_PRELUDE + textwrap.dedent(startup))
        if settings is not None:
            with open(self.settings_path(), "w") as f:
                f.write(settings.replace("@STARTUP@", path))
        self.env.update({"ZV_RESULTS": os.path.join(self.folder, "results.txt"), "ZVSIMHW_DEVICES": "",
                         "ZV_FOLDER": self.folder})
        return self.finish([os.path.join(BIN_DIR, "ZarvoPro"), "--allow-multiple-instances", "-i", ini], timeout)


PROBE_BUILT = any(n.startswith("pyguiprobe") for n in os.listdir(TEST_MODULE_DIR))


@unittest.skipUnless(PROBE_BUILT, "the window probe module is not built")
class ProgramCallbackTests(ProgramCase):
    # The graphical program: a start-up script's button whose callback calls sys.exit, or
    # raises, on the GUI thread. The console shows it and the program goes on.
    def test_sys_exit_in_a_button_callback_leaves_the_program_running(self):
        ending = self.program("""
            import pyforma
            w = pyforma.loadFromUiString(%r)
            w.show()
            def fails():
                raise ValueError("from the button")
            w.push.clicked = lambda: sys.exit(0)
            first = probe.clickButton("Leave", 10)
            shown = wait_for(lambda: "SystemExit: 0" in console_text(), 10)
            w.push.clicked = lambda: sys.exit(7)
            second = probe.clickButton("Leave", 10)
            w.push.clicked = fails
            third = probe.clickButton("Leave", 10)
            # Each write of the traceback is a paragraph of its own.
            traceback = wait_for(lambda: 'raise ValueError("from the button")' in console_text(), 10)
            note(first=first, second=second, third=third, shown=shown, traceback=traceback,
                 seven="SystemExit: 7" in console_text(),
                 answers=probe.clickButton("no such button", 10),
                 console=console_text(), windows=[x[0] for x in probe.topWindows() if x[3]])
            quit_program()
            """ % FORM)
        self.assertEndedCleanly(ending)
        n = self.notes(ending)
        for name in ("first", "second", "third"):
            self.assertGreaterEqual(n[name], 0, (name, n))
            self.assertLess(n[name], 5, (name, n))
        # The GUI thread still answers: no button of that text, but no time-out either.
        self.assertEqual(n["answers"], -2)
        self.assertEqual((n["shown"], n["seven"], n["traceback"]), (True, True, True), n)
        self.assertIn("ScriptingWindow", n["windows"])



@unittest.skipUnless(PROBE_BUILT, "the window probe module is not built")
class ProgramSettingsTests(ProgramCase):
    # The scripting window saves its settings into the plug-in's file, which also holds the
    # start-up script and keys the window does not know.
    def test_the_startup_script_and_other_keys_stay_after_the_window_was_shown(self):
        opened = os.path.join(self.folder, "opened.py")
        with open(opened, "w") as f:
            f.write("x = 1\n")
        startup = """
            runs = len(open(RESULTS).read().splitlines()) if os.path.exists(RESULTS) else 0
            note(**{"run%d" % runs: True, "windows": [w[0] for w in probe.topWindows() if w[3]]})
            quit_program()
            """
        cases = [
            ("opened file", "[Settings]\nStartupScript = @STARTUP@\nDebug = true\n[OpenedFiles]\nFile = %s\n"
                            "[Other]\nKeep = yes\nKeep = again\n" % opened),
            ("older list form", "[Settings]\nStartupScript = @STARTUP@\n[RecentFiles]\nRecentFiles = %s\n"
                                "[Other]\nKeep = yes\nKeep = again\n" % opened),
        ]
        for name, settings in cases:
            with self.subTest(name):
                results = os.path.join(self.folder, "results.txt")
                if os.path.exists(results):
                    os.remove(results)
                first = self.program_with_settings(startup, settings)
                self.assertEndedCleanly(first)
                with open(self.settings_path()) as f:
                    saved = f.read()
                # The second start runs the start-up script again from the saved file.
                second = self.program_with_settings(startup, None)
                self.assertEndedCleanly(second)
                n = self.notes(second)
                self.assertTrue(n.get("run0") and n.get("run1"), (n, saved))
                self.assertIn("ScriptingWindow", n["windows"])
                with open(self.settings_path()) as f:
                    text = f.read()
                self.assertIn("StartupScript = " + os.path.join(self.folder, "startup.py"), text)
                self.assertEqual(text.count("Keep = "), 2, text)
                self.assertIn(opened, text)
                # The window's own entries are there once each, not appended to the old ones.
                for key in ("RestartBeforeRun", "ClearBeforeRun", "Debug"):
                    self.assertEqual(text.count(key + " = "), 1, text)
                self.assertEqual(text.count(opened), 1, text)


class RefusedParameterTests(EndingCase):
    # Values a device cannot run are refused when they are given, with the device's code,
    # instead of being taken and failing (or never ending) later.
    BAD_TIMES = "[float('nan'), float('inf'), -1.0, 1e300]"

    def test_a_series_refuses_a_time_the_devices_cannot_run(self):
        ending = self.script("""
            import pyzarvo
            pyzarvo.start(["-i", INI])
            z = pyzarvo.zarvo
            import pytrelmo
            pair = [d for d in z.devices() if d.deviceType() == 1][:2]
            refused = [[repr(t), pytrelmo.startTrelmoes(pair[0], pair[1], t, 2, os.path.abspath("a.zmf"),
                                                        os.path.abspath("b.zmf")), pytrelmo.acqRunning()]
                       for t in %s]
            rc = pytrelmo.startTrelmoes(pair[0], pair[1], 0.01, 2, os.path.abspath("a.zmf"), os.path.abspath("b.zmf"))
            done = wait_for(lambda: pytrelmo.currentAcq() >= 2 and pytrelmo.acqRunning() == 0, 30)
            out(refused=refused, rc=rc, done=done, exit=pyzarvo.exit())
            """ % self.BAD_TIMES, hwlibs=SIMHW, devices="mpx2,mpx2")
        self.assertEndedCleanly(ending)
        r = ending.results
        for time, rc, running in r["refused"]:
            self.assertEqual((rc, running), (-1005, 0), time)
        self.assertEqual((r["rc"], r["done"], r["exit"]), (0, True, 0))

    def test_the_device_control_refuses_acquisition_values_outside_the_devices_limits(self):
        ending = self.script("""
            import pyzarvogui
            sys.path.insert(0, os.environ["ZV_PY_TEST_DIR"])
            import pyguiprobe
            seen = {}
            def work():
                wait_for(lambda: pyzarvogui.isrunning() == 1, 30)
                z = pyzarvogui.zarvo
                import pydevhelm
                devhelm = z.plugin("devhelm").privateInterface()
                dev = [d for d in z.devices() if d.deviceType() == 1][0]
                wait_for(lambda: any(w[0] == "PluginDevhelm::MainWindow" and w[3] for w in pyguiprobe.topWindows()), 20)
                seen["limits"] = [dev.acqTimeMin(), dev.acqTimeMax()]
                seen["refused"] = [[count, repr(t), devhelm.setAcqParams(dev, count, t)]
                                   for count, t in [(-5, 0.01), (0, 0.01)] + [(1, t) for t in %s]]
                # Long enough to be seen running: the start reaches the window through its
                # event queue, so an end awaited at once could be the time before the start.
                seen["taken"] = devhelm.setAcqParams(dev, 2, 0.5)
                seen["start"] = devhelm.start(dev)
                seen["began"] = wait_for(lambda: devhelm.isRunning(dev) == 1, 30)
                seen["ended"] = wait_for(lambda: devhelm.isRunning(dev) == 0, 30)
                seen["last"] = devhelm.lastAcqResult(dev)
                import pyforma
                pyforma.app.exit(0)
            rc = pyzarvogui.startgui(work, ["-i", INI])
            out(rc=rc, seen=seen)
            """ % self.BAD_TIMES, hwlibs=SIMHW, devices="mpx2", plugins=[os.environ["ZV_DEVHELM_PLUGIN"]])
        self.assertEndedCleanly(ending)
        r = ending.results
        self.assertEqual(r["rc"], 0, ending.stderr[-3000:])
        seen = r["seen"]
        for count, time, rc in seen["refused"]:
            self.assertEqual(rc, -1005, (count, time, seen["limits"]))
        self.assertEqual((seen["taken"], seen["start"], seen["began"], seen["ended"], seen["last"]),
                         (0, 0, True, True, 0), seen)


class WindowLifetimeTests(EndingCase):
    # Windows the script made: one that is closed and no longer referenced is deleted, with
    # its widgets; one the script holds stays and can be shown again.
    def test_closed_windows_that_the_script_dropped_are_deleted(self):
        code = """
            sys.path.insert(0, os.environ["ZV_PY_TEST_DIR"])
            import pyforma, pyformatest as t
            app = pyforma.App([])
            def settle():
                for _ in range(3):
                    t.processEvents(1)
            def rss_mb():
                with open("/proc/self/statm") as f:
                    return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1e6
            def top_windows():
                return pyforma.app.id() and len([w for w in __import__("pyguiprobe").topWindows()])
            def cycle(count):
                for i in range(count):
                    w = pyforma.MainWindow() if i %% 2 else pyforma.loadFromUiString(%r)
                    w.show()
                    w.close()
                    del w
                    settle()
            cycle(50)
            before_windows, before_rss = top_windows(), rss_mb()
            cycle(1000)
            after_windows, after_rss = top_windows(), rss_mb()
            # Held: closed, still there, shown again with its button.
            held = pyforma.loadFromUiString(%r)
            held.show()
            held.close()
            settle()
            held.show()
            settle()
            held_visible, held_text = held.isVisible(), held.push.text()
            # Dropped while shown: deleted once it is closed.
            shown = pyforma.MainWindow()
            shown.show()
            del shown
            settle()
            shown_kept = top_windows()
            app.closeAllWindows()
            settle()
            out(before=[before_windows, before_rss], after=[after_windows, after_rss], held=[held_visible, held_text],
                shown_kept=shown_kept, closed_all=top_windows(), held_alive=held.isVisible() is False)
            """ % (FORM, FORM)
        # Under the address sanitizer freed memory waits in its quarantine (256 MB by default):
        # a small one lets the figure show what stays.
        if "ASAN_OPTIONS" in self.env or "asan" in self.env.get("LD_PRELOAD", ""):
            self.env["ASAN_OPTIONS"] = self.env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=4"
        ending = self.finish([PYTHON, "-c", PLAIN_PRELUDE + textwrap.dedent(code)], 240)
        self.assertEqual(ending.code, 0, ending.stdout + ending.stderr[-3000:])
        r = ending.results
        (before_windows, before_rss), (after_windows, after_rss) = r["before"], r["after"]
        self.assertEqual(after_windows, before_windows, r)
        # 1,000 windows that stayed took about 2 MB each; a generous bound for the allocator.
        self.assertLess(after_rss - before_rss, 60, r)
        self.assertEqual(r["held"], [True, "Leave"])
        self.assertEqual(r["shown_kept"], before_windows + 2, r)
        self.assertEqual(r["closed_all"], before_windows + 1, r)
        self.assertTrue(r["held_alive"])


if __name__ == "__main__":
    unittest.main()
