"""The module pyzarvogui (the whole graphical suite started from a Python process) and the
module pyprintout (HTML printed to PDF files).

Every scenario runs in its own /usr/bin/python3 process on the fixture of test_pyzarvo: a
temporary folder with a "zarvo.ini" (file device on); the GUI scenarios add the device-control
plug-in to it. Qt runs on the platform the environment names (offscreen in the test suite,
the X server of xvfb-run for a look at the windows).
"""
import os
import re
import shutil
import subprocess
import tempfile
import textwrap
import unittest

from test_pyzarvo import BIN_DIR, SIMHW, TEST_MODULE_DIR, ScenarioCase, run

DEVHELM = os.environ["ZV_DEVHELM_PLUGIN"]

# A call's result as ["ok", result], or its exception as [type name, text].
ATTEMPT = """
def attempt(call, *args):
    try:
        return ["ok", call(*args)]
    except Exception as e:
        return [type(e).__name__, str(e)]
"""

GUI = ("""
import __main__, threading
import pyzarvogui, pyguiprobe
with open(INI, "a") as ini:
    ini.write("Plugins = %s\\n")
""" + ATTEMPT + """def has_app():
    try:
        pyguiprobe.topWindows()
        return True
    except RuntimeError:
        return False
def wait_running(seconds=30.0):
    return wait_for(lambda: pyzarvogui.isrunning() == 1, seconds)
""") % DEVHELM


class GuiCase(ScenarioCase):
    def setUp(self):
        self.home = tempfile.TemporaryDirectory(prefix="pyzarvoguihome")
        self.addCleanup(self.home.cleanup)

    def env(self, **extra):
        env = {"HOME": self.home.name, "XDG_CONFIG_HOME": os.path.join(self.home.name, "config"),
               "XDG_RUNTIME_DIR": self.home.name, "QT_QPA_PLATFORM": os.environ.get("QT_QPA_PLATFORM", "offscreen")}
        env.update(extra)
        return env

    def gui(self, body, timeout=120, module_dir=BIN_DIR, **extra):
        return self.scenario(GUI + textwrap.dedent(body), env_extra=self.env(**extra), timeout=timeout,
                             module_dir=module_dir)


