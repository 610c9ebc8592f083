"""The module pyforma as a plain Python process sees it: its entry, App() and the Application
object. Every scenario runs in a /usr/bin/python3 process of its own (a Qt application lives
until its process ends), with PYTHONPATH pointing at the built module."""

import json
import os
import resource
import signal
import subprocess
import sys
import tempfile
import textwrap
import unittest

PRELUDE = textwrap.dedent("""\
    import gc, json, sys
    import pyforma
    def out(**values):
        print("RESULT " + json.dumps(values), flush=True)
    def raised(call, *args, **kwargs):
        try:
            call(*args, **kwargs)
        except BaseException as e:
            return [type(e).__name__, str(e)]
        return None
    """)


class Case(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.TemporaryDirectory()
        self.addCleanup(self.home.cleanup)

    def env(self, offscreen=True):
        env = dict(os.environ)
        for name in ("QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        if offscreen:
            env["QT_QPA_PLATFORM"] = "offscreen"
        runtime = os.path.join(self.home.name, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env.update(HOME=self.home.name, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=os.path.join(self.home.name, "cfg"))
        return env

    def run_code(self, code, offscreen=True, timeout=60):
        # Some scenarios end the process on purpose: no core file, and nothing left in the
        # source tree.
        return subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], capture_output=True,
                              text=True, env=self.env(offscreen), timeout=timeout, cwd=self.home.name,
                              preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))

    def scenario(self, code, offscreen=True):
        """Runs the code, which must end normally, and gives the values it passed to out()."""
        p = self.run_code(code, offscreen)
        self.assertEqual(p.returncode, 0, "status %d, stderr:\n%s" % (p.returncode, p.stderr))
        lines = [line for line in p.stdout.splitlines() if line.startswith("RESULT ")]
        self.assertEqual(len(lines), 1, p.stdout + p.stderr)
        return json.loads(lines[0][len("RESULT "):]), p


class ModuleTests(Case):
    def test_import_without_qt(self):
        r, _ = self.scenario("""
            out(doc=pyforma.__doc__, debug=pyforma._isDebugMode, app=pyforma.app is None,
                type_attr=hasattr(pyforma, "Application"), app_doc=pyforma.App.__doc__,
                file=pyforma.__file__.rsplit("/", 1)[-1])
            """)
        self.assertEqual(r, {"doc": "This module provides gui to python", "debug": False, "app": True,
                             "type_attr": False, "app_doc": "App(args: List[str] = []) -> int",
                             "file": "pyforma.so"})

    def test_import_twice_gives_a_second_module_on_the_same_application(self):
        r, _ = self.scenario("""
            first = pyforma
            del sys.modules["pyforma"]
            import pyforma as second
            before = [first.app is None, second.app is None, first is not second]
            a = second.App([])
            del sys.modules["pyforma"]
            import pyforma as third
            out(before=before, second=second.app is a, third=third.app is a, first=first.app is None,
                same=first.App([]) is a)
            """)
        self.assertEqual(r, {"before": [True, True, True], "second": True, "third": True, "first": True,
                             "same": True})


