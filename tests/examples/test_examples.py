"""The README's examples: its code blocks are the files under examples/, its commands build and
run them against this build, and they print what it says they print.

Every run happens in a temporary folder laid out like the top of the source tree (examples/ and
src/ linked in, build/bin linked to the build's bin folder, build/ itself private), with its own
HOME, XDG folders and "zarvo.ini", so nothing else that runs at the same time is touched.
"""
import os
import re
import shlex
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ["ZV_SOURCE_DIR"]
BIN_DIR = os.environ["ZV_BIN_DIR"]
SIMHW = os.environ["ZV_SIMHW_LIBRARY"]
# Sanitizer builds: what the example programs need preloaded (the tools that build them do not).
RUN_PRELOAD = os.environ.get("ZV_EXAMPLES_PRELOAD", "")
README = os.path.join(SOURCE_DIR, "README.md")
EXAMPLES = os.path.join(SOURCE_DIR, "examples")
TIMEOUT = 120

FENCE = re.compile(r"^```([A-Za-z0-9_+-]*)[ \t]*\n(.*?)^```[ \t]*$", re.S | re.M)


def readme_blocks():
    """Fenced blocks of the README in order: (language, text with its final line end)."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    return [(m.group(1), m.group(2)) for m in FENCE.finditer(text)]


def example(name):
    with open(os.path.join(EXAMPLES, name), encoding="utf-8") as f:
        return f.read()


# The examples too long to quote: the README names each in the shell block that runs it.
NAMED = ["replay_to_hdf5.cpp", "replay_to_hdf5.py"]
# The examples of the manual's first measurement, which the manual quotes (test_manual_examples.py).
MANUAL_EXAMPLES = ["equalize.py", "remote_client.py", "threshold_scan.py", "tpx3_spectrum.py"]


def section(name):
    """The README's blocks for the example: its code (or, for an example it only names, the
    first shell block naming it), then the next shell block (commands) and the next text block
    (what it prints)."""
    blocks = readme_blocks()
    if name in NAMED:
        at = [i - 1 for i, (lang, text) in enumerate(blocks) if lang == "sh" and "examples/" + name in text]
        if not at:
            raise AssertionError("no shell block of the README runs examples/%s" % name)
    else:
        code = example(name)
        at = [i for i, (_, text) in enumerate(blocks) if text == code]
        if len(at) != 1:
            raise AssertionError("README quotes examples/%s %d times, verbatim" % (name, len(at)))
    after = blocks[at[0] + 1:]
    commands = next(text for lang, text in after if lang == "sh")
    printed = next(text for lang, text in after if lang == "text")
    return [line for line in commands.splitlines() if line.strip()], printed


class Tree:
    """A temporary top folder: examples/ and src/ from the sources, build/bin from the build, a
    home of its own, and "zarvo.ini" as scripts/run.sh writes it with the core's folders moved
    into the tree."""

    def __init__(self, hwlibs="hwlibs/none", plugins=(), own_bin=False):
        """own_bin: build/bin a folder of the tree's own, a link to each file of the build's,
        so that files the core reads beside itself ("farlink.ini") can be the test's."""
        self._dir = tempfile.TemporaryDirectory(prefix="zvexample")
        self.path = self._dir.name
        os.symlink(EXAMPLES, os.path.join(self.path, "examples"))
        os.symlink(os.path.join(SOURCE_DIR, "src"), os.path.join(self.path, "src"))
        os.mkdir(os.path.join(self.path, "build"))
        if own_bin:
            os.mkdir(os.path.join(self.path, "build", "bin"))
            for name in os.listdir(BIN_DIR):
                os.symlink(os.path.join(BIN_DIR, name), os.path.join(self.path, "build", "bin", name))
        else:
            os.symlink(BIN_DIR, os.path.join(self.path, "build", "bin"))
        home = os.path.join(self.path, "home")
        os.mkdir(home)
        self.env = dict(os.environ)
        self.env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                        XDG_CACHE_HOME=os.path.join(home, ".cache"), PYTHONDONTWRITEBYTECODE="1")
        for name in ("PYTHONPATH", "LD_PRELOAD", "ZVSIMHW_DEVICES", "ZV_FP_SIM_BOARDS"):
            self.env.pop(name, None)
        self.ini = os.path.join(self.path, "zarvo.ini")
        with open(self.ini, "w") as f:
            f.write("[Settings]\nFileDevice = true\nLogRotateCount = 0\nLogStackTrace = false\n"
                    "ConfigsDir = {0}/configs\nLogsDir = {0}/logs\n"
                    "[Hwlibs]\nHwlibs = {1}\n[Plugins]\n".format(self.path, hwlibs))
            f.writelines("Plugins = %s\n" % name for name in plugins)

    def run(self, command, preload=False, extra_env=None):
        """Runs a README command line in the tree; with -i naming the tree's ini appended when
        the line runs an example."""
        env = dict(self.env)
        env.update(extra_env or {})
        if preload and RUN_PRELOAD:
            env["LD_PRELOAD"] = RUN_PRELOAD
            env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1"
        try:
            return subprocess.run(command, shell=True, cwd=self.path, env=env, capture_output=True, text=True,
                                  timeout=TIMEOUT)
        except subprocess.TimeoutExpired as e:
            raise AssertionError("%r did not end within %d s:\n%s%s" % (command, TIMEOUT, e.stdout, e.stderr))

    def close(self):
        self._dir.cleanup()