class StartGuiTests(GuiCase):
    def test_script_drives_the_suite_and_ends_the_loop_with_its_code(self):
        shot = os.environ.get("ZV_PYZARVOGUI_SCREENSHOT") or os.path.join(self.home.name, "devicecontrol.png")
        r, stderr = self.gui("""
            seen = {}
            def f():
                seen["running"] = wait_running()
                z = pyzarvogui.zarvo
                seen["zarvo"] = type(z).__name__
                seen["capsule"] = hasattr(__main__, "__zarvopyintf")
                seen["thread"] = threading.current_thread() is not threading.main_thread()
                import pydevhelm
                devhelm = z.plugin("devhelm").privateInterface()
                seen["devhelm"] = type(devhelm).__name__
                dev = [d for d in z.devices() if d.deviceType() == z.ZV_DEVTYPE_DATADEV][0]
                seen["params"] = devhelm.setAcqParams(dev, 3, 0.01)
                seen["start"] = devhelm.start(dev)
                seen["ended"] = wait_for(lambda: devhelm.isRunning(dev) == 0, 30)
                seen["last"] = devhelm.lastAcqResult(dev)
                wait_for(lambda: any(w[0] == "PluginDevhelm::MainWindow" and w[3] for w in pyguiprobe.topWindows()), 10)
                time.sleep(0.5)
                seen["windows"] = [w for w in pyguiprobe.topWindows() if w[3]]
                seen["shot"] = pyguiprobe.grabWindow("PluginDevhelm::MainWindow", %r)
                import pyforma
                pyforma.app.exit(3)
            rc = pyzarvogui.startgui(f, ["-i", INI])
            out(rc=rc, seen=seen, zarvo=pyzarvogui.zarvo is None, capsule=hasattr(__main__, "__zarvopyintf"),
                err=pyzarvogui.getLasError(), running=pyzarvogui.isrunning(), app=has_app())
            # pyforma's object of the application that is gone refuses to run a loop; a second
            # start makes a new application and runs again.
            import pyforma
            def again():
                wait_running()
                pyforma.app.exit(4)
            out(stale=attempt(pyforma.app.exec), second=pyzarvogui.startgui(again, ["-i", INI]),
                second_zarvo=pyzarvogui.zarvo is None)
            """ % shot)
        self.assertEqual(r["rc"], 3, stderr)
        seen = r["seen"]
        self.assertEqual((seen["running"], seen["zarvo"], seen["capsule"], seen["thread"]), (True, "IZarvo", True, True))
        self.assertEqual(seen["devhelm"], "IDevhelm")
        self.assertEqual((seen["params"], seen["start"], seen["ended"], seen["last"]), (0, 0, True, 0))
        main = [w for w in seen["windows"] if w[0] == "PluginDevhelm::MainWindow"]
        self.assertEqual(len(main), 1, seen["windows"])
        self.assertTrue(main[0][2].startswith("Zarvo "), main[0])
        self.assertIn("FileDev", main[0][2])
        self.assertTrue(seen["shot"])
        with open(shot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        # After the loop the core is stopped and unpublished; the Qt application is gone.
        self.assertEqual((r["zarvo"], r["capsule"], r["err"], r["running"], r["app"]), (True, False, "", 0, False))
        self.assertNotIn("Dead lock detected", stderr)
        self.assertEqual(r["stale"], ["RuntimeError", "The Qt application of this Application object is gone"])
        self.assertEqual((r["second"], r["second_zarvo"]), (4, True))

    def test_without_a_function_the_core_exit_ends_the_loop(self):
        # No function: a Python thread stops the core while the loop runs; its exit ends the
        # loop (the plug-ins' windows closed on the GUI thread meanwhile).
        r, stderr = self.gui("""
            ends = {}
            def stopper():
                ends["running"] = wait_running()
                ends["args"] = pyzarvogui.zarvo.getCommandLineArguments()
                time.sleep(0.3)
                ends["exit"] = pyzarvogui.exit()
            t = threading.Thread(target=stopper)
            t.start()
            began = time.time()
            # Qt takes its own options; the core gets the rest.
            rc = pyzarvogui.startgui(None, ["zarvo", "-style", "Fusion", "-i", INI])
            t.join(30)
            out(rc=rc, ends=ends, alive=t.is_alive(), zarvo=pyzarvogui.zarvo is None, running=pyzarvogui.isrunning(),
                seconds=time.time() - began)
            """)
        args = r["ends"].pop("args", None)
        self.assertEqual((r["rc"], r["ends"], r["alive"]), (0, {"running": True, "exit": 0}, False), stderr)
        self.assertEqual(args[:2], ["zarvo", "-i"])
        self.assertEqual(len(args), 3)
        self.assertEqual((r["zarvo"], r["running"]), (True, 0))
        self.assertLess(r["seconds"], 60)

    def test_closing_all_windows_while_the_function_runs(self):
        # The device-control window ends the loop when it closes; the function still runs and
        # keeps a live core until it returns.
        r, stderr = self.gui("""
            seen = {}
            def f():
                wait_running()
                import pyforma
                pyforma.app.closeAllWindows()
                time.sleep(1.0)
                z = pyzarvogui.zarvo
                seen["running"] = pyzarvogui.isrunning()
                seen["count"] = z.deviceCount() if z is not None else None
                seen["visible"] = [w[0] for w in pyguiprobe.topWindows() if w[3]]
            rc = pyzarvogui.startgui(f, ["-i", INI])
            out(rc=rc, seen=seen, zarvo=pyzarvogui.zarvo is None, running=pyzarvogui.isrunning())
            """)
        self.assertEqual(r["rc"], 0, stderr)
        self.assertEqual(r["seen"]["running"], 1)
        self.assertGreaterEqual(r["seen"]["count"], 1)
        self.assertEqual(r["seen"]["visible"], [])
        self.assertEqual((r["zarvo"], r["running"]), (True, 0))
        # A function that never returns is stopped (SystemExit in its code) a few seconds
        # after the loop ended, before the core goes.
        r, stderr = self.gui("""
            seen = {"loops": 0}
            def f():
                wait_running()
                import pyforma
                pyforma.app.closeAllWindows()
                try:
                    while True:
                        seen["loops"] += 1
                        pyzarvogui.zarvo.deviceCount()
                        time.sleep(0.05)
                except SystemExit:
                    seen["stopped"] = pyzarvogui.isrunning()
                    raise
            began = time.time()
            rc = pyzarvogui.startgui(f, ["-i", INI])
            out(rc=rc, seen=seen, seconds=time.time() - began, running=pyzarvogui.isrunning())
            """)
        self.assertEqual((r["rc"], r["seen"].get("stopped"), r["running"]), (0, 1, 0), stderr)
        self.assertGreater(r["seen"]["loops"], 10)
        self.assertLess(r["seconds"], 60)

    def test_existing_qt_application(self):
        r, stderr = self.gui("""
            import pyforma
            # Made on another thread: refused before anything starts.
            t = threading.Thread(target=pyforma.App)
            t.start()
            t.join(30)
            out(other=[pyzarvogui.startgui(None, ["-i", INI]), pyzarvogui.getLasError(), pyzarvogui.isrunning()])
            """)
        self.assertEqual(r["other"], [-1018, "Qt application runs on another thread", 0], stderr)
        r, stderr = self.gui("""
            import pyforma
            app = pyforma.App()
            def f():
                wait_running()
                pyforma.app.exit(5)
            rc = pyzarvogui.startgui(f, ["-i", INI])
            out(rc=rc, app=has_app(), same=pyforma.App().id() == app.id(), running=pyzarvogui.isrunning())
            """)
        self.assertEqual((r["rc"], r["app"], r["same"], r["running"]), (5, True, True, 0), stderr)

    def test_arguments(self):
        r, stderr = self.gui("""
            out(number=attempt(pyzarvogui.startgui, 5), number_app=has_app(),
                tuple=attempt(pyzarvogui.startgui, None, ("-i", INI)),
                empty=attempt(pyzarvogui.startgui, None, ["a", ""]), int_item=attempt(pyzarvogui.startgui, None, ["-i", 2]),
                many=attempt(pyzarvogui.startgui, None, [], 1), app=has_app(), running=pyzarvogui.isrunning(),
                err=pyzarvogui.getLasError())
            """)
        self.assertEqual(r["number"], ["ValueError", "Function is not callable"], stderr)
        self.assertFalse(r["number_app"])
        self.assertEqual(r["tuple"][0], "TypeError")
        self.assertEqual(r["empty"][0], "ValueError")
        self.assertEqual(r["int_item"], ["TypeError", "Object type int is not string"])
        self.assertEqual(r["many"][0], "TypeError")
        self.assertEqual((r["app"], r["running"], r["err"]), (False, 0, ""))
        docs = self.gui("""
            out(doc=pyzarvogui.__doc__, funcs={n: getattr(pyzarvogui, n).__doc__ for n in
                ("start", "startgui", "isrunning", "exit", "getLasError")}, zarvo=pyzarvogui.zarvo,
                debug=pyzarvogui._isDebugMode)
            """)[0]
        self.assertEqual(docs["doc"], "This module provides an interface to zarvo")
        self.assertEqual(docs["funcs"], {"start": "Start Zarvo without GUI", "startgui": "Start Zarvo with GUI",
                                         "isrunning": "If zarvo is running", "exit": "Exit zarvo",
                                         "getLasError": "return last error from ZarvoLoader"})
        self.assertEqual((docs["zarvo"], docs["debug"]), (None, False))

    def test_loader_failures(self):
        r, stderr = self.gui("""
            called = []
            out(start=pyzarvogui.start(["-i", INI]), running=pyzarvogui.isrunning())
            out(gui=pyzarvogui.startgui(called.append, ["-i", INI]), err=pyzarvogui.getLasError(), app=has_app(),
                called=called, exit=pyzarvogui.exit(), after=pyzarvogui.isrunning())
            began = time.time()
            rc = pyzarvogui.startgui(called.append, ["-i", INI + ".missing"])
            out(init=rc, init_err=pyzarvogui.getLasError(), init_called=called, init_app=has_app(),
                init_seconds=time.time() - began, init_running=pyzarvogui.isrunning(), ini=INI)
            """)
        self.assertEqual((r["start"], r["running"]), (0, 1), stderr)
        self.assertEqual((r["gui"], r["err"], r["app"], r["called"]), (-1018, "zarvo is running", False, []))
        self.assertEqual((r["exit"], r["after"]), (0, 0))
        self.assertEqual((r["init"], r["init_err"]), (-1042, 'Cannot initialize zvcore library: the main ini file '
                                                             '"%s.missing" does not exist' % r["ini"]))
        self.assertEqual((r["init_called"], r["init_app"], r["init_running"]), ([], False, 0))
        self.assertLess(r["init_seconds"], 30)

        with tempfile.TemporaryDirectory(prefix="pyzarvoguimod") as moddir:
            # Links: the module takes the folder it was loaded from, not the link's target.
            for name in ("pyzarvogui.so", "pyzarvo.so"):
                os.symlink(os.path.join(BIN_DIR, name), os.path.join(moddir, name))
            script = """
                rc = pyzarvogui.startgui(print, ["-i", INI])
                out(rc=rc, err=pyzarvogui.getLasError(), running=pyzarvogui.isrunning(), app=has_app(),
                    zarvo=pyzarvogui.zarvo is None, capsule=hasattr(__main__, "__zarvopyintf"))
                """
            for name, core, err in [("no core library", None, "zvcore library path is not defined"),
                                    ("no zvSetGui", "pyfakecore.so", "ZvCore library is corrupted")]:
                with self.subTest(name):
                    target = os.path.join(moddir, "zvcore.so")
                    if os.path.exists(target):
                        os.remove(target)
                    if core:
                        shutil.copy(os.path.join(TEST_MODULE_DIR, core), target)
                    r, stderr = self.gui(script, module_dir=moddir)
                    self.assertEqual((r["rc"], r["err"], r["running"], r["app"]), (-1018, err, 0, False), stderr)
                    self.assertEqual((r["zarvo"], r["capsule"]), (True, False))


PDF = """
import pyprintout
""" + ATTEMPT

TABLE = ("<h2>Messung 7</h2><table border='1' cellpadding='4'><tr><th>Größe</th><th>Wert</th></tr>"
         "<tr><td>Pixelabstand µm</td><td>55 ± 1</td></tr><tr><td>Δ Schwelle (Čip 3)</td><td>4,5 keV</td></tr>"
         "<tr><td>検出器</td><td>Ω-Zähler</td></tr></table>")


class PrintoutTests(unittest.TestCase):
    def pdf(self, body, folder, **env):
        environment = dict(os.environ)
        environment.pop("QT_QPA_PLATFORM", None)
        environment.update({"HOME": folder, "XDG_RUNTIME_DIR": folder, "PYTHONPATH": os.pathsep.join([BIN_DIR, TEST_MODULE_DIR])})
        environment.update(env)
        code = PDF + "import json\nFOLDER = %r\n" % folder + textwrap.dedent(body)
        proc = subprocess.run(["/usr/bin/python3", "-c", code], cwd=folder, env=environment, capture_output=True,
                              text=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        return proc.stdout

    @staticmethod
    def media_boxes(path):
        with open(path, "rb") as f:
            data = f.read()
        return data, re.findall(rb"/MediaBox \[0 0 ([\d.]+) ([\d.]+)\]", data)

    def test_pages_and_files(self):
        with tempfile.TemporaryDirectory(prefix="pyprintout") as folder:
            out = self.pdf("""
                import os
                print(json.dumps({
                    "empty": attempt(pyprintout.createPdfFromHtml, os.path.join(FOLDER, "empty.pdf"), ""),
                    "noext": attempt(pyprintout.createPdfFromHtml, os.path.join(FOLDER, "report"), "<p>x</p>"),
                    "table": attempt(pyprintout.createPdfFromHtml, os.path.join(FOLDER, "table.pdf"), %r),
                    "long": attempt(pyprintout.createPdfFromHtml, os.path.join(FOLDER, "long.pdf"),
                                    "".join("<p>Line %%d</p>" %% i for i in range(200))),
                    "doc": [pyprintout.__doc__, pyprintout.createPdfFromHtml.__doc__],
                }))
                """ % TABLE, folder)
            r = __import__("json").loads(out.splitlines()[-1])
            for key in ("empty", "noext", "table", "long"):
                self.assertEqual(r[key], ["ok", None], key)
            self.assertEqual(r["doc"], ["This module provides pdf support to Zarvo python",
                                        "createPdfFromHtml(filePath, html)"])
            for name, pages in (("empty.pdf", 1), ("report", 1), ("table.pdf", 1)):
                data, boxes = self.media_boxes(os.path.join(folder, name))
                self.assertTrue(data.startswith(b"%PDF-"), name)
                self.assertEqual([(float(w), float(h)) for w, h in boxes], [(595.0, 842.0)] * pages, name)
            _, boxes = self.media_boxes(os.path.join(folder, "long.pdf"))
            self.assertGreater(len(boxes), 1)
            self.assertTrue(all((float(w), float(h)) == (595.0, 842.0) for w, h in boxes))
            if shutil.which("pdftoppm"):
                png = os.environ.get("ZV_PYPRINTOUT_PNG") or os.path.join(folder, "table")
                subprocess.run(["pdftoppm", "-png", "-r", "60", "-singlefile", os.path.join(folder, "table.pdf"), png],
                               check=True, timeout=60)
                with open(png + ".png", "rb") as f:
                    self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
            if shutil.which("pdftotext"):
                text = subprocess.run(["pdftotext", os.path.join(folder, "table.pdf"), "-"], capture_output=True,
                                      text=True, timeout=60).stdout
                for word in ("Größe", "55 ± 1", "Čip", "Ω-Zähler"):
                    self.assertIn(word, text)

    def test_bad_input(self):
        with tempfile.TemporaryDirectory(prefix="pyprintout") as folder:
            out = self.pdf("""
                import errno
                import os
                missing = os.path.join(FOLDER, "no", "such", "dir", "x.pdf")
                print(json.dumps({
                    "missing": attempt(pyprintout.createPdfFromHtml, missing, "<p>x</p>"),
                    "missing_file": os.path.exists(missing),
                    "folder": attempt(pyprintout.createPdfFromHtml, FOLDER, "<p>x</p>"),
                    "nul": attempt(pyprintout.createPdfFromHtml, os.path.join(FOLDER, "nul.pdf"), "a\\0b"),
                    "nul_file": os.path.exists(os.path.join(FOLDER, "nul.pdf")),
                    "one": attempt(pyprintout.createPdfFromHtml, os.path.join(FOLDER, "one.pdf")),
                    "number": attempt(pyprintout.createPdfFromHtml, 5, "x"),
                    "empty_path": attempt(pyprintout.createPdfFromHtml, "", "x"),
                    "after": attempt(pyprintout.createPdfFromHtml, os.path.join(FOLDER, "after.pdf"), "<p>ok</p>"),
                    # The system's words in this process's language of messages, which the
                    # application's start took from the environment.
                    "enoent": os.strerror(errno.ENOENT),
                    "eisdir": os.strerror(errno.EISDIR),
                }))
                """, folder)
            r = __import__("json").loads(out.splitlines()[-1])
            self.assertEqual(r["missing"][0], "OSError")
            self.assertIn(os.path.join(folder, "no", "such", "dir", "x.pdf"), r["missing"][1])
            self.assertIn(r["enoent"], r["missing"][1])
            self.assertFalse(r["missing_file"])
            self.assertEqual(r["folder"][0], "OSError")
            self.assertIn(r["eisdir"], r["folder"][1])
            self.assertEqual(r["nul"][0], "ValueError")
            self.assertFalse(r["nul_file"])
            self.assertEqual(r["one"][0], "TypeError")
            self.assertEqual(r["number"][0], "TypeError")
            self.assertEqual(r["empty_path"][0], "OSError")
            self.assertEqual(r["after"], ["ok", None])

    def test_inside_a_running_gui(self):
        # In a process whose Qt application runs (pyforma's), the call uses it.
        with tempfile.TemporaryDirectory(prefix="pyprintout") as folder:
            out = self.pdf("""
                import os, pyforma
                app = pyforma.App()
                path = os.path.join(FOLDER, "in_app.pdf")
                print(json.dumps({"r": attempt(pyprintout.createPdfFromHtml, path, "<b>x</b>"),
                                  "same": pyforma.App().id() == app.id()}))
                """, folder, QT_QPA_PLATFORM="offscreen")
            r = __import__("json").loads(out.splitlines()[-1])
            self.assertEqual((r["r"], r["same"]), (["ok", None], True))
            _, boxes = self.media_boxes(os.path.join(folder, "in_app.pdf"))
            self.assertEqual(len(boxes), 1)


if __name__ == "__main__":
    unittest.main()
