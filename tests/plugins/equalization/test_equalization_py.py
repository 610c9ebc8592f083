"""The equalization plug-in seen from a /usr/bin/python3 process: the standalone core module
starts a core whose "zarvo.ini" lists the simulated hardware library and the plug-in, without
any GUI."""
import json
import os
import subprocess
import tempfile
import textwrap
import unittest

BIN_DIR = os.environ["ZV_BIN_DIR"]
SIMHW = os.environ["ZV_SIMHW_LIBRARY"]
PLUGIN = os.environ["ZV_EQUALIZATION_PLUGIN"]
PYTHON = "/usr/bin/python3"


def run(script, timeout=120):
    with tempfile.TemporaryDirectory(prefix="pyequal") as folder:
        ini = os.path.join(folder, "zarvo.ini")
        with open(ini, "w") as f:
            f.write("[Settings]\nLogRotateCount = 0\nLogStackTrace = false\nFileDevice = false\n"
                    "ConfigsDir = {0}/configs\nLogsDir = {0}/logs\n"
                    "[Hwlibs]\nHwlibs = {1}\n[Plugins]\nPlugins = {2}\n".format(folder, SIMHW, PLUGIN))
        env = dict(os.environ)
        env["PYTHONPATH"] = BIN_DIR
        env["HOME"] = folder
        env["XDG_CONFIG_HOME"] = folder
        env["ZVSIMHW_DEVICES"] = "mpx2,tpx3,kv"
        code = ("import json, pyzarvo\nINI = %r\n" % ini +
                "def out(**values):\n    print('RESULT ' + json.dumps(values), flush=True)\n" +
                textwrap.dedent(script))
        proc = subprocess.run([PYTHON, "-c", code], cwd=folder, env=env, capture_output=True, text=True,
                              timeout=timeout)
        configs = sorted(os.listdir(os.path.join(folder, "configs"))) if os.path.isdir(
            os.path.join(folder, "configs")) else []
    results = {}
    for line in proc.stdout.splitlines():
        if line.startswith("RESULT "):
            results.update(json.loads(line[len("RESULT "):]))
    return results, proc, configs


class PluginTests(unittest.TestCase):
    def test_plugin_name_and_description(self):
        r, proc, configs = run("""
            rc = pyzarvo.start(["-i", INI])
            z = pyzarvo.zarvo
            p = z.plugin("equalization")
            out(rc=rc, name=p.name(), description=p.description(), other=z.plugin("Equalization"))
            out(exit=pyzarvo.exit())
            """)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertEqual(r["rc"], 0)
        self.assertEqual(r["name"], "equalization")
        self.assertEqual(r["description"], "Plugin that equalize the detector")
        self.assertIsNone(r["other"])
        self.assertEqual(r["exit"], 0)
        # Closing without GUI services and without windows writes no store.
        self.assertFalse([c for c in configs if c.startswith("equalization")], configs)


if __name__ == "__main__":
    unittest.main()
