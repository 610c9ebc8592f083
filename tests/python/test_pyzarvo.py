"""The standalone module pyzarvo, the core object and the binding's records and callbacks.

Every scenario runs in its own /usr/bin/python3 process, in a temporary folder holding a
"zarvo.ini" (file device on, the simulated hardware library listed), so that a core started
or a crash in one scenario never touches another.
"""
import json
import os
import re
import pwd
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

BIN_DIR = os.environ["ZV_BIN_DIR"]
SIMHW = os.environ["ZV_SIMHW_LIBRARY"]
TEST_MODULE_DIR = os.environ["ZV_PY_TEST_DIR"]
PYTHON = "/usr/bin/python3"

PRELUDE = """
import json, sys, time
import pyzarvo
def out(**values):
    print("RESULT " + json.dumps(values), flush=True)
def wait_for(predicate, seconds=5.0):
    end = time.time() + seconds
    while not predicate() and time.time() < end:
        time.sleep(0.01)
    return predicate()
"""


def write_ini(folder):
    path = os.path.join(folder, "zarvo.ini")
    with open(path, "w") as f:
        f.write("[Settings]\nLogRotateCount = 0\nLogStackTrace = false\nFileDevice = true\n"
                "ConfigsDir = {0}/configs\nLogsDir = {0}/logs\n"
                "[Hwlibs]\nHwlibs = {1}\n[Plugins]\n".format(folder, SIMHW))
    return path


def run(script, module_dir=BIN_DIR, timeout=120, env_extra=None):
    """Runs the script in a new interpreter; (results, stdout, stderr, exit code)."""
    with tempfile.TemporaryDirectory(prefix="pyzarvo") as folder:
        ini = write_ini(folder)
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([module_dir, TEST_MODULE_DIR])
        env["ZV_INI"] = ini
        env["ZV_CORE"] = os.path.join(module_dir, "zvcore.so")
        env.update(env_extra or {})
        code = PRELUDE + "INI = %r\nCORE = %r\n" % (ini, env["ZV_CORE"]) + textwrap.dedent(script)
        proc = subprocess.run([PYTHON, "-c", code], cwd=folder, env=env, capture_output=True, text=True,
                              timeout=timeout)
    results = {}
    for line in proc.stdout.splitlines():
        if line.startswith("RESULT "):
            results.update(json.loads(line[len("RESULT "):]))
    return results, proc.stdout, proc.stderr, proc.returncode


class ScenarioCase(unittest.TestCase):
    def scenario(self, script, **kwargs):
        results, stdout, stderr, code = run(script, **kwargs)
        self.assertEqual(code, 0, "scenario failed:\n" + stdout + stderr)
        return results, stderr


