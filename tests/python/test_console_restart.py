"""The program's Python console while scripts leave threads running, stop late, replace the
console's stop handler or print a flood of output: each case is a process of its own (the
graphical program with a start-up script, or /usr/bin/python3 with pyzarvogui), bounded by a
time-out, and passes only when the process ends by itself with status 0 and the core's log
ends with "Log closed.".
"""
import os
import textwrap
import unittest

from test_pyzarvo import BIN_DIR, SIMHW
from test_script_endings import EndingCase, ProgramConsoleTests

# The output bounds hold for the plain build; a sanitizer build runs the console several times
# slower, beside the whole suite, so there they are three times as long (a window that froze
# as before would still take many times longer).
SLOWER = 3 if any(n in os.environ.get("LD_PRELOAD", "") for n in ("libasan", "libtsan")) else 1

# The start-up script's driver runs on a thread of its own; the start-up code itself ends.
DRIVER = """
import pypyconsola
p = zarvo.plugin("pyconsola").privateInterface()
folder = os.environ["ZV_FOLDER"]
def noted(key):
    return os.path.exists(RESULTS) and ('"%s"' % key) in open(RESULTS).read()
def run_file(name):
    end = time.time() + 20
    while time.time() < end:
        if p.runScript(os.path.join(folder, name)) == 0:
            return True
        time.sleep(0.05)
    return False
def guarded(body):
    # A driver that fails says how in the notes (and the program still ends).
    def run():
        try:
            body()
        except BaseException as e:
            note(driver_failed="%s: %s" % (type(e).__name__, e))
            quit_program()
    threading.Thread(target=run, daemon=True).start()
def python_log():
    path = os.path.join(folder, "logs", "python.log")
    return open(path, errors="replace").read() if os.path.exists(path) else ""
"""


class ConsoleCase(ProgramConsoleTests):
    def finish(self, argv, timeout, cwd=None):
        try:
            return super().finish(argv, timeout, cwd)
        except AssertionError:
            # What the scripts noted tells where it stopped.
            path = os.path.join(self.folder, "results.txt")
            print(open(path).read() if os.path.exists(path) else "nothing noted")
            raise

    def console_program(self, startup, prefix="", **kwargs):
        return self.program(DRIVER + prefix + textwrap.dedent(startup), **kwargs)

    def assertNoCrash(self, ending):
        self.assertEndedCleanly(ending)
        self.assertNotIn("Segmentation", ending.stderr)


# Only the cases below run here: the base's own cases run in test_script_endings.
for _name in [n for n in dir(ProgramConsoleTests) if n.startswith("test_")]:
    setattr(ConsoleCase, _name, None)


