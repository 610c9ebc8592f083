"""Scripts that end, stop or block while the core, a series, a GUI callback or the console
still works: each case is a process of its own (/usr/bin/python3, or the graphical program
with a start-up script), bounded by a time-out. A case passes only when the process ends by
itself with status 0 and the core's log ends with "Log closed.".
"""
import json
import os
import subprocess
import tempfile
import textwrap
import unittest

from test_pyzarvo import BIN_DIR, PYTHON, SIMHW, TEST_MODULE_DIR

PRELUDE = """
import json, os, sys, threading, time
def out(**values):
    print("RESULT " + json.dumps(values), flush=True)
def wait_for(predicate, seconds=10.0):
    end = time.time() + seconds
    while not predicate() and time.time() < end:
        time.sleep(0.01)
    return predicate()
INI = os.environ["ZV_INI"]
def show_console_and_run(zarvo, path, seen, seconds=20.0):
    # Shows the Python Scripting window and runs the file in it, again while it is busy.
    import pypyconsola
    p = zarvo.plugin("pyconsola").privateInterface()
    seen["show"] = p.showWindow()
    end = time.time() + seconds
    while time.time() < end:
        seen["run"] = p.runScript(path)
        if seen["run"] == 0:
            break
        time.sleep(0.1)
"""

FORM = """<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0"><widget class="QWidget" name="Form"><layout class="QVBoxLayout" name="box">
<item><widget class="QLabel" name="label"><property name="text"><string>idle</string></property></widget></item>
<item><widget class="QPushButton" name="push"><property name="text"><string>Go</string></property></widget></item>
</layout></widget></ui>"""


def write_ini(folder, hwlibs, plugins=()):
    path = os.path.join(folder, "zarvo.ini")
    with open(path, "w") as f:
        f.write("[Settings]\nLogRotateCount = 0\nLogStackTrace = false\nFileDevice = true\nCheckUpdates = false\n"
                "AppDataDir = {0}\nConfigsDir = {0}/configs\nLogsDir = {0}/logs\n[Hwlibs]\nHwlibs = {1}\n"
                "[Plugins]\n".format(folder, hwlibs))
        for plugin in plugins:
            f.write("Plugins = %s\n" % plugin)
    return path


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


class Ending:
    """What a finished process left: its status, output, results and the core's log."""

    def __init__(self, proc, folder):
        self.code = proc.returncode
        self.stdout, self.stderr = proc.stdout, proc.stderr
        self.results = {}
        for line in self.stdout.splitlines():
            if line.startswith("RESULT "):
                self.results.update(json.loads(line[len("RESULT "):]))
        log = os.path.join(folder, "logs", "log.log")
        self.log = read(log).splitlines() if os.path.exists(log) else []
        self.files = {}
        for name in ("results.txt", "python.log"):
            for place in (folder, os.path.join(folder, "logs")):
                path = os.path.join(place, name)
                if os.path.exists(path):
                    self.files[name] = read(path)


class EndingCase(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="zvending")
        os.makedirs(os.path.join(self.folder, "configs"))
        os.makedirs(os.path.join(self.folder, "logs"))
        runtime = os.path.join(self.folder, "runtime")
        os.makedirs(runtime, mode=0o700)
        self.env = dict(os.environ)
        self.env.update({"HOME": self.folder, "XDG_CONFIG_HOME": os.path.join(self.folder, "config"),
                         "XDG_RUNTIME_DIR": runtime, "QT_QPA_PLATFORM": "offscreen", "PYTHONDONTWRITEBYTECODE": "1",
                         "PYTHONPATH": os.pathsep.join([BIN_DIR, TEST_MODULE_DIR]), "ZV_PY_TEST_DIR": TEST_MODULE_DIR})

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.folder])

    def finish(self, argv, timeout, cwd=None):
        try:
            proc = subprocess.run(argv, cwd=cwd or self.folder, env=self.env, capture_output=True, text=True,
                                  timeout=timeout)
        except subprocess.TimeoutExpired as e:
            self.fail("the process did not end within %d s:\n%s%s" % (timeout, e.stdout, e.stderr))
        return Ending(proc, self.folder)

    def script(self, body, hwlibs="hwlibs/none", devices="", plugins=(), timeout=90):
        self.env["ZV_INI"] = write_ini(self.folder, hwlibs, plugins)
        self.env["ZVSIMHW_DEVICES"] = devices
        return self.finish([PYTHON, "-c", PRELUDE + textwrap.dedent(body)], timeout)

    def assertEndedCleanly(self, ending):
        self.assertEqual(ending.code, 0, "the process failed:\n" + ending.stdout + ending.stderr)
        self.assertTrue(ending.log, "no log written:\n" + ending.stderr)
        self.assertIn("Log closed.", ending.log[-1], "\n".join(ending.log[-15:]) + "\n" + ending.stderr)
        for text in ("pure virtual method called", "AddressSanitizer", "Caught signal"):
            self.assertNotIn(text, ending.stderr)