class LoaderTests(ScenarioCase):
    def test_start_runs_the_core_and_exit_stops_it(self):
        r, _ = self.scenario("""
            out(before=pyzarvo.zarvo is None, exit_first=pyzarvo.exit(), err_first=pyzarvo.getLasError())
            rc = pyzarvo.start(["-i", INI])
            z = pyzarvo.zarvo
            out(rc=rc, err=pyzarvo.getLasError(), type=type(z).__name__, running=pyzarvo.isrunning(),
                args=z.getCommandLineArguments(), api=z.zarvoAPIVersion(), count=z.deviceCount())
            out(second=pyzarvo.start(["-i", INI]), second_err=pyzarvo.getLasError())
            out(exit=pyzarvo.exit(), after=pyzarvo.zarvo is None, running_after=pyzarvo.isrunning())
            try:
                z.deviceCount()
                out(stale="called")
            except ValueError as e:
                out(stale=str(e))
            out(again=pyzarvo.start(), again_count=pyzarvo.zarvo.deviceCount(), again_exit=pyzarvo.exit())
            """)
        self.assertTrue(r["before"])
        self.assertEqual((r["exit_first"], r["err_first"]), (0, ""))
        self.assertEqual((r["rc"], r["err"], r["type"], r["running"]), (0, "", "IZarvo", 1))
        self.assertEqual(r["args"][-2:], ["-i", r["args"][-1]])
        self.assertEqual(len(r["args"]), 2)
        self.assertEqual(r["api"], 1840)
        self.assertGreaterEqual(r["count"], 1)
        self.assertEqual((r["second"], r["second_err"]), (-1018, "zarvo is running"))
        self.assertEqual((r["exit"], r["after"], r["running_after"]), (0, True, 0))
        self.assertIn("IZarvo object: its core has ended", r["stale"])
        # A later start without arguments keeps the earlier ones.
        self.assertEqual((r["again"], r["again_exit"]), (0, 0))
        self.assertGreaterEqual(r["again_count"], 1)

    def test_a_script_on_the_configuration_of_a_running_program_is_refused(self):
        # The program is another process on the same zarvo.ini; it waits for a line on its
        # standard input before it quits.
        r, _ = self.scenario("""
            import os, subprocess
            program = subprocess.Popen([sys.executable, "-c", '''
            import sys, pyzarvo
            rc = pyzarvo.start(["-i", sys.argv[1]])
            pyzarvo.zarvo.logMsg("program", 0, "program line")
            print("started", rc, flush=True)
            sys.stdin.readline()
            pyzarvo.zarvo.logMsg("program", 0, "program goes")
            sys.exit(pyzarvo.exit())
            ''', INI], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            started = program.stdout.readline().strip()
            log_before = open("logs/log.log").read()
            files_before = sorted(os.listdir("logs"))
            rc = pyzarvo.start(["-i", INI])
            err = pyzarvo.getLasError()
            log_after = open("logs/log.log").read()
            files_after = sorted(os.listdir("logs"))
            program.stdin.write("go\\n")
            program.stdin.flush()
            ended = program.wait(timeout=60)
            log = open("logs/log.log").read()
            again = pyzarvo.start(["-i", INI])
            out(started=started, pid=program.pid, rc=rc, err=err, same_log=log_before == log_after,
                same_files=files_before == files_after, ended=ended, log=log, again=again,
                again_exit=pyzarvo.exit())
            """)
        self.assertEqual(r["started"], "started 0")
        self.assertEqual(r["rc"], -1019)
        self.assertRegex(r["err"], r"^Cannot initialize zvcore library: The folder .*/logs of the configuration "
                                   r".*/zarvo\.ini is in use by another Zarvo process \(user %s, pid %d\): quit it first$"
                         % (re.escape(pwd.getpwuid(os.geteuid()).pw_name), r["pid"]))
        self.assertTrue(r["same_log"])
        self.assertTrue(r["same_files"])
        self.assertEqual(r["ended"], 0)
        self.assertIn("[program]: program line", r["log"])
        self.assertIn("[program]: program goes", r["log"])
        self.assertEqual(r["log"].count("LOG OPENED"), 1)
        self.assertEqual((r["again"], r["again_exit"]), (0, 0))

    def test_loader_failures(self):
        with tempfile.TemporaryDirectory(prefix="pyzarvomod") as moddir:
            shutil.copy(os.path.join(BIN_DIR, "pyzarvo.so"), moddir)
            script = """
                rc = pyzarvo.start(["-i", INI])
                out(rc=rc, err=pyzarvo.getLasError(), zarvo=pyzarvo.zarvo is None, running=pyzarvo.isrunning())
                """
            cases = [
                ("no library", None, -1018, "zvcore library path is not defined"),
                ("text file", "text", 1, "zvcore library not found !"),
                ("no exports", "library", -1018, "ZvCore library is corrupted"),
            ]
            for name, kind, rc, err in cases:
                with self.subTest(name):
                    core = os.path.join(moddir, "zvcore.so")
                    if os.path.exists(core):
                        os.remove(core)
                    if kind == "text":
                        with open(core, "w") as f:
                            f.write("not a library\n")
                    elif kind == "library":
                        shutil.copy(SIMHW, core)
                    results, stdout, stderr, code = run(script, module_dir=moddir)
                    self.assertEqual(code, 0, stdout + stderr)
                    self.assertEqual((results["rc"], results["err"]), (rc, err))
                    self.assertTrue(results["zarvo"])
                    self.assertEqual(results["running"], 0)
                    if kind == "text":
                        self.assertIn('Cannot load library "%s"' % core, stderr)

    def test_missing_ini_unloads_again(self):
        r, _ = self.scenario("""
            rc = pyzarvo.start(["-i", INI + ".missing"])
            out(rc=rc, err=pyzarvo.getLasError(), zarvo=pyzarvo.zarvo is None, running=pyzarvo.isrunning(), ini=INI)
            """)
        self.assertEqual((r["rc"], r["err"], r["zarvo"], r["running"]),
                         (-1042, 'Cannot initialize zvcore library: the main ini file "%s.missing" does not exist'
                          % r["ini"], True, 0))

    def test_bad_arguments_of_start(self):
        r, _ = self.scenario("""
            def attempt(*args):
                try:
                    return ["ok", pyzarvo.start(*args)]
                except Exception as e:
                    return [type(e).__name__, str(e)]
            out(text=attempt("x"), number=attempt([1]), empty=attempt([""]), mixed=attempt(["-i", 2]),
                running=pyzarvo.isrunning())
            # The refused lists did not replace the arguments: a good start still works.
            out(good=pyzarvo.start(["-i", INI]), args=pyzarvo.zarvo.getCommandLineArguments(), bye=pyzarvo.exit())
            """)
        self.assertEqual(r["text"][0], "TypeError")
        self.assertEqual(r["number"], ["TypeError", "Object type int is not string"])
        self.assertEqual(r["empty"][0], "ValueError")
        self.assertEqual(r["mixed"], ["TypeError", "Object type int is not string"])
        self.assertEqual(r["running"], 0)
        self.assertEqual((r["good"], r["bye"]), (0, 0))
        self.assertEqual(len(r["args"]), 2)

    def test_script_ending_without_exit_stops_the_core(self):
        r, stderr = self.scenario("""
            out(rc=pyzarvo.start(["-i", INI]))
            pyzarvo.zarvo.registerEvent("Exit", print, print)
            """)
        self.assertEqual(r["rc"], 0)
        self.assertNotIn("Caught signal", stderr)

    def test_listnetworkdevices_needs_a_running_core(self):
        r, _ = self.scenario("""
            try:
                pyzarvo.listnetworkdevices()
                out(raised="no")
            except RuntimeError as e:
                out(raised=str(e), err=pyzarvo.getLasError())
            """)
        self.assertEqual((r["raised"], r["err"]), ("zarvo is not running", "zarvo is not running"))