class RestartTests(ConsoleCase):
    # A thread of the start-up script loops on a call (an acquisition, a sleep) when Restart is
    # pressed: the thread is stopped first, and the restart goes through.
    LOOPS = {
        "acquisition": "d = [d for d in zarvo.devices() if d.deviceType() == 1][0]\n"
                       "def step():\n    d.doSimpleAcquisition(20, 0.02, 0, '')\n",
        "sleep": "def step():\n    time.sleep(0.1)\n",
    }

    def test_restart_with_a_daemon_thread_inside_a_call(self):
        for kind, step in self.LOOPS.items():
            with self.subTest(kind=kind):
                ending = self.console_program(prefix=step, startup="""
                    loops = [0]
                    def loop():
                        while True:
                            step()
                            loops[0] += 1
                    threading.Thread(target=loop, name="looper", daemon=True).start()
                    def driver():
                        note(looping=wait_for(lambda: loops[0] >= 2, 30))
                        probe.quitLater(8000)
                        note(restart_posted=True)
                        probe.triggerAction("ScriptingWindow", "acRestartInterpreter", 0)
                    guarded(driver)
                    """, hwlibs=SIMHW, devices="mpx2", timeout=120)
                self.assertNoCrash(ending)
                n = self.notes(ending)
                self.assertTrue(n["looping"] and n["restart_posted"], n)
                if kind == "acquisition":
                    # The thread's call was aborted by the restart's stop.
                    self.assertTrue(any("Acquisition aborted." in line for line in ending.log), ending.log[-20:])
                self.assertNotIn("Restart refused", ending.files.get("python.log", ""))
                self.assertNotIn("still running", ending.files.get("python.log", ""))

    def test_restart_with_a_non_daemon_thread(self):
        # A plain (non-daemon) thread is stopped like a daemon one; one that ignores the stop
        # is named, the restart is refused and the interpreter goes on serving.
        ending = self.console_program("""
            def loop():
                try:
                    while True:
                        time.sleep(0.1)
                except KeyboardInterrupt:
                    note(plain_stopped=True)
            threading.Thread(target=loop, name="plain").start()
            def driver():
                time.sleep(0.5)
                probe.quitLater(8000)
                probe.triggerAction("ScriptingWindow", "acRestartInterpreter", 0)
            guarded(driver)
            """, timeout=90)
        self.assertNoCrash(ending)
        self.assertTrue(self.notes(ending).get("plain_stopped"))
        log = ending.files.get("python.log", "")
        self.assertNotIn("still running", log)
        self.assertNotIn("Restart refused", log)

    def test_a_thread_that_ignores_the_stop_is_named_and_the_restart_refused(self):
        ending = self.console_program("""
            release = threading.Event()
            def stubborn():
                while not release.is_set():
                    try:
                        time.sleep(0.05)
                    except KeyboardInterrupt:
                        note(ignored=True)
            threading.Thread(target=stubborn, name="stubborn").start()
            def driver():
                time.sleep(0.5)
                began = time.time()
                probe.triggerAction("ScriptingWindow", "acRestartInterpreter", 30)
                note(refused=wait_for(lambda: "Restart refused" in console_text(), 20),
                     refused_s=time.time() - began)
                text = console_text()
                note(named='"stubborn" (not a daemon thread)' in text, still="still running" in text)
                note(ran_after=run_file("after.py") and wait_for(lambda: noted("after_ran"), 10))
                release.set()
                quit_program()
            guarded(driver)
            """, extra_files={"after.py": "note(after_ran=True)\n"}, timeout=90)
        self.assertNoCrash(ending)
        n = self.notes(ending)
        self.assertTrue(n["ignored"])
        self.assertTrue(n["refused"], ending.files.get("python.log", "")[-2000:])
        self.assertLess(n["refused_s"], 15)
        self.assertTrue(n["named"])
        self.assertFalse(n["still"])
        self.assertTrue(n["ran_after"])

    def test_the_programs_end_with_a_daemon_thread_that_ignores_the_stop(self):
        # At the program's end there is no next interpreter: after the bounded wait the
        # interpreter ends under the thread, which is named.
        ending = self.console_program("""
            def stubborn():
                while True:
                    try:
                        time.sleep(0.05)
                    except KeyboardInterrupt:
                        pass
            threading.Thread(target=stubborn, name="stubborn", daemon=True).start()
            threading.Timer(1.0, quit_program).start()
            """, timeout=90)
        self.assertNoCrash(ending)
        # The window's close was refused first (the console outlived it); the plug-in's end
        # then ends the interpreter all the same.
        log = ending.files.get("python.log", "")
        self.assertIn('"stubborn" did not stop', log)
        self.assertIn("the interpreter ends all the same", log)


