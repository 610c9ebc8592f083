"""The manual's chapter "A first measurement": its Python blocks are the files under examples/
that the chapter names, its shell commands run them against this build with simulated
detectors, and they print and write what the chapter says. The same for the chapter "Remote
control" and its client, and for the numpy reading of a ".t3pa" file."""
import os
import re
import shlex
import socket
import subprocess
import sys
import time
import unittest

from test_examples import EXAMPLES, FENCE, RUN_PRELOAD, SIMHW, SOURCE_DIR, Tree, example

MANUAL = os.path.join(SOURCE_DIR, "docs", "manual.md")
CHAPTER = "A first measurement"
REMOTE_CHAPTER = "Remote control"


def manual_python_block(marker):
    """The manual's one Python block that holds marker."""
    with open(MANUAL, encoding="utf-8") as f:
        text = f.read()
    found = [m.group(2) for m in FENCE.finditer(text) if m.group(1) == "python" and marker in m.group(2)]
    if len(found) != 1:
        raise AssertionError("the manual has %d Python blocks with %r" % (len(found), marker))
    return found[0]


def numpy_missing():
    return subprocess.run(["/usr/bin/python3", "-c", "import numpy"], capture_output=True, timeout=60).returncode != 0


def chapter_blocks(chapter=CHAPTER):
    """The fenced blocks of the chapter, in order: (language, text with its final line end)."""
    with open(MANUAL, encoding="utf-8") as f:
        lines = f.read().splitlines(keepends=True)
    body, inside, fenced = [], False, False
    for line in lines:
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced and line.startswith("# "):
            inside = line.strip() == "# " + chapter
        if inside:
            body.append(line)
    if not body:
        raise AssertionError("the manual has no chapter \"%s\"" % chapter)
    body = "".join(body)
    return [(m.group(1), m.group(2)) for m in FENCE.finditer(body)]


def quoted_examples():
    """For each Python block of the chapter: the example file it quotes, the next shell block's
    command lines and the next text block (what the example prints)."""
    blocks = chapter_blocks()
    files = {example(name): name for name in os.listdir(EXAMPLES) if name.endswith(".py")}
    found = []
    for at, (lang, text) in enumerate(blocks):
        if lang != "python":
            continue
        if text not in files:
            raise AssertionError("a Python block of the manual's chapter is no file under examples/:\n" + text)
        after = blocks[at + 1:]
        commands = next(t for lang, t in after if lang == "sh")
        printed = next(t for lang, t in after if lang == "text")
        found.append((files[text], [line for line in commands.splitlines() if line.strip()], printed))
    return found


def example_command(commands, name):
    """The chapter's command line that runs the example, with the simulated devices it names."""
    lines = [line for line in commands if "examples/" + name in line]
    if len(lines) != 1:
        raise AssertionError("the chapter runs examples/%s %d times: %r" % (name, len(lines), commands))
    devices = re.match(r"^ZVSIMHW_DEVICES=(\S+) PYTHONPATH=build/bin /usr/bin/python3 examples/", lines[0])
    if not devices:
        raise AssertionError("unexpected command line for examples/%s: %s" % (name, lines[0]))
    return lines[0], devices.group(1)


class ChapterTests(unittest.TestCase):
    def test_the_chapter_quotes_its_examples_and_shows_how_to_run_each(self):
        names = [name for name, _, _ in quoted_examples()]
        self.assertEqual(names, ["threshold_scan.py", "equalize.py", "tpx3_spectrum.py"])
        for name, commands, _ in quoted_examples():
            with self.subTest(name):
                example_command(commands, name)

    def test_a_block_that_differs_from_its_file_is_found(self):
        with self.assertRaises(AssertionError):
            example_command(["PYTHONPATH=build/bin /usr/bin/python3 examples/x.py"], "x.py")
        self.assertEqual(example_command(["ZVSIMHW_DEVICES=mpx2 PYTHONPATH=build/bin /usr/bin/python3 examples/x.py"],
                                         "x.py")[1], "mpx2")