class FakeCoreTests(unittest.TestCase):
    """The loader against stand-in core libraries that misbehave in ways a real one may."""

    def run_with(self, library, mode, script):
        with tempfile.TemporaryDirectory(prefix="pyzarvofake") as moddir:
            shutil.copy(os.path.join(BIN_DIR, "pyzarvo.so"), moddir)
            shutil.copy(os.path.join(TEST_MODULE_DIR, library + ".so"), os.path.join(moddir, "zvcore.so"))
            results, stdout, stderr, code = run(script, module_dir=moddir, env_extra={"FAKECORE_EXIT": mode})
        self.assertEqual(code, 0, stdout + stderr)
        return results

    def test_exit_waits_a_bounded_time_for_a_core_that_never_reports(self):
        r = self.run_with("pyfakecore", "never", """
            out(start=pyzarvo.start(["-i", INI]))
            began = time.time()
            rc = pyzarvo.exit()
            out(rc=rc, err=pyzarvo.getLasError(), seconds=time.time() - began, running=pyzarvo.isrunning())
            """)
        self.assertEqual(r["start"], 0)
        self.assertEqual(r["rc"], -1018)
        self.assertIn("did not report its exit", r["err"])
        self.assertGreaterEqual(r["seconds"], 9.5)
        self.assertLess(r["seconds"], 60)
        self.assertEqual(r["running"], 1)

    def test_exit_reported_from_a_thread_of_the_core(self):
        r = self.run_with("pyfakecore", "thread", """
            out(start=pyzarvo.start(["-i", INI]), exit=pyzarvo.exit(), zarvo=pyzarvo.zarvo is None,
                running=pyzarvo.isrunning())
            """)
        self.assertEqual((r["start"], r["exit"], r["zarvo"], r["running"]), (0, 0, True, 0))

    def test_core_that_ends_by_itself(self):
        r = self.run_with("pyfakecore", "", """
            pyzarvo.start(["-i", INI])
            z = pyzarvo.zarvo
            z.deviceCount()
            out(zarvo=pyzarvo.zarvo is None, running=pyzarvo.isrunning(), err=pyzarvo.getLasError(),
                again=pyzarvo.start(), api=pyzarvo.zarvo.zarvoAPIVersion(), exit=pyzarvo.exit())
            """)
        self.assertEqual((r["zarvo"], r["running"], r["err"]), (True, 0, ""))
        self.assertEqual((r["again"], r["api"], r["exit"]), (0, 1840, 0))

    def test_core_without_initialisation_entry(self):
        r = self.run_with("pyfakecore_noinit", "", """
            out(start=pyzarvo.start(["-i", INI]), err=pyzarvo.getLasError(), zarvo=pyzarvo.zarvo is None,
                running=pyzarvo.isrunning())
            """)
        self.assertEqual((r["start"], r["err"], r["zarvo"], r["running"]),
                         (-1018, "ZvCore library is corrupted", True, 0))