class SeriesTests(EndingCase):
    # A series of synchronised acquisitions on two simulated Medipix2 devices, still running
    # when the script stops the core or simply ends: the series ends first.
    def test_the_core_stops_under_a_running_series(self):
        for how in ("exit", "end"):
            with self.subTest(how=how):
                ending = self.script("""
                    import pyzarvo
                    pyzarvo.start(["-i", INI])
                    z = pyzarvo.zarvo
                    import pytrelmo
                    pair = [d for d in z.devices() if d.deviceType() == 1][:2]
                    rc = pytrelmo.startTrelmoes(pair[0], pair[1], 0.05, 1000, os.path.abspath("a.zmf"),
                                                os.path.abspath("b.zmf"))
                    saving = wait_for(lambda: pytrelmo.currentAcq() >= 2, 30)
                    if %r == "exit":
                        out(rc=rc, saving=saving, exit=pyzarvo.exit(), running=pytrelmo.acqRunning())
                    else:
                        out(rc=rc, saving=saving, exit=0, running=0)
                    """ % how, hwlibs=SIMHW, devices="mpx2,mpx2")
                self.assertEndedCleanly(ending)
                r = ending.results
                self.assertEqual((r["rc"], r["saving"], r["exit"], r["running"]), (0, True, 0, 0))
                self.assertIn("Finished", ending.stdout)
                self.assertTrue(any("All HW libraries unloaded." in line for line in ending.log))