class ChapterRun(object):
    """Runs an example as the chapter says, on the simulated devices it names."""

    def run_example(self, name, plugins=(), extra_env=None, devices=None):
        """devices: other simulated devices than the chapter's command names."""
        for found, commands, printed in quoted_examples():
            if found == name:
                break
        else:
            self.fail("the chapter does not quote examples/" + name)
        command, named = example_command(commands, name)
        devices = devices or named
        tree = Tree(hwlibs=SIMHW, plugins=plugins)
        self.addCleanup(tree.close)
        env = {"ZVSIMHW_DEVICES": devices}
        env.update(extra_env or {})
        proc = tree.run(command.split(" ", 1)[1] + " -i " + shlex.quote(tree.ini), preload=True, extra_env=env)
        return tree, proc, printed

    def refusals(self, cases):
        """Each example in a tree without what it needs: status 1 with the reason, no files."""
        for name, message, plugins in cases:
            with self.subTest(name, plugins=plugins):
                tree = Tree(hwlibs=SIMHW if name == "equalize.py" and len(plugins) == 1 else "hwlibs/none",
                            plugins=plugins)
                self.addCleanup(tree.close)
                proc = tree.run("PYTHONPATH=build/bin /usr/bin/python3 examples/%s -i %s" % (name, shlex.quote(tree.ini)),
                                preload=True, extra_env={"QT_QPA_PLATFORM": "offscreen", "ZVSIMHW_DEVICES": "mpx2"})
                self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
                self.assertIn(message, proc.stderr)
                self.assertEqual(sorted(n for n in os.listdir(tree.path) if n.endswith(".txt")), [])
                # (A detector's configuration is written at every end of the program; without one
                # there is none.)
                if name != "equalize.py" or len(plugins) == 2:
                    self.assertFalse(os.path.exists(os.path.join(tree.path, "configs", "SimMpx2-C0.xml")))