class CoreObjectTests(ScenarioCase):
    def test_constants(self):
        r, _ = self.scenario("""
            pyzarvo.start(["-i", INI])
            z = pyzarvo.zarvo
            names = ["ZV_ZARVO_API_VERSION", "ZV_ZARVO_VERSION", "ZV_DEVTYPE_TPX3", "ZV_CHIP_ALL",
                     "ZV_EXT_ZARVO_RAW_DATA", "ZV_TPX2_DACOUT_VBG_TEMP", "ZV_TPX2_DACOUT_DOUT_PREAMP_ON",
                     "ZV_TPX3_IBIAS_DISC1_OFF", "ZV_PAR_EVENT_VALUE_CHANGED", "ZV_DFUID_BINARY_MULTIFRAME",
                     "ZV_MPX3_GAIN_NARROW", "ZV_ACQMODE_TRG_NO", "ZV_OFFSET_APPEND", "ZV_MPX3_TP_REFB"]
            values = {n: getattr(z, n) for n in names}
            def refused(action):
                try:
                    action()
                    return "allowed"
                except AttributeError:
                    return "AttributeError"
            def assign():
                z.ZV_DEVTYPE_TPX3 = 7
            out(values=values, assign=refused(assign), after=z.ZV_DEVTYPE_TPX3,
                lower=refused(lambda: z.zv_devtype_tpx3), unknown=refused(lambda: z.ZV_NO_SUCH_NAME),
                method=callable(z.deviceCount), member=z.DevInfo.__name__)
            pyzarvo.exit()
            """)
        self.assertEqual(r["values"], {
            "ZV_ZARVO_API_VERSION": 1840, "ZV_ZARVO_VERSION": "1.8.4", "ZV_DEVTYPE_TPX3": 3, "ZV_CHIP_ALL": -1,
            "ZV_EXT_ZARVO_RAW_DATA": "zrd", "ZV_TPX2_DACOUT_VBG_TEMP": 25, "ZV_TPX2_DACOUT_DOUT_PREAMP_ON": 0,
            "ZV_TPX3_IBIAS_DISC1_OFF": 9, "ZV_PAR_EVENT_VALUE_CHANGED": "Parameter Changed",
            "ZV_DFUID_BINARY_MULTIFRAME": 1575036003, "ZV_MPX3_GAIN_NARROW": 1, "ZV_ACQMODE_TRG_NO": 0,
            "ZV_OFFSET_APPEND": -1, "ZV_MPX3_TP_REFB": 26})
        self.assertEqual((r["assign"], r["after"]), ("AttributeError", 3))
        self.assertEqual((r["lower"], r["unknown"]), ("AttributeError", "AttributeError"))
        self.assertTrue(r["method"])
        self.assertEqual(r["member"], "DevInfo")

    def test_methods_of_the_core_object(self):
        r, _ = self.scenario("""
            pyzarvo.start(["-i", INI])
            z = pyzarvo.zarvo
            out(version=z.zarvoVersion(), log=z.logMsg("pytest", 0, "100% %s %d"), refresh=z.refreshDevices(),
                lists=[z.deviceList(), z.deviceListByType(10), z.deviceListMpx2(), z.deviceListMpx3(),
                       z.deviceListTpx3(), z.deviceListTpx2()],
                dirs=[z.configsDir(), z.logsDir()], exitZarvo=z.exitZarvo(), still=pyzarvo.isrunning())
            ids = [0]
            rc = z.addMenuItem("pytest", "Item", "Tools", 0, 0, None, None, ids)
            out(add=rc, ident=ids[0], remove=z.removeMenuItem(ids[0]), again=z.removeMenuItem(ids[0]))
            try:
                z.addMenuItem("pytest", "Item", "Tools", 0, 0, None, None, (0,))
                out(tuple_ids="accepted")
            except TypeError:
                out(tuple_ids="TypeError")
            out(exit=pyzarvo.exit())
            import glob
            texts = [open(p, errors="replace").read() for p in glob.glob(INI.replace("zarvo.ini", "logs/*"))]
            out(logged=any("100% %s %d" in text for text in texts))
            """)
        self.assertTrue(r["version"].startswith("1.8.4"))
        self.assertEqual(r["log"], 0)
        self.assertIsNone(r["refresh"])
        self.assertEqual(r["lists"], [None] * 6)
        self.assertTrue(r["dirs"][0].endswith("/configs") and r["dirs"][1].endswith("/logs"))
        self.assertEqual((r["exitZarvo"], r["still"]), (-1026, 1))
        self.assertEqual(r["add"], 0)
        self.assertGreater(r["ident"], 0)
        self.assertEqual(r["remove"], 0)
        self.assertNotEqual(r["again"], 0)
        self.assertEqual(r["tuple_ids"], "TypeError")
        self.assertEqual(r["exit"], 0)
        self.assertTrue(r["logged"])

    def test_objects_made_by_calling_their_type(self):
        r, _ = self.scenario("""
            pyzarvo.start(["-i", INI])
            z = pyzarvo.zarvo
            bare = type(z)()
            def attempt(action):
                try:
                    return ["ok", action()]
                except Exception as e:
                    return [type(e).__name__, str(e)]
            view = z.RefU32Buff()
            out(count=attempt(bare.deviceCount), args=attempt(bare.getCommandLineArguments),
                exitZarvo=attempt(bare.exitZarvo), constant=bare.ZV_DEVTYPE_MPX3,
                view=[view.size(), view.byteSize(), view.data()], base=type(view).__mro__[1].__name__,
                equal=z.DevInfo() == z.DevInfo())
            pyzarvo.exit()
            """)
        self.assertEqual(r["count"][0], "ValueError")
        self.assertIn("IZarvo", r["count"][1])
        self.assertEqual(r["args"][0], "ValueError")
        self.assertEqual(r["exitZarvo"], ["ok", -1026])
        self.assertEqual(r["constant"], 2)
        self.assertEqual(r["view"], [0, 0, []])
        self.assertEqual(r["base"], "IRefByteBuff")
        self.assertFalse(r["equal"])


    def test_constants_of_the_module_are_the_headers_and_the_docs_name_them(self):
        # The module names every constant before the core runs, as the core object does, with
        # the values of the C headers; the doc signatures of the calls that take threshold
        # flags, frame types and data formats name them with those values.
        headers = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "core", "include", "zv")
        defined = {}
        for name in os.listdir(headers):
            with open(os.path.join(headers, name), encoding="utf-8") as f:
                for m in re.finditer(r"^#define (ZV_[A-Z0-9_]+)\s+(-?\d+|0x[0-9A-Fa-f]+)\b", f.read(), re.M):
                    defined[m.group(1)] = int(m.group(2), 0)
        r, _ = self.scenario("""
            before = {n: getattr(pyzarvo, n) for n in dir(pyzarvo) if n.startswith("ZV_")}
            pyzarvo.start(["-i", INI])
            z = pyzarvo.zarvo
            differ = [n for n, v in before.items() if getattr(z, n) != v]
            calls = {
                "IDevMpx2": ["threshold", "setThreshold", "thresholdRange"],
                "IDevMpx3": ["threshold", "setThreshold", "thresholdRange"],
                "IDevTpx3": ["threshold", "setThreshold", "thresholdRange"],
                "IDevTpx2": ["threshold", "setThreshold", "thresholdRange"],
                "IDataMgr": ["createFrame", "createDataFromDataFormatID"],
                "IMpxFrame": ["init", "setFrameType", "canCastToDataFormat"],
                "ITpx3Pixels": ["setFrameType", "canCastToDataFormat"],
            }
            m = z.dataMgr()
            types = {"IDataMgr": type(m), "IMpxFrame": type(m.createFrame(1, 1, 2))}
            for t, family in (("IDevMpx2", "MPX2"), ("IDevMpx3", "MPX3"), ("IDevTpx3", "TPX3"), ("IDevTpx2", "TPX2")):
                types[t] = type(z.devicesByType(getattr(z, "ZV_DEVTYPE_" + family))[0])
            tpx3 = z.devicesByType(z.ZV_DEVTYPE_TPX3)[0]
            acq = z.MpxAcqParams()
            acq.type, acq.count, acq.time = z.ZV_ACQTYPE_DATADRIVEN, 1, 0.05
            tpx3.doAcquisition(acq, None, None)
            pixels = tpx3.lastAcqDataRefInc()
            types["ITpx3Pixels"] = type(pixels)
            pixels.decRefCount()
            docs = {t + "." + n: getattr(types[t], n).__doc__ for t, names in calls.items() for n in names}
            out(count=len(before), before={n: before[n] for n in ("ZV_THLFLG_ENERGY", "ZV_FRAMETYPE_DOUBLE", "ZV_DATAFORMAT_TPX3_PIXELS", "ZV_EXT_PNG")},
                differ=differ, values=before, docs=docs, exit=pyzarvo.exit())
            """, env_extra={"ZVSIMHW_DEVICES": "mpx2,mpx3,tpx3,tpx2"})
        self.assertEqual(r["before"], {"ZV_THLFLG_ENERGY": 2, "ZV_FRAMETYPE_DOUBLE": 9, "ZV_DATAFORMAT_TPX3_PIXELS": 3,
                                       "ZV_EXT_PNG": "png"})
        self.assertEqual(r["differ"], [])
        self.assertGreater(r["count"], 400)
        in_both = sorted(set(defined) & set(r["values"]))
        self.assertGreater(len(in_both), 200)
        self.assertEqual({n: r["values"][n] for n in in_both}, {n: defined[n] for n in in_both})
        for flag in ("ZV_THLFLG_NONE", "ZV_THLFLG_RELATIVE", "ZV_THLFLG_ENERGY", "ZV_THLFLG_RELATIVE_CURRENT",
                     "ZV_THLFLG_SET_RELATIVE", "ZV_FRAMETYPE_I16", "ZV_FRAMETYPE_U32", "ZV_FRAMETYPE_U64",
                     "ZV_FRAMETYPE_DOUBLE", "ZV_DATAFORMAT_FRAME", "ZV_DATAFORMAT_MULTIFRAME"):
            self.assertIn(flag, r["values"])
        for call, doc in r["docs"].items():
            with self.subTest(call):
                self.assertIsNotNone(doc, call)
                named = re.findall(r"(ZV_[A-Z0-9_]+) (-?\d+)", doc)
                self.assertTrue(named, doc)
                for name, value in named:
                    self.assertEqual(r["values"][name], int(value), (call, name))
                family = "ZV_THLFLG_ENERGY 2" if "hreshold" in call else (
                    "ZV_DATAFORMAT_FRAME 1" if "DataFormat" in call or "Format" in call else
                    "ZV_TPX3_FRAMETYPE_FADE 1" if call.startswith("ITpx3") else "ZV_FRAMETYPE_DOUBLE 9")
                self.assertIn(family, doc)