class GuiThreadTests(EndingCase):
    # A script GUI (pyforma) beside the core started from the script (pyzarvo); the run's
    # "AcqFinished" callback, on the core's thread, sets a label on the GUI thread.
    START = """
        import pyzarvo, pyforma
        sys.path.insert(0, os.environ["ZV_PY_TEST_DIR"])
        import pyformatest as t
        pyzarvo.start(["-i", INI])
        z = pyzarvo.zarvo
        app = pyforma.App([])
        w = pyforma.loadFromUiString(%r)
        d = [d for d in z.devices() if d.deviceType() == 1][0]
        failures = []
        def finished(value):
            try:
                w.label.setText("frame %%d" %% value)
            except Exception as e:
                failures.append([type(e).__name__, str(e)])
        d.registerEvent("AcqFinished", finished, finished)
        """ % FORM

    def test_a_button_that_acquires_while_the_run_updates_a_label(self):
        # The GUI thread waits in the core call while the callback waits for the GUI
        # thread: its posted call is served meanwhile.
        for how in ("exit", "end"):
            with self.subTest(how=how):
                ending = self.script(textwrap.dedent(self.START) + textwrap.dedent("""
                    seen = {}
                    def go():
                        began = time.time()
                        seen["rc"] = d.doSimpleAcquisition(3, 0.01, 0, "")
                        seen["seconds"] = time.time() - began
                        seen["label"] = w.label.text()
                    w.show()
                    w.push.clicked = go
                    t.click(w.push.w())
                    t.processEvents(50)
                    out(seen=seen, failures=failures, frames=d.acqFrameCount(),
                        exit=pyzarvo.exit() if %r == "exit" else 0)
                    """ % how), hwlibs=SIMHW, devices="mpx2", timeout=60)
                self.assertEndedCleanly(ending)
                r = ending.results
                self.assertEqual(r["seen"]["rc"], 0)
                self.assertLess(r["seen"]["seconds"], 20)
                self.assertEqual(r["seen"]["label"], "frame 3")
                self.assertEqual((r["failures"], r["frames"], r["exit"]), ([], 3, 0))

    def test_the_core_stops_without_an_event_loop_while_the_run_updates_a_label(self):
        # The script never runs the event loop; the core stops on the GUI thread (its exit,
        # or the script's end) while a long run's callback asks that thread for the label.
        for how in ("exit", "end"):
            with self.subTest(how=how):
                ending = self.script(textwrap.dedent(self.START) + textwrap.dedent("""
                    def run():
                        d.doSimpleAcquisition(1000000, 0.01, 0, "")
                    worker = threading.Thread(target=run, daemon=True)
                    worker.start()
                    frames = wait_for(lambda: d.acqFrameCount() >= 1, 10)
                    began = time.time()
                    if %r == "exit":
                        out(frames=frames, exit=pyzarvo.exit(), seconds=time.time() - began, failures=failures[:1])
                    else:
                        out(frames=frames, exit=0, seconds=0, failures=[])
                    """ % how), hwlibs=SIMHW, devices="mpx2", timeout=60)
                self.assertEndedCleanly(ending)
                r = ending.results
                self.assertEqual((r["frames"], r["exit"]), (True, 0))
                self.assertLess(r["seconds"], 20)
                for failure in r["failures"]:
                    self.assertEqual(failure[0], "RuntimeError")
                    self.assertIn("waits for the core to stop", failure[1])


class HostedConsoleTests(EndingCase):
    # The suite started from the script (pyzarvogui) with the scripting plug-in, whose window
    # opens through its private interface: the console uses the script's own Python and
    # leaves it as it found it.
    def test_the_console_in_the_scripts_own_python(self):
        ending = self.script("""
            import __main__, pyzarvogui
            mark = os.path.abspath("mark.txt")
            with open("s.py", "w") as f:
                f.write("import sys\\nopen(%r, 'w').write(type(sys.stdout).__name__ + ' ' + str('zarvo' in dir()))\\n"
                        % mark)
            stdout, stderr = sys.stdout, sys.stderr
            path_before = list(sys.path)
            seen = {}
            def work():
                wait_for(lambda: pyzarvogui.isrunning() == 1, 30)
                show_console_and_run(pyzarvogui.zarvo, os.path.abspath("s.py"), seen)
                wait_for(lambda: os.path.exists(mark), 20)
                time.sleep(0.2)
                seen["mark"] = open(mark).read() if os.path.exists(mark) else None
                import pyforma
                pyforma.app.exit(0)
            rc = pyzarvogui.startgui(work, ["-i", INI])
            print("after the GUI")
            out(rc=rc, seen=seen, streams=[sys.stdout is stdout, sys.stderr is stderr],
                main_zarvo=hasattr(__main__, "zarvo"), quit=type(quit).__name__, path=sys.path == path_before,
                modules=[m for m in ("redirector", "console", "zarvo") if m in sys.modules])
            """, plugins=[os.path.join(BIN_DIR, "libpyconsola.so")], timeout=90)
        self.assertEndedCleanly(ending)
        r = ending.results
        self.assertEqual(r["rc"], 0)
        self.assertEqual(r["seen"], {"show": 0, "run": 0, "mark": "ConsoleRedirector True"})
        self.assertEqual((r["streams"], r["main_zarvo"], r["quit"], r["path"], r["modules"]),
                         ([True, True], False, "Quitter", True, []))
        self.assertIn("after the GUI", ending.stdout)