class StopTests(ConsoleCase):
    def test_a_stop_after_the_end_of_a_script_leaves_the_next_one_alone(self):
        # The script's last line posts Stop; the GUI thread may see it after the script ended.
        ending = self.console_program("""
            def driver():
                note(first=run_file("first.py"))
                note(first_done=wait_for(lambda: noted("first_last"), 10))
                time.sleep(1.0)
                # A busy machine may let the Stop in while the first script is still on its
                # way out, which then ends it: only the second script must be left alone.
                note(aborted_first=console_text().count("Code execution aborted."))
                note(second=run_file("second.py"))
                note(second_done=wait_for(lambda: noted("second_end"), 10))
                note(aborted=console_text().count("Code execution aborted."))
                quit_program()
            guarded(driver)
            """, extra_files={
                "first.py": "note(first_last=True)\nprobe.triggerAction('ScriptingWindow', 'acStop', 0)\n",
                "second.py": "note(second_begin=True)\ntime.sleep(0.3)\nnote(second_end=True)\n"}, timeout=90)
        self.assertNoCrash(ending)
        n = self.notes(ending)
        self.assertTrue(n["first"] and n["first_done"] and n["second"], n)
        self.assertTrue(n.get("second_begin") and n["second_done"], n)
        self.assertLessEqual(n["aborted_first"], 1)
        self.assertEqual(n["aborted"], n["aborted_first"])

    def test_a_scripts_own_stop_signal_handler(self):
        # A script that replaces (or ignores) the console's stop signal: its own pure Python
        # loop is still stopped, with a line that says its blocking calls are not; a later
        # script's sleep is stopped as usual.
        for handler in ("lambda *args: None", "signal.SIG_IGN"):
            with self.subTest(handler=handler):
                ending = self.console_program("""
                    def aborted():
                        return console_text().count("Code execution aborted.")
                    def driver():
                        run_file("own.py")
                        wait_for(lambda: noted("own_looping"), 10)
                        time.sleep(0.3)
                        began = time.time()
                        probe.triggerAction("ScriptingWindow", "acStop", 10)
                        note(own_stopped=wait_for(lambda: aborted() >= 1, 10), own_s=time.time() - began,
                             said="cannot be interrupted" in console_text())
                        run_file("sleeper.py")
                        wait_for(lambda: noted("sleeping"), 10)
                        time.sleep(0.3)
                        began = time.time()
                        probe.triggerAction("ScriptingWindow", "acStop", 10)
                        note(sleep_stopped=wait_for(lambda: aborted() >= 2, 10), sleep_s=time.time() - began)
                        quit_program()
                    guarded(driver)
                    """, extra_files={
                        "own.py": "signal.signal(signal.SIGURG, %s)\nnote(own_looping=True)\nx = 0\n"
                                  "while True:\n    x += 1\n" % handler,
                        "sleeper.py": "note(sleeping=True)\ntime.sleep(1000)\nnote(slept=True)\n"}, timeout=90)
                self.assertNoCrash(ending)
                n = self.notes(ending)
                self.assertTrue(n.get("own_stopped") and n.get("said"), n)
                self.assertLess(n["own_s"], 5)
                self.assertTrue(n["sleep_stopped"], n)
                self.assertLess(n["sleep_s"], 3)
                self.assertNotIn("slept", n)