# The headers of the core's interface that scripts reach; the hardware libraries' own (IHw*.h)
# and the GUI's (IGUI.h, which no Python call hands out) are for C++ hosts only.
HEADERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "core", "include", "zv")
DEFINE = re.compile(r"^[ \t]*#[ \t]*define[ \t]+(ZV_[A-Z0-9_]+)\b([^\n]*)$", re.M)
# Macros that are no values: include guards and the symbol-visibility attribute.
NOT_VALUES = {"ZV_ZVCAPI_H", "ZV_TYPE_VISIBLE"}


def script_facing_headers():
    return sorted(n for n in os.listdir(HEADERS)
                  if n.endswith(".h") and not n.startswith("IHw") and n != "IGUI.h")


def define_value(text):
    """A define's value as the compiler reads it: an int (decimal or hex, suffixes u/U/l/L, in
    parentheses or not) or a text; None for anything else."""
    text = re.sub(r"//.*$|/\*.*?\*/", "", text).strip()
    while text.startswith("(") and text.endswith(")"):
        text = text[1:-1].strip()
    m = re.fullmatch(r'"((?:[^"\\]|\\.)*)"', text)
    if m:
        return m.group(1)
    m = re.fullmatch(r"(-?)[ \t]*(0[xX][0-9A-Fa-f]+|\d+)[uUlL]*", text)
    if m:
        return int(m.group(1) + m.group(2), 0)
    return None


def header_constants():
    """{name: value} of every ZV_ define of the script-facing headers; an unreadable value fails."""
    defined = {}
    for name in script_facing_headers():
        with open(os.path.join(HEADERS, name), encoding="utf-8") as f:
            for m in DEFINE.finditer(f.read()):
                if m.group(1) in NOT_VALUES:
                    continue
                value = define_value(m.group(2))
                if value is None:
                    raise AssertionError("%s: cannot read the value of %s: %r" % (name, m.group(1), m.group(2)))
                if defined.get(m.group(1), value) != value:
                    raise AssertionError("%s: %s defined twice with different values" % (name, m.group(1)))
                defined[m.group(1)] = value
    return defined