class RunTests(ChapterRun, unittest.TestCase):
    """The examples without the GUI."""

    def test_threshold_scan_prints_and_writes_the_curve(self):
        tree, proc, printed = self.run_example("threshold_scan.py")
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertEqual(proc.stdout, printed, proc.stderr)
        with open(os.path.join(tree.path, "thl_scan.txt")) as f:
            rows = [line.split("\t") for line in f.read().splitlines()]
        self.assertEqual(rows, [[str(thl), "65536"] for thl in range(300, 401, 20)])

    def test_threshold_scan_counts_hits_on_every_family_it_names(self):
        # The chapter's command with the Medipix3 or the Timepix3 as the only detector (the
        # Medipix2 is the chapter's own run above): its own threshold call,
        # a frame per step, and the hits of that frame printed and written. A simulated chip
        # counts 1 in each of its 65536 pixels in a one-frame run; on a Timepix3 those are the
        # hits of the Event+iToT mode's "Event" sub-frame, not the sum of the packed words.
        expected = [(thl, 65536) for thl in range(300, 401, 20)]
        for devices in ("mpx3", "tpx3"):
            with self.subTest(devices):
                tree, proc, printed = self.run_example("threshold_scan.py", devices=devices)
                self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
                self.assertEqual(proc.stdout.splitlines(), ["threshold %d: %d counts" % row for row in expected])
                self.assertEqual(proc.stdout, printed)
                with open(os.path.join(tree.path, "thl_scan.txt")) as f:
                    rows = [tuple(int(v) for v in line.split("\t")) for line in f.read().splitlines()]
                self.assertEqual(rows, expected)

    def test_threshold_scan_puts_the_timepix3_mode_back(self):
        # A Timepix3 in another mode (ToA only) is scanned in Event+iToT and left in its own
        # mode again: a script run after it in the same process finds the mode it set.
        tree = Tree(hwlibs=SIMHW)
        self.addCleanup(tree.close)
        script = ("import runpy, sys, pyzarvo\n"
                  "real_start = pyzarvo.start\n"
                  "def start(args):\n"
                  "    rc = real_start(args)\n"
                  "    d = pyzarvo.zarvo.devicesByType(pyzarvo.ZV_DEVTYPE_TPX3)[0]\n"
                  "    d.setOperationMode(pyzarvo.ZV_TPX3_OPM_TOA)\n"
                  "    real_exit = pyzarvo.exit\n"
                  "    def exit():\n"
                  "        print('mode after', d.operationMode())\n"
                  "        return real_exit()\n"
                  "    pyzarvo.exit = exit\n"
                  "    return rc\n"
                  "pyzarvo.start = start\n"
                  "sys.argv = ['threshold_scan.py'] + sys.argv[1:]\n"
                  "runpy.run_path('examples/threshold_scan.py', run_name='__main__')\n")
        proc = tree.run("PYTHONPATH=build/bin /usr/bin/python3 -c " + shlex.quote(script) + " -i " + shlex.quote(tree.ini),
                        preload=True, extra_env={"ZVSIMHW_DEVICES": "tpx3"})
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        lines = proc.stdout.splitlines()
        self.assertEqual(lines[:-1], ["threshold %d: 65536 counts" % thl for thl in range(300, 401, 20)])
        self.assertEqual(lines[-1], "mode after 1")

    def test_tpx3_spectrum_saves_pixels_and_spectrum(self):
        tree, proc, printed = self.run_example("tpx3_spectrum.py")
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertEqual(proc.stdout, printed, proc.stderr)
        with open(os.path.join(tree.path, "run.t3pa")) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0].split("\t"), ["Index", "Matrix Index", "ToA", "ToT", "FToA", "Overflow"])
        self.assertEqual(len(lines), 1 + 64)
        with open(os.path.join(tree.path, "spectrum.txt")) as f:
            spectrum = [[int(v) for v in line.split("\t")] for line in f.read().splitlines()]
        # Every pixel a cluster of its own, and every cluster in one bin.
        self.assertEqual(sum(count for _, count in spectrum), 64)
        tots = sorted(int(line.split("\t")[3]) for line in lines[1:])
        self.assertEqual(spectrum[0][0], tots[0] // 10 * 10)
        # The values printed are those of the files: the pixels saved, one cluster each, and
        # the bins of their ToT (each pixel's ToT is its cluster's sum).
        bins = {}
        for tot in tots:
            bins[tot // 10 * 10] = bins.get(tot // 10 * 10, 0) + 1
        self.assertEqual(spectrum, [[b, n] for b, n in sorted(bins.items())])
        self.assertEqual(proc.stdout, "%d pixels, %d clusters, %d spectrum bins in spectrum.txt\n"
                         % (len(lines) - 1, len(lines) - 1, len(spectrum)))
        # The manual's numpy reading of the file the run wrote: every column by its name.
        with self.subTest("the manual's numpy block on run.t3pa"):
            if numpy_missing():
                self.skipTest("numpy is not installed (python3-numpy)")
            block = manual_python_block("numpy.genfromtxt")
            check = block + "print([a.tolist() for a in (chip, row, column, pixels['ToT'], pixels['Index'])])\n"
            read = subprocess.run(["/usr/bin/python3", "-c", check], cwd=tree.path, capture_output=True, text=True,
                                  timeout=60, env=dict(tree.env, LC_ALL="de_DE.UTF-8"))
            self.assertEqual(read.returncode, 0, read.stderr)
            rows = [[int(v) for v in line.split("\t")] for line in lines[1:]]
            tot = [r[3] for r in rows]
            printed = read.stdout.splitlines()
            self.assertEqual(printed[0], str(("Index", "Matrix_Index", "ToA", "ToT", "FToA", "Overflow")))
            self.assertEqual(printed[1], "%d pixels, ToT %d to %d" % (len(rows), min(tot), max(tot)))
            self.assertEqual(printed[2], str([[r[1] // 65536 for r in rows], [r[1] // 256 % 256 for r in rows],
                                              [r[1] % 256 for r in rows], tot, [r[0] for r in rows]]))

    def test_failure_branches_print_the_devices_reason(self):
        # Each failure branch of the examples, reached by making one device call fail for real
        # (a refused acquisition, whose reason the device keeps): the example ends with status 1
        # and its message carries that reason, read with dev.lastErrorString(), not a traceback.
        wrapper = ("import runpy, sys, pyzarvo\n"
                   "name, failing = sys.argv[1], sys.argv[2]\n"
                   "del sys.argv[1:3]\n"
                   "class Device:\n"
                   "    def __init__(self, real):\n"
                   "        self._real = real\n"
                   "    def __getattr__(self, attr):\n"
                   "        if attr != failing:\n"
                   "            return getattr(self._real, attr)\n"
                   "        def fail(*args):\n"
                   "            rc = self._real.doSimpleAcquisition(0, -1.0, 0, '')\n"
                   "            print('REASON ' + self._real.lastError(), flush=True)\n"
                   "            return rc\n"
                   "        return fail\n"
                   "class Core:\n"
                   "    def __init__(self, real):\n"
                   "        self._real = real\n"
                   "    def devicesByType(self, family):\n"
                   "        return [Device(d) for d in self._real.devicesByType(family)]\n"
                   "    def __getattr__(self, attr):\n"
                   "        return getattr(self._real, attr)\n"
                   "real_start = pyzarvo.start\n"
                   "def start(args):\n"
                   "    rc = real_start(args)\n"
                   "    pyzarvo.zarvo = Core(pyzarvo.zarvo)\n"
                   "    return rc\n"
                   "pyzarvo.start = start\n"
                   "sys.argv = [name] + sys.argv[1:]\n"
                   "runpy.run_path('examples/' + name, run_name='__main__')\n")
        cases = [("threshold_scan.py", "mpx2", "setThreshold", "threshold 300: "),
                 ("threshold_scan.py", "mpx3", "setThreshold", "threshold 300: "),
                 ("threshold_scan.py", "tpx3", "setOperationMode", "Event+iToT mode: "),
                 ("threshold_scan.py", "tpx3", "doSimpleAcquisition", "threshold 300: "),
                 ("tpx3_spectrum.py", "tpx3", "doAcquisition", "Timepix3 run: ")]
        for name, devices, failing, prefix in cases:
            with self.subTest(name, devices=devices, failing=failing):
                tree = Tree(hwlibs=SIMHW)
                self.addCleanup(tree.close)
                proc = tree.run("PYTHONPATH=build/bin /usr/bin/python3 -c %s %s %s -i %s"
                                % (shlex.quote(wrapper), name, failing, shlex.quote(tree.ini)),
                                preload=True, extra_env={"ZVSIMHW_DEVICES": devices})
                self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
                reasons = [line[len("REASON "):] for line in proc.stdout.splitlines() if line.startswith("REASON ")]
                self.assertEqual(len(reasons), 1, proc.stdout)
                self.assertTrue(reasons[0], proc.stdout)
                self.assertNotIn("Traceback", proc.stderr)
                self.assertEqual(proc.stderr.splitlines()[-1], prefix + reasons[0], proc.stderr)

    def test_without_the_detector_each_says_so(self):
        self.refusals([("threshold_scan.py", "no Medipix2/Timepix, Medipix3 or Timepix3 detector", ()),
                       ("tpx3_spectrum.py", "no Timepix3 detector", ())])


class GuiTests(ChapterRun, unittest.TestCase):
    """The equalization in the graphical program, off screen."""

    def test_equalize_saves_what_the_next_start_reads(self):
        # The graphical program off screen, with the windows the example needs.
        tree, proc, printed = self.run_example(
            "equalize.py", plugins=["libdevhelm.so", "libequalization.so"],
            extra_env={"QT_QPA_PLATFORM": "offscreen"})
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertEqual(proc.stdout, printed, proc.stderr)
        config = os.path.join(tree.path, "configs", "SimMpx2-C0.xml")
        self.assertTrue(os.path.getsize(config) > 0, config)
        # The next start reads it: the detector no longer has the default configuration, and its
        # first-start message does not come.
        check = tree.run("PYTHONPATH=build/bin /usr/bin/python3 -c " + shlex.quote(
            "import sys, pyzarvo\n"
            "assert pyzarvo.start(['-i', sys.argv[1]]) == 0\n"
            "z = pyzarvo.zarvo\n"
            "d = z.devicesByType(z.ZV_DEVTYPE_MPX2)[0]\n"
            "print(d.hasDefaultConfig(), d.pixCfg().maskedCount())\n"
            "pyzarvo.exit()\n") + " " + shlex.quote(tree.ini), preload=True, extra_env={"ZVSIMHW_DEVICES": "mpx2"})
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(check.stdout, "0 65536\n", check.stderr)
        with open(os.path.join(tree.path, "logs", "log.log"), errors="replace") as f:
            self.assertNotIn("No configuration for the device found", f.read())

    def test_without_the_detector_or_the_plug_in_it_says_so(self):
        self.refusals([("equalize.py", "no Medipix2/Timepix detector", ("libdevhelm.so", "libequalization.so")),
                       ("equalize.py", "no equalization plug-in: add Plugins = libequalization.so", ("libdevhelm.so",))])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The graphical program off screen for the client: it writes ready once it runs (its windows
# made) and ends when stop appears.
REMOTE_SERVER = """
import os, sys, time, pyforma, pyzarvogui
ready, stop = sys.argv[1], sys.argv[2]
def work():
    end = time.time() + 60
    while pyzarvogui.isrunning() != 1 and time.time() < end:
        time.sleep(0.1)
    open(ready, "w").close()
    end = time.time() + 150
    while not os.path.exists(stop) and time.time() < end:
        time.sleep(0.1)
    pyforma.App().exit(0)
sys.exit(pyzarvogui.startgui(work, sys.argv[3:]))
"""


class RemoteTests(unittest.TestCase):
    """The remote-control chapter: its client is the file under examples/, and it runs as the
    chapter says against the graphical program off screen, a simulated Medipix2 detector being
    device 0, printing what the chapter shows."""

    def test_the_client_runs_as_written(self):
        blocks = chapter_blocks(REMOTE_CHAPTER)
        self.assertEqual([t for lang, t in blocks if lang == "python"], [example("remote_client.py")])
        ini = next(t for lang, t in blocks if lang == "ini")
        self.assertIn("Port = 59876", ini)
        command = next(t for lang, t in blocks if lang == "sh").strip()
        self.assertEqual(command, "/usr/bin/python3 examples/remote_client.py 59876")
        printed = next(t for lang, t in blocks if lang == "text")

        tree = Tree(hwlibs=SIMHW, plugins=("libdevhelm.so", "libfarlink.so"), own_bin=True)
        self.addCleanup(tree.close)
        port = free_port()
        data = os.path.join(tree.path, "data")
        with open(os.path.join(tree.path, "build", "bin", "farlink.ini"), "w") as f:
            f.write("[Settings]\nPort = %d\nOutputDir = %s\n" % (port, data))
        ready, stop = os.path.join(tree.path, "ready"), os.path.join(tree.path, "stop")
        env = dict(tree.env, QT_QPA_PLATFORM="offscreen", ZVSIMHW_DEVICES="mpx2", PYTHONPATH="build/bin")
        if RUN_PRELOAD:
            env.update(LD_PRELOAD=RUN_PRELOAD, ASAN_OPTIONS="detect_leaks=0:abort_on_error=1")
        # Its output goes to a file: a pipe read only at the end could fill and stop the program.
        output_path = os.path.join(tree.path, "program.out")
        with open(output_path, "w") as output_file:
            server = subprocess.Popen(["/usr/bin/python3", "-c", REMOTE_SERVER, ready, stop, "-i", tree.ini],
                                      cwd=tree.path, env=env, stdout=output_file, stderr=subprocess.STDOUT)
        try:
            end = time.time() + 90
            while not os.path.exists(ready) and server.poll() is None and time.time() < end:
                time.sleep(0.1)
            self.assertTrue(os.path.exists(ready), "the program did not start")
            proc = tree.run(command.replace("59876", str(port)))
            self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
            self.assertEqual(proc.stdout, printed, proc.stderr)
            # The run's file in the output folder, under the client's name.
            self.assertTrue(any(n.startswith("run1") for n in os.listdir(os.path.join(data, "night"))),
                            os.listdir(data))
        finally:
            open(stop, "w").close()
            try:
                server.wait(timeout=60)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
            with open(output_path, errors="replace") as f:
                output = f.read()
        self.assertEqual(server.returncode, 0, output)


if __name__ == "__main__":
    unittest.main()