def numbers(path):
    with open(path) as f:
        return [float(v) for v in f.read().split()]


class ReadmeTests(unittest.TestCase):
    def test_every_example_is_quoted_once_and_every_quoted_program_is_an_example(self):
        files = sorted(name for name in os.listdir(EXAMPLES) if name not in MANUAL_EXAMPLES)
        self.assertEqual(files, ["first_frame.c", "gui_report.py", "replay_frame.py", "replay_to_hdf5.cpp",
                                 "replay_to_hdf5.py"])
        quoted = {text for lang, text in readme_blocks() if lang in ("python", "c", "cpp")}
        self.assertEqual(quoted, {example(name) for name in files if name not in NAMED},
                         "a python, c or cpp block of the README differs from the file under examples/")
        for name in files:
            section(name)

    def test_examples_stay_short(self):
        for name, limit in (("replay_frame.py", 15), ("gui_report.py", 15), ("first_frame.c", 30)):
            with self.subTest(name):
                self.assertLessEqual(len(example(name).splitlines()), limit)

    def test_the_first_run_ini_is_described_as_scripts_run_writes_it(self):
        with open(os.path.join(SOURCE_DIR, "scripts", "run.sh"), encoding="utf-8") as f:
            ini = f.read().split("<<'INI'\n", 1)[1].split("\nINI\n", 1)[0]
        plugins = re.findall(r"^Plugins = (\S+)$", ini, re.M)
        self.assertEqual(re.findall(r"^Hwlibs = (\S+)$", ini, re.M), ["hwlibs/none"])
        self.assertIn("FileDevice = true", ini)
        with open(README, encoding="utf-8") as f:
            text = f.read()
        paragraph = text[text.index("`scripts/run.sh` writes one on its first run"):]
        paragraph = paragraph[:paragraph.index("\n\n")]
        self.assertIn("loads %d plug-ins" % len(plugins), paragraph)
        self.assertEqual(sorted(re.findall(r"`(lib\w+\.so)`", paragraph)), sorted(plugins))

    def test_readme_begins_with_the_two_commands(self):
        blocks = readme_blocks()
        with open(README, encoding="utf-8") as f:
            head = f.read().split("\n")[:6]
        self.assertEqual(head[0], "# Zarvo")
        self.assertEqual(blocks[0][1].splitlines()[0].split()[0], "scripts/run.sh")
        self.assertEqual(blocks[0][1].splitlines()[1].split()[0], "scripts/test.sh")


class PythonTests(unittest.TestCase):
    def setUp(self):
        self.tree = Tree()
        self.addCleanup(self.tree.close)
        self.commands, self.printed = section("replay_frame.py")

    def test_runs_with_the_readme_command_and_prints_what_it_says(self):
        self.assertEqual(len(self.commands), 1)
        command = self.commands[0]
        self.assertTrue(command.startswith("PYTHONPATH=build/bin /usr/bin/python3 examples/replay_frame.py"), command)
        proc = self.tree.run(command + " -i " + shlex.quote(self.tree.ini), preload=True)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertEqual(proc.stdout, self.printed, proc.stderr)
        # The size and sum printed are the sample's, read here from its text matrix.
        sample = os.path.join(BIN_DIR, "samples", "xray_shadow.txt")
        with open(sample) as f:
            rows = [line.split() for line in f.read().splitlines() if line.strip()]
        printed = re.match(r"^frame (\d+) x (\d+), sum (\d+)$", proc.stdout.splitlines()[0])
        self.assertIsNotNone(printed, proc.stdout)
        self.assertEqual([int(v) for v in printed.groups()],
                         [len(rows[0]), len(rows), round(sum(float(v) for row in rows for v in row))])
        # The copy holds the sample's counts.
        copy = os.path.join(self.tree.path, "xray_copy.txt")
        self.assertEqual(numbers(copy), numbers(sample))
        # The core wrote its log where the ini says, not beside the build.
        self.assertTrue(os.path.isfile(os.path.join(self.tree.path, "logs", "log.log")))

    def test_missing_ini_is_reported_with_the_core_text(self):
        proc = self.tree.run(self.commands[0] + " -i " + shlex.quote(self.tree.ini + ".missing"), preload=True)
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
        self.assertEqual(proc.stdout, "")
        self.assertIn("Cannot start the core: Cannot initialize zvcore library", proc.stderr)


