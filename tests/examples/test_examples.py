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


def section(name):
    """The README's blocks for the example: its code, then the next shell block (commands) and
    the next text block (what it prints)."""
    blocks = readme_blocks()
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

    def __init__(self, hwlibs="hwlibs/none"):
        self._dir = tempfile.TemporaryDirectory(prefix="zvexample")
        self.path = self._dir.name
        os.symlink(EXAMPLES, os.path.join(self.path, "examples"))
        os.symlink(os.path.join(SOURCE_DIR, "src"), os.path.join(self.path, "src"))
        os.mkdir(os.path.join(self.path, "build"))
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
        files = sorted(os.listdir(EXAMPLES))
        self.assertEqual(files, ["first_frame.c", "gui_report.py", "replay_frame.py"])
        quoted = {text for lang, text in readme_blocks() if lang in ("python", "c")}
        self.assertEqual(quoted, {example(name) for name in files},
                         "a python or c block of the README differs from the file under examples/")
        for name in files:
            section(name)

    def test_examples_stay_short(self):
        for name, limit in (("replay_frame.py", 15), ("gui_report.py", 15), ("first_frame.c", 30)):
            with self.subTest(name):
                self.assertLessEqual(len(example(name).splitlines()), limit)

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
        # The copy holds the sample's counts.
        copy = os.path.join(self.tree.path, "xray_copy.txt")
        self.assertEqual(numbers(copy), numbers(os.path.join(BIN_DIR, "samples", "xray_shadow.txt")))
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


if __name__ == "__main__":
    unittest.main()