class HeaderConstantTests(ScenarioCase):
    def test_the_header_reader_reads_every_form_of_value(self):
        cases = [("1840", 1840), ("0x10000000u", 0x10000000), ("0x1u  // a flag", 1), ("(-1)", -1), ("-1", -1),
                 ("4294967295u", 4294967295), ("12UL", 12), ('"NewDevice"', "NewDevice"), (' "Acq time" ', "Acq time"),
                 ("(1 << 3)", None), ("ZV_OTHER", None), ("", None)]
        for text, value in cases:
            with self.subTest(text):
                self.assertEqual(define_value(text), value)

    def test_every_define_of_the_script_facing_headers_is_a_constant_with_its_value(self):
        # pyzarvo names each one from its import on, and the core object answers it too.
        defined = header_constants()
        self.assertIn("IZarvo.h", script_facing_headers())
        self.assertEqual((defined["ZV_LOGFLG_NO_CALLBACKS"], defined["ZV_API_VERSION"]), (0x10000000, 1840))
        numeric = sorted(n for n, v in defined.items() if isinstance(v, int))
        self.assertGreater(len(numeric), 250)
        r, _ = self.scenario("""
            names = %r
            missing = lambda holder: [n for n in names if not hasattr(holder, n)]
            module = {n: getattr(pyzarvo, n) for n in names if hasattr(pyzarvo, n)}
            before = missing(pyzarvo)
            pyzarvo.start(["-i", INI])
            z = pyzarvo.zarvo
            core = {n: getattr(z, n) for n in names if hasattr(z, n)}
            out(before=before, core_missing=missing(z), module=module, core=core, exit=pyzarvo.exit())
            """ % sorted(defined))
        self.assertEqual(r["before"], [])
        self.assertEqual(r["core_missing"], [])
        self.assertEqual(r["module"], defined)
        self.assertEqual(r["core"], defined)
        self.assertEqual(r["exit"], 0)