class CTests(unittest.TestCase):
    def setUp(self):
        self.commands, self.printed = section("first_frame.c")
        self.assertEqual(len(self.commands), 2)
        self.build, self.start = self.commands

    def built_tree(self, **kwargs):
        tree = Tree(**kwargs)
        self.addCleanup(tree.close)
        proc = tree.run(self.build)
        self.assertEqual(proc.returncode, 0, "%s\n%s%s" % (self.build, proc.stdout, proc.stderr))
        return tree

    def test_builds_with_the_readme_command_and_prints_what_it_says(self):
        self.assertTrue(self.build.startswith("cc "), self.build)
        self.assertEqual(self.start, "build/first_frame")
        tree = self.built_tree()
        proc = tree.run(self.start + " -i " + shlex.quote(tree.ini), preload=True)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertEqual(proc.stdout, self.printed, proc.stderr)

    def test_measures_a_frame_on_a_detector(self):
        # A simulated Medipix2/Timepix detector behind the simulated hardware library gives the
        # last line the README shows for a detector.
        tree = self.built_tree(hwlibs=SIMHW)
        proc = tree.run(self.start + " -i " + shlex.quote(tree.ini), preload=True,
                        extra_env={"ZVSIMHW_DEVICES": "mpx2"})
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        lines = proc.stdout.splitlines()
        self.assertEqual(len(lines), 3, proc.stdout)
        self.assertRegex(lines[0], r"^device 0: \S")
        self.assertRegex(lines[1], r"^device 1: \S")
        self.assertIn("FileDevice", proc.stdout)
        # The simulated chip counts 1 in every pixel of its first frame.
        self.assertEqual(lines[2], "frame of 65536 pixels, sum 65536")
        with open(README, encoding="utf-8") as f:
            self.assertIn("`frame of 65536 pixels, sum ", f.read())

    def test_failed_start_ends_with_status_1(self):
        tree = self.built_tree()
        proc = tree.run(self.start + " -i " + shlex.quote(tree.ini + ".missing"), preload=True)
        self.assertEqual((proc.returncode, proc.stdout), (1, ""), proc.stderr)


def h5_frames(path):
    """The frames of an HDF5 frame file as h5ls, a reader of its own, lists them: {group: pixel
    count of its Data}."""
    proc = subprocess.run(["h5ls", "-r", path], capture_output=True, text=True, timeout=TIMEOUT)
    if proc.returncode != 0:
        raise AssertionError("h5ls %s: %s%s" % (path, proc.stdout, proc.stderr))
    found = re.findall(r"^/(Frame_\d+)/Data\s+Dataset \{(\d+)\}", proc.stdout, re.M)
    return {group: int(count) for group, count in found}