class AppTests(Case):
    def test_app_creates_the_one_application_object(self):
        r, _ = self.scenario("""
            a = pyforma.App([])
            again = pyforma.App(["x"])
            out(current=a is pyforma.app, again=again is a, name=type(a).__name__,
                module_type=hasattr(pyforma, type(a).__name__), doc=type(a).__doc__, refused_later=pyforma.App([1]) is a)
            """)
        self.assertEqual(r, {"current": True, "again": True, "name": "Application", "module_type": False,
                             "doc": "Application object", "refused_later": True})

    def test_arguments_reach_qt_and_stay_valid(self):
        # No QT_QPA_PLATFORM and no display: only the arguments can name the platform.
        code = """
            args = ["prog", "-platform", "offscreen"]
            a = pyforma.App(args)
            del args
            gc.collect()
            junk = ["%06d" % i * 3 for i in range(20000)]
            del junk
            gc.collect()
            out(ok=pyforma.App([]) is a)
            """
        r, _ = self.scenario(code, offscreen=False)
        self.assertEqual(r, {"ok": True})
        # The control: without the arguments Qt finds no platform and gives up.
        p = self.run_code("pyforma.App(['prog'])\nout(ok=True)", offscreen=False)
        self.assertNotEqual(p.returncode, 0)
        self.assertNotIn("RESULT", p.stdout)

    def test_accepted_elements(self):
        cases = {
            "bytes and a str subclass": "[b'prog', Text('-platform'), b'offscreen']",
            "empty texts": "['', '', '-platform', 'offscreen', b'']",
            "a thousand texts": "['prog', '-platform', 'offscreen'] + ['x%d' % i for i in range(1000)]",
        }
        for name, args in cases.items():
            with self.subTest(name):
                r, _ = self.scenario("""
                    class Text(str):
                        pass
                    a = pyforma.App(%s)
                    out(ok=a is pyforma.app)
                    """ % args, offscreen=False)
                self.assertEqual(r, {"ok": True})

    def test_refused_arguments_create_nothing(self):
        cases = [
            ("'x'", ["TypeError", "argument 1 must be list, not str"]),
            ("args=[]", ["TypeError", "App() takes no keyword arguments"]),
            ("[1]", ["TypeError", "Object type int is not string"]),
            ("['prog', ['-platform', 'offscreen']]", ["TypeError", "Object type list is not string"]),
            ("['prog', None]", ["TypeError", "Object type NoneType is not string"]),
            ("[], []", ["TypeError", "function takes at most 1 argument (2 given)"]),
        ]
        for args, expected in cases:
            with self.subTest(args):
                r, _ = self.scenario("""
                    error = raised(lambda: pyforma.App(%s))
                    after = pyforma.app is None
                    a = pyforma.App(["prog", "-platform", "offscreen"])
                    out(error=error, after=after, created=a is pyforma.app)
                    """ % args, offscreen=False)
                self.assertEqual(r, {"error": expected, "after": True, "created": True})

    def test_object_made_by_its_type_is_neither_current_nor_owning(self):
        r, _ = self.scenario("""
            a = pyforma.App([])
            other = type(a)()
            results = [other is not a, pyforma.App([]) is a]
            del other
            gc.collect()
            results.append(pyforma.App([]) is a)
            results.append(pyforma.app is a)
            out(results=results)
            """)
        self.assertEqual(r, {"results": [True, True, True, True]})

    def test_references_keep_the_object_and_the_last_one_releases_it(self):
        r, p = self.scenario("""
            a = pyforma.App([])
            del pyforma.app
            # App() hands out the current object; it does not publish it again.
            kept = [hasattr(pyforma, "app"), pyforma.App([]) is a, hasattr(pyforma, "app")]
            del a
            gc.collect()
            # The Qt application outlives its object: App() wraps it again instead of making
            # a second one.
            b = pyforma.App(["ignored"])
            out(kept=kept, again=b is pyforma.app, name=type(b).__name__)
            """)
        self.assertEqual(r, {"kept": [False, True, False], "again": True, "name": "Application"})
        self.assertNotIn("only one", p.stderr)


class SignalTests(Case):
    def test_crash_signals_are_reported_and_end_the_process_with_status_1(self):
        for sig in (signal.SIGFPE, signal.SIGSEGV, signal.SIGILL):
            with self.subTest(signal=sig.name):
                p = self.run_code("import os, signal\nos.kill(os.getpid(), signal.%s)\nprint('survived')" % sig.name)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertTrue(p.stderr.startswith("Caught signal: %d (Segmentation Fault)\n" % int(sig)), p.stderr)
                self.assertGreater(len(p.stderr.splitlines()), 1, "no stack written")
                self.assertNotIn("survived", p.stdout)


if __name__ == "__main__":
    unittest.main()