class RecordTests(ScenarioCase):
    def test_defaults(self):
        r, _ = self.scenario("""
            pyzarvo.start(["-i", INI])
            z = pyzarvo.zarvo
            names = {
                "MpxAcqParams": ["type", "count", "time", "mode", "outputType", "outputFlags", "spacing",
                                 "integral", "refreshDacs", "refreshPixCfg", "fileName"],
                "MpxRepeatParams": ["count", "delay", "outputFlags", "outputDigits"],
                "Mpx2TpParams": ["count", "period", "height", "manualTpBits"],
                "Mpx3TpParams": ["count", "period", "charge1", "charge2", "manualTpBits", "autoCtpr", "ctpr"],
                "Tpx3TpParams": ["count", "charge", "period", "phase", "manualTpBits", "autoCtpr", "digital",
                                 "external", "ctpr"],
                "Tpx2TpParams": ["count", "period", "height", "manualTpBits", "digital"],
                "Tpx2AdvStg": ["colPairClkGate", "ioDigPixIn", "ioPixelProbe", "shutterTime", "staggeredShutter",
                               "supPixelClkGate", "toaOverflow", "digProbeSel0", "digProbeSel1", "preampOutSel"],
                "DevInfo": ["type", "vendor", "serial", "dataFormat", "name"],
            }
            values = {}
            for record, attrs in names.items():
                obj = getattr(z, record)()
                values[record] = {a: getattr(obj, a) for a in attrs}
            info = z.DevInfo()
            out(values=values, repr=repr(info), str=str(info))
            def refused(action):
                try:
                    action()
                    return "allowed"
                except (TypeError, AttributeError) as e:
                    return type(e).__name__
            acq = z.MpxAcqParams()
            def set_bool(): acq.integral = 1
            def set_name(): info.name = "x"
            out(bool_int=refused(set_bool), name=refused(set_name))
            pyzarvo.exit()
            """)
        zeros = [0] * 32
        self.assertEqual(r["values"], {
            "MpxAcqParams": {"type": 0, "count": 1, "time": 1.0, "mode": 0, "outputType": 1, "outputFlags": 0,
                             "spacing": 1, "integral": False, "refreshDacs": False, "refreshPixCfg": False,
                             "fileName": ""},
            "MpxRepeatParams": {"count": 1, "delay": 0.0, "outputFlags": 0, "outputDigits": 0},
            "Mpx2TpParams": {"count": 1, "period": 10000000.0, "height": 1.0, "manualTpBits": False},
            "Mpx3TpParams": {"count": 1, "period": 10000000.0, "charge1": 1.0, "charge2": 1.0,
                             "manualTpBits": False, "autoCtpr": True, "ctpr": zeros},
            "Tpx3TpParams": {"count": 1, "charge": 0, "period": 10000000.0, "phase": 0, "manualTpBits": False,
                             "autoCtpr": True, "digital": False, "external": False, "ctpr": zeros},
            "Tpx2TpParams": {"count": 1, "period": 10000000.0, "height": 1.0, "manualTpBits": False,
                             "digital": False},
            "Tpx2AdvStg": {"colPairClkGate": True, "ioDigPixIn": False, "ioPixelProbe": False,
                           "shutterTime": False, "staggeredShutter": False, "supPixelClkGate": True,
                           "toaOverflow": True, "digProbeSel0": 0, "digProbeSel1": 0, "preampOutSel": zeros},
            "DevInfo": {"type": 0, "vendor": 0, "serial": 0, "dataFormat": 0, "name": None},
        })
        self.assertEqual(r["repr"], "<name: , type: 0, vendor: 0, serial: 0, dataFormat:0>")
        self.assertEqual(r["str"], r["repr"])
        self.assertEqual((r["bool_int"], r["name"]), ("TypeError", "AttributeError"))

    def test_conversions(self):
        r, _ = self.scenario("""
            import struct
            import pyzarvotest as t
            pyzarvo.start(["-i", INI])
            z = pyzarvo.zarvo
            values = [300, -1, 255, 0]
            seen = t.byte_roundtrip(values)
            tp = z.Tpx3TpParams()
            tp.phase = 300
            tp.count = 5
            tp.charge = 7
            tp.ctpr = [0x80] + [1] * 31
            raw = t.tpx3tp_bytes(tp)
            count, period, phase, digital, external, manual, auto = struct.unpack_from("<IdB????", raw)
            m3 = z.Mpx3TpParams()
            m3.ctpr = [9] * 31
            short = t.mpx3tp_bytes(m3)[-32:]
            m3.ctpr = tuple([3] * 32)
            exact = t.mpx3tp_bytes(m3)[-32:]
            adv = z.Tpx2AdvStg()
            adv.digProbeSel1 = 200
            advraw = t.advstg_bytes(adv)
            acq = z.MpxAcqParams()
            first = t.acq_record(acq)
            acq.fileName = "run/é.zbf"
            acq.count = 3
            second = t.acq_record(acq)
            def attempt(action):
                try:
                    return ["ok", action()]
                except Exception as e:
                    return [type(e).__name__, str(e)]
            bad = z.MpxAcqParams()
            bad.fileName = 5
            m3.ctpr = 5
            out(seen=seen, values=values, bad_item=attempt(lambda: t.byte_roundtrip([1, "x"])),
                tpx3=[count, phase, digital, manual, auto, raw[17], raw[18], raw[-4]], size=len(raw),
                short=list(short), exact=list(exact), adv=list(advraw[:9]),
                first=list(first), second=list(second), bad_name=attempt(lambda: t.acq_record(bad)),
                bad_list=attempt(lambda: t.mpx3tp_bytes(m3)))
            pyzarvo.exit()
            """)
        self.assertEqual(r["seen"], [44, 255, 255, 0])
        self.assertEqual(r["values"], [44, 255, 255, 0])
        self.assertEqual(r["bad_item"][0], "TypeError")
        self.assertIn("1", r["bad_item"][1])
        self.assertEqual(r["tpx3"], [5, 44, False, False, True, 0x80, 1, 7])
        self.assertEqual(r["size"], 53)
        self.assertEqual(r["short"], [0] * 32)
        self.assertEqual(r["exact"], [3] * 32)
        self.assertEqual(r["adv"], [1, 0, 0, 0, 0, 1, 1, 0, 200])
        self.assertEqual(r["first"], [1, 1.0, 1, ""])
        self.assertEqual(r["second"], [3, 1.0, 1, "run/é.zbf"])
        self.assertEqual(r["bad_name"][0], "TypeError")
        self.assertIn("fileName", r["bad_name"][1])
        self.assertEqual(r["bad_list"][0], "TypeError")

    def test_file_device_identity(self):
        r, _ = self.scenario("""
            import pyzarvotest as t
            pyzarvo.start(["-i", INI])
            z = pyzarvo.zarvo
            info = z.DevInfo()
            rc = t.fill_devinfo(info, CORE, 10)
            out(rc=rc, repr=repr(info), name=info.name, type=info.type, vendor=info.vendor)
            pyzarvo.exit()
            """)
        self.assertEqual(r["rc"], 0)
        self.assertEqual(r["repr"], "<name: FileDevice, type: 2, vendor: 2, serial: 0, dataFormat:1>")
        self.assertEqual((r["name"], r["type"], r["vendor"]), ("FileDevice", 2, 2))


class ContainerTests(ScenarioCase):
    def test_string_and_list_of_texts(self):
        r, _ = self.scenario("""
            import pyzarvotest as t
            def attempt(action):
                try:
                    return ["ok", action()]
                except Exception as e:
                    return [type(e).__name__, str(e)]
            s = t.string_holder()
            s.set("")
            empty = s.get()
            s.set("héllo")
            l = t.strlist_holder()
            first = [l.size(), l.vect(), l.erase(0)]
            l.add("b")
            l.insert(0, "a")
            l.insert(2, "c")
            out(type=type(l).__name__, empty=empty, text=s.get(), first=first, items=l.vect(), get=l.get(1),
                erase_end=l.erase(3), erase=l.erase(0), after=l.vect(), size=l.size(),
                get_bad=attempt(lambda: l.get(-1)), insert_bad=attempt(lambda: l.insert(5, "x")),
                set_none=attempt(lambda: s.set(None)), bare=attempt(lambda: type(l)().size()))
            l.clear()
            out(cleared=l.vect())
            """)
        self.assertEqual((r["type"], r["empty"], r["text"]), ("IStrList", "", "héllo"))
        self.assertEqual(r["first"], [0, [], -1])
        self.assertEqual((r["items"], r["get"]), (["a", "b", "c"], "b"))
        self.assertEqual((r["erase_end"], r["erase"], r["after"], r["size"]), (-1, 0, ["b", "c"], 2))
        self.assertEqual(r["get_bad"][0], "IndexError")
        self.assertIn("4294967295", r["get_bad"][1])
        self.assertEqual(r["insert_bad"][0], "IndexError")
        self.assertEqual(r["set_none"][0], "TypeError")
        self.assertEqual(r["bare"][0], "ValueError")
        self.assertEqual(r["cleared"], [])