class ReplayToHdf5(object):
    """Both forms of "N frames from the file-replay device into one HDF5 file": run as the README
    says, then read back with h5ls. A subclass gives the example's name, its README commands and
    how a command line runs it."""

    NAME = None

    def setUp(self):
        self.commands, self.printed = section(self.NAME)
        self.tree = Tree(plugins=["libassaykit.so"])
        self.addCleanup(self.tree.close)
        for command in self.commands[:-1]:
            proc = self.tree.run(command)
            self.assertEqual(proc.returncode, 0, "%s\n%s%s" % (command, proc.stdout, proc.stderr))
        self.start = self.commands[-1]

    def run_example(self, arguments, ini=None):
        return self.tree.run("%s %s -i %s" % (self.start.split(" run.h5")[0], arguments,
                                              shlex.quote(ini or self.tree.ini)), preload=True)

    def test_runs_as_the_readme_says_and_twice_gives_n_frames(self):
        self.assertRegex(self.start, r" run\.h5 10$")
        path = os.path.join(self.tree.path, "run.h5")
        for run in (1, 2):
            proc = self.tree.run(self.start + " -i " + shlex.quote(self.tree.ini), preload=True)
            self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
            self.assertEqual(proc.stdout, self.printed, proc.stderr)
            # The second run replaced the first one's file instead of appending to it.
            self.assertEqual(h5_frames(path), {"Frame_%d" % i: 256 * 256 for i in range(10)}, "run %d" % run)
        # Nothing is left beside it.
        self.assertEqual(sorted(n for n in os.listdir(self.tree.path) if n.endswith(".h5")), ["run.h5"])

    def test_more_frames_than_samples_start_the_replay_again(self):
        # Six sample frames: the seventh is the first one again.
        proc = self.run_example("long.h5 7")
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertEqual(proc.stdout, "wrote 7 frames of 256 x 256 to long.h5\n")
        self.assertEqual(len(h5_frames(os.path.join(self.tree.path, "long.h5"))), 7)
        dump = subprocess.run(["h5dump", "-d", "/Frame_0/Data", "-d", "/Frame_6/Data", "long.h5"], cwd=self.tree.path,
                              capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(dump.returncode, 0, dump.stderr)
        first, seventh = re.findall(r"DATA \{(.*?)\}", dump.stdout, re.S)
        self.assertEqual(first, seventh)

    def test_failures_exit_non_zero_with_a_message_and_keep_the_old_file(self):
        old = os.path.join(self.tree.path, "old.h5")
        with open(old, "wb") as f:
            f.write(b"not replaced")
        no_plugin = os.path.join(self.tree.path, "bare.ini")
        with open(self.tree.ini) as f, open(no_plugin, "w") as g:
            g.write(f.read().replace("Plugins = libassaykit.so\n", ""))
        no_replay = os.path.join(self.tree.path, "noreplay.ini")
        with open(self.tree.ini) as f, open(no_replay, "w") as g:
            g.write(f.read().replace("FileDevice = true", "FileDevice = false\nFileDeviceWhenNoDevs = false"))
        os.mkdir(os.path.join(self.tree.path, "folder.h5"))
        cases = [
            ("old.h5 3", no_plugin, 1, "No HDF5 file type: add Plugins = libassaykit.so"),
            ("old.h5 3", no_replay, 1, "No file-replay device: set FileDevice = true"),
            ("missing/run.h5 3", None, 1, "Cannot save frame 0 to missing/run.h5: error -1010"),
            ("folder.h5 2", None, 1, "Cannot write folder.h5"),
            ("old.txt 3", None, 2, ".h5"),
            ("old.h5 0", None, 2, "frame"),
            ("old.h5 3", self.tree.ini + ".missing", 1, "Cannot start the core"),
        ]
        for arguments, ini, status, message in cases:
            with self.subTest(arguments=arguments, ini=ini):
                proc = self.run_example(arguments, ini)
                self.assertEqual(proc.returncode, status, proc.stdout + proc.stderr)
                self.assertEqual(proc.stdout, "")
                self.assertIn(message, proc.stderr)
                with open(old, "rb") as f:
                    self.assertEqual(f.read(), b"not replaced")
                # No temporary is left; the folder's lock file stays by design.
                self.assertEqual(sorted(n for n in os.listdir(self.tree.path)
                                        if n.startswith(".") and n != ".zvlocks"), [])


class ReplayToHdf5PythonTests(ReplayToHdf5, unittest.TestCase):
    NAME = "replay_to_hdf5.py"

    def test_the_device_says_how_to_step_and_the_save_call_what_it_appends(self):
        proc = self.tree.run("PYTHONPATH=build/bin /usr/bin/python3 -c " + shlex.quote(
            "import sys, pyzarvo\n"
            "assert pyzarvo.start(['-i', sys.argv[1]]) == 0\n"
            "z = pyzarvo.zarvo\n"
            "d = z.devicesByType(z.ZV_DEVTYPE_DATADEV)[0]\n"
            "print(d.doContinuousAcquisition(1, 0.1, 0))\n"
            "print(d.doContinuousAcquisition.__doc__)\n"
            "print(z.dataMgr().saveData.__doc__)\n"
            "pyzarvo.exit()\n") + " " + shlex.quote(self.tree.ini), preload=True)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertIn("-1026\n", proc.stdout)
        self.assertIn("step through its frames with prepareNextData()", proc.stdout)
        self.assertIn("An existing file is appended to by .h5", proc.stdout)
        self.assertIn("replaced by .txt", proc.stdout)


class ReplayToHdf5CppTests(ReplayToHdf5, unittest.TestCase):
    NAME = "replay_to_hdf5.cpp"

    def test_chooses_the_replayed_files(self):
        # The numbered series that starts with tracks_0.txt: five frames.
        proc = self.run_example("series.h5 5 build/bin/samples/tracks_0.txt")
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertEqual(len(h5_frames(os.path.join(self.tree.path, "series.h5"))), 5)
        proc = self.run_example("none.h5 2 build/bin/samples/none")
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
        self.assertIn("Nothing to replay in build/bin/samples/none", proc.stderr)


if __name__ == "__main__":
    unittest.main()