class OutputTests(ConsoleCase):
    # Output is drawn in batches, so the window keeps up with a script that prints a lot.
    def test_a_flood_of_short_prints(self):
        # The window keeps answering (a posted call, Stop) within 1 s while a script prints 10^6
        # lines and then prints without end; the program's memory stays bounded (the queue and
        # the scroll-back hold a bounded number of lines) and the last lines are shown.
        ending = self.console_program("""
            def rss_mib():
                for line in open("/proc/self/status"):
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1]) / 1024.0
            def watch(until, seconds):
                # The longest answer of the window and the highest memory while until() is false.
                longest, peak = 0.0, rss_mib()
                end = time.time() + seconds
                while not until() and time.time() < end:
                    began = time.time()
                    answered = probe.ping(5) == 0
                    longest = max(longest, time.time() - began if answered else 99.0)
                    peak = max(peak, rss_mib())
                    time.sleep(0.05)
                return longest, peak
            def driver():
                base = rss_mib()
                run_file("million.py")
                longest, peak = watch(lambda: noted("printed"), 120)
                ended = time.time()
                shown = wait_for(lambda: "999999" in console_text()[-200:], 30)
                text = console_text()
                note(million_answer_s=longest, million_peak_mib=peak - base, shown=shown,
                     shown_s=time.time() - ended, lines=text.count("\\n"),
                     dropped_note="earlier lines dropped from the console]" in text)
                run_file("endless.py")
                wait_for(lambda: noted("endless"), 20)
                endless_began = time.time()
                longest, peak = watch(lambda: time.time() - endless_began > 4, 10)
                began = time.time()
                taken = probe.triggerAction("ScriptingWindow", "acStop", 5)
                note(endless_answer_s=longest, endless_peak_mib=peak - base, stop_answer_s=time.time() - began,
                     stop_taken=taken,
                     stopped=wait_for(lambda: "Code execution aborted." in console_text()[-2000:], 20))
                quit_program()
            guarded(driver)
            """, extra_files={
                "million.py": "for k in range(1000000):\n    print(k)\nnote(printed=True)\n",
                "endless.py": "note(endless=True)\nk = 0\nwhile True:\n    print(k)\n    k += 1\n"},
            timeout=300)
        self.assertNoCrash(ending)
        n = self.notes(ending)
        self.assertNotIn("driver_failed", n)
        self.assertTrue(n["shown"], n)
        self.assertLess(n["shown_s"], 2 * SLOWER, n)
        # The scroll-back's bound (and the note of what went) with a little room.
        self.assertLess(n["lines"], 12000, n)
        self.assertTrue(n["dropped_note"], n)
        for key in ("million_answer_s", "endless_answer_s", "stop_answer_s"):
            self.assertLess(n[key], 1 * SLOWER, (key, n))
        # Before, memory grew by about 1 GB over such runs; bounded now to a few hundred MB at
        # most (the sanitizer's own bookkeeping included).
        for key in ("million_peak_mib", "endless_peak_mib"):
            self.assertLess(n[key], 250 * SLOWER, (key, n))
        self.assertGreaterEqual(n["stop_taken"], 0, n)
        self.assertTrue(n["stopped"], n)

    def test_one_very_long_line(self):
        ending = self.console_program("""
            def driver():
                run_file("long.py")
                wait_for(lambda: noted("printed"), 60)
                ended = time.time()
                shown = wait_for(lambda: "characters left out]" in console_text()[-200:], 30)
                text = console_text()
                note(shown=shown, shown_s=time.time() - ended, xs=text.count("x"),
                     note_text=text[text.rfind("["):].strip())
                quit_program()
            guarded(driver)
            """, extra_files={"long.py": "print('x' * 10000000)\nnote(printed=True)\n"}, timeout=120)
        self.assertNoCrash(ending)
        n = self.notes(ending)
        self.assertTrue(n["shown"], n)
        self.assertLess(n["shown_s"], 2 * SLOWER, n)
        self.assertEqual(n["xs"], 1 << 20)
        self.assertTrue(n["note_text"].startswith("[%d characters left out]" % (10000000 - (1 << 20))), n)


class HostedTests(EndingCase):
    # The suite started three times from one /usr/bin/python3 process (pyzarvogui), each
    # round showing the Python Scripting window and running a file in it.
    def test_startgui_three_times_with_the_scripting_window_shown(self):
        ending = self.script("""
            import pyzarvogui
            mark = os.path.abspath("mark.txt")
            with open("s.py", "w") as f:
                f.write("open(%r, 'a').write('ran\\\\n')\\n" % mark)
            rounds = []
            for number in range(3):
                seen = {}
                def work():
                    wait_for(lambda: pyzarvogui.isrunning() == 1, 30)
                    show_console_and_run(pyzarvogui.zarvo, os.path.abspath("s.py"), seen)
                    wait_for(lambda: os.path.exists(mark) and open(mark).read().count("ran") > number, 20)
                    import pyforma
                    pyforma.app.exit(0)
                began = time.time()
                rc = pyzarvogui.startgui(work, ["-i", INI])
                rounds.append([rc, seen.get("show"), seen.get("run"), round(time.time() - began, 1)])
                out(rounds=rounds)
            out(ran=open(mark).read().count("ran"))
            """, plugins=[os.path.join(BIN_DIR, "libpyconsola.so")], timeout=150)
        self.assertEndedCleanly(ending)
        r = ending.results
        self.assertEqual([x[:3] for x in r["rounds"]], [[0, 0, 0]] * 3, r)
        self.assertEqual(r["ran"], 3)


if __name__ == "__main__":
    unittest.main()