class EventTests(ScenarioCase):
    def test_events_reach_python_callables(self):
        r, _ = self.scenario("""
            pyzarvo.start(["-i", INI])
            z = pyzarvo.zarvo
            got, exits = [], []
            class Listener:
                def __init__(self): self.seen = []
                def on(self, value): self.seen.append(value)
            listener = Listener()
            f = lambda v: got.append(v)
            reg = z.registerEvent("MenuChanged", f, f)
            reg_bound = z.registerEvent("MenuChanged", listener.on, listener.on)
            reg_exit = z.registerEvent("Exit", exits.append, exits.append)
            ids = [0]
            z.addMenuItem("pytest", "One", "Tools", 0, 0, None, None, ids)
            fired = wait_for(lambda: got and listener.seen)
            wrong = z.unregisterEvent("Exit", f, f)
            unknown = z.unregisterEvent("MenuChanged", print, print)
            bad_name = z.registerEvent("NoSuchEvent", f, f)
            # The registration under the wrong name was refused by the core, so the callable
            # is still registered under its own name and unregisters cleanly.
            right = z.unregisterEvent("MenuChanged", f, f)
            bound = z.unregisterEvent("MenuChanged", listener.on, listener.on)
            count = len(got)
            z.addMenuItem("pytest", "Two", "Tools", 0, 0, None, None, ids)
            time.sleep(0.3)
            out(reg=reg, reg_bound=reg_bound, fired=fired, first=got[0] if got else None, wrong=wrong,
                unknown=unknown, bad_name=bad_name, right=right, bound=bound, silent=len(got) == count,
                bound_silent=len(listener.seen) == 1)
            out(exit=pyzarvo.exit(), exits=len(exits))
            # A new core: the old core's registrations are gone, the same callable registers
            # and unregisters again.
            pyzarvo.start()
            z = pyzarvo.zarvo
            out(again=z.registerEvent("MenuChanged", f, f), again_unreg=z.unregisterEvent("MenuChanged", f, f),
                exit2=pyzarvo.exit())
            """)
        self.assertGreater(r["reg"], 0)
        self.assertGreater(r["reg_bound"], 0)
        self.assertTrue(r["fired"])
        self.assertEqual(r["first"], 0)
        self.assertNotEqual(r["wrong"], 0)
        self.assertNotEqual(r["unknown"], 0)
        self.assertEqual(r["bad_name"], -1002)
        self.assertEqual((r["right"], r["bound"]), (0, 0))
        self.assertTrue(r["silent"])
        self.assertTrue(r["bound_silent"])
        # The exit event reaches Python while exit() waits for the core.
        self.assertEqual((r["exit"], r["exits"]), (0, 1))
        self.assertGreater(r["again"], 0)
        self.assertEqual((r["again_unreg"], r["exit2"]), (0, 0))

    def test_unregistering_while_events_fire(self):
        # Listeners run on the core's event thread while registrations change on the script's
        # thread: neither waits for the other forever, and no record is freed under a listener.
        r, _ = self.scenario("""
            pyzarvo.start(["-i", INI])
            z = pyzarvo.zarvo
            seen = []
            def slow(value):
                seen.append(value)
                time.sleep(0.001)
            ids = [0]
            results = []
            for i in range(100):
                results.append(z.registerEvent("MenuChanged", slow, slow))
                z.addMenuItem("pytest", "Item%d" % i, "Tools", 0, 0, None, None, ids)
                results.append(z.unregisterEvent("MenuChanged", slow, slow))
            out(registered=all(r > 0 for r in results[0::2]), unregistered=results[1::2] == [0] * 100,
                exit=pyzarvo.exit())
            """)
        self.assertTrue(r["registered"])
        self.assertTrue(r["unregistered"])
        self.assertEqual(r["exit"], 0)

    def test_raising_callable_is_reported_and_cleared(self):
        r, stderr = self.scenario("""
            pyzarvo.start(["-i", INI])
            z = pyzarvo.zarvo
            calls = []
            def bad(value):
                calls.append(value)
                raise ValueError("listener failed on purpose")
            z.registerEvent("MenuChanged", bad, bad)
            ids = [0]
            z.addMenuItem("pytest", "One", "Tools", 0, 0, None, None, ids)
            fired = wait_for(lambda: calls)
            out(fired=fired, next=z.zarvoAPIVersion(), pending=sys.exc_info()[0] is None,
                unreg=z.unregisterEvent("MenuChanged", bad, bad), exit=pyzarvo.exit())
            """)
        self.assertTrue(r["fired"])
        self.assertEqual(r["next"], 1840)
        self.assertTrue(r["pending"])
        self.assertEqual((r["unreg"], r["exit"]), (0, 0))
        self.assertIn("listener failed on purpose", stderr)


if __name__ == "__main__":
    unittest.main()