@unittest.skipUnless(os.path.exists(os.path.join(TEST_MODULE_DIR, "pyguiprobe.so")) or
                     any(n.startswith("pyguiprobe") for n in os.listdir(TEST_MODULE_DIR)),
                     "the window probe module is not built")
class ProgramConsoleTests(EndingCase):
    # The graphical program with the scripting plug-in and a start-up script, offscreen; the
    # script reaches the windows through the test module pyguiprobe and ends the program with
    # SIGINT, as a user's Ctrl-C would.
    PROGRAM_PRELUDE = """
import json, os, sys, time, threading, signal
sys.path.insert(0, %r)
import pyguiprobe as probe
RESULTS = os.environ["ZV_RESULTS"]
def note(**values):
    with open(RESULTS, "a") as f:
        f.write(json.dumps(values) + "\\n")
def wait_for(predicate, seconds=10.0):
    end = time.time() + seconds
    while not predicate() and time.time() < end:
        time.sleep(0.02)
    return predicate()
def console_text():
    return probe.widgetText("QPyConsole")
def quit_program():
    os.kill(os.getpid(), signal.SIGINT)
""" % TEST_MODULE_DIR

    def program(self, startup, hwlibs="hwlibs/none", devices="", timeout=90, extra_files=None):
        ini = write_ini(self.folder, hwlibs, [os.path.join(BIN_DIR, "libpyconsola.so")])
        path = os.path.join(self.folder, "startup.py")
        with open(path, "w") as f:
            f.write(self.PROGRAM_PRELUDE + textwrap.dedent(startup))
        for name, text in (extra_files or {}).items():
            with open(os.path.join(self.folder, name), "w") as f:
                f.write(self.PROGRAM_PRELUDE + textwrap.dedent(text))
        with open(os.path.join(self.folder, "configs", "pyconsola.ini"), "w") as f:
            f.write("[Settings]\nStartupScript = %s\n" % path)
        self.env.update({"ZV_RESULTS": os.path.join(self.folder, "results.txt"), "ZVSIMHW_DEVICES": devices,
                         "ZV_FOLDER": self.folder})
        return self.finish([os.path.join(BIN_DIR, "ZarvoPro"), "--allow-multiple-instances", "-i", ini], timeout)

    @staticmethod
    def notes(ending):
        values = {}
        for line in ending.files.get("results.txt", "").splitlines():
            values.update(json.loads(line))
        return values

    def test_the_window_of_a_startup_script_and_the_programs_end(self):
        # The window opened for the start-up script is closed by the program's end.
        ending = self.program("""
            note(windows=[w[0] for w in probe.topWindows() if w[3]])
            quit_program()
            """)
        self.assertEndedCleanly(ending)
        self.assertIn("ScriptingWindow", self.notes(ending)["windows"])
        self.assertFalse(any("Invalid menu item index" in line for line in ending.log), "\n".join(ending.log))

    def test_a_startup_scripts_traceback_names_its_file(self):
        ending = self.program("""
            threading.Timer(1.0, quit_program).start()
            def fails():
                raise ValueError("from the start-up script")
            fails()
            """)
        self.assertEndedCleanly(ending)
        log = ending.files.get("python.log", "")
        self.assertIn('File "%s"' % os.path.join(self.folder, "startup.py"), log)
        self.assertIn("ValueError: from the start-up script", log)
        self.assertNotIn("<stdin>", log)

    def test_run_script_from_the_running_code_and_from_another_thread(self):
        ending = self.program("""
            import pypyconsola
            p = zarvo.plugin("pyconsola").privateInterface()
            other = os.path.join(os.environ["ZV_FOLDER"], "other.py")
            began = time.time()
            note(first=p.runScript(other), first_s=time.time() - began)
            answers = {}
            def from_thread():
                began = time.time()
                answers["rc"] = p.runScript(other)
                answers["s"] = time.time() - began
            helper = threading.Thread(target=from_thread)
            helper.start()
            helper.join(30)
            note(thread=answers, missing=p.runScript("/no/such/file.py"), empty=p.runScript(""))
            time.sleep(0.3)
            note(refused_shown="Wait for finish process code!" in console_text(), first_done=False)
            """, extra_files={"other.py": """
            note(other_ran=True, after_first="first_done" in open(RESULTS).read())
            threading.Timer(0.5, quit_program).start()
            """})
        self.assertEndedCleanly(ending)
        n = self.notes(ending)
        self.assertEqual(n["first"], 0)
        self.assertLess(n["first_s"], 5)
        self.assertEqual(n["thread"]["rc"], -1024)
        self.assertLess(n["thread"]["s"], 5)
        self.assertEqual((n["missing"], n["empty"]), (-1010, 0))
        self.assertTrue(n["refused_shown"])
        self.assertTrue(n["other_ran"])
        self.assertTrue(n["after_first"], "the queued file ran after the code that queued it")

    def test_stop_ends_blocking_calls_and_restart_does_not_freeze(self):
        # The start-up script blocks in time.sleep; a thread of it presses Stop, then runs
        # scripts that block in a socket and in an acquisition and stops each, and presses
        # Restart while one sleeps. The GUI thread answers each press at once.
        blocks = {
            "sock.py": "import socket\na, b = socket.socketpair()\nnote(sock_started=True)\na.recv(1)\n"
                       "note(sock_returned=True)\n",
            "acq.py": "d = [d for d in zarvo.devices() if d.deviceType() == 1][0]\nnote(acq_started=True)\n"
                      "note(acq_rc=d.doSimpleAcquisition(1000000, 0.01, 0, ''))\n",
            "sleep.py": "note(sleep_started=True)\ntime.sleep(1000)\n",
        }
        ending = self.program("""
            import pypyconsola
            p = zarvo.plugin("pyconsola").privateInterface()
            folder = os.environ["ZV_FOLDER"]
            def aborted_count():
                return console_text().count("Code execution aborted.")
            def driver():
                time.sleep(1.0)
                note(stop_sleep=probe.triggerAction("ScriptingWindow", "acStop", 10))
                note(stopped_sleep=wait_for(lambda: aborted_count() >= 1, 10))
                for name, started, count in (("sock.py", "sock_started", 2), ("acq.py", "acq_started", 3)):
                    wait_for(lambda: p.runScript(os.path.join(folder, name)) == 0, 10)
                    wait_for(lambda: started in open(RESULTS).read(), 10)
                    time.sleep(0.5)
                    began = time.time()
                    note(**{"stop_" + name: probe.triggerAction("ScriptingWindow", "acStop", 10)})
                    note(**{"stopped_" + name: wait_for(lambda: aborted_count() >= count, 10),
                            "stop_s_" + name: time.time() - began})
                wait_for(lambda: p.runScript(os.path.join(folder, "sleep.py")) == 0, 10)
                wait_for(lambda: "sleep_started" in open(RESULTS).read(), 10)
                probe.quitLater(3000)
                note(restart_posted=True)
                # The restart ends this interpreter, and this thread with it.
                probe.triggerAction("ScriptingWindow", "acRestartInterpreter", 0)
            threading.Thread(target=driver, daemon=True).start()
            note(main_started=True)
            time.sleep(1000)
            note(main_returned=True)
            """, hwlibs=SIMHW, devices="mpx2", timeout=120, extra_files=blocks)
        self.assertEndedCleanly(ending)
        n = self.notes(ending)
        self.assertTrue(n["main_started"])
        self.assertNotIn("main_returned", n)
        for name in ("sleep", "sock.py", "acq.py"):
            self.assertGreaterEqual(n["stop_" + name], 0, name)
            self.assertLess(n["stop_" + name], 2, name)
            self.assertTrue(n["stopped_" + name], (name, n, ending.stderr[-3000:]))
        self.assertNotIn("sock_returned", n)
        self.assertNotEqual(n.get("acq_rc", -1007), 0)
        self.assertTrue(n["restart_posted"])


if __name__ == "__main__":
    unittest.main()
