"""Numbers in the core's files under the locale a script sets.

A script may switch its locale (LC_ALL, hence LC_NUMERIC) at any moment after pyzarvo.start(),
as analysis scripts do for their own output. The core's files (frame descriptors, .info and
pixel logs, settings stores, a device's configuration) must hold the same bytes as under the C
locale and load with the same values under any locale, and the core must leave the script's
locale as the script set it. Each scenario runs in its own /usr/bin/python3 process on the
fixture of test_pyzarvo, with a simulated Timepix3 device declared.
"""
import locale
import textwrap
import unittest

from test_pyzarvo import ScenarioCase

GERMAN = "de_DE.UTF-8"


def missing_locale(name):
    """The reason a locale cannot be used here, or None."""
    saved = locale.setlocale(locale.LC_ALL)
    try:
        locale.setlocale(locale.LC_ALL, name)
        return None
    except locale.Error:
        return "the locale %s is not installed (scripts/deps.sh generates it)" % name
    finally:
        locale.setlocale(locale.LC_ALL, saved)


def environment_number():
    """locale.str(0.01) in the locale that this process's environment names."""
    saved = locale.setlocale(locale.LC_NUMERIC)
    try:
        locale.setlocale(locale.LC_NUMERIC, "")
        return locale.str(0.01)
    finally:
        locale.setlocale(locale.LC_NUMERIC, saved)


START = """
import locale, os
pyzarvo.start(["-i", INI])
z = pyzarvo.zarvo
m = z.dataMgr()
TPX3 = 3
dev = [d for d in z.devices() if d.deviceType() == TPX3][0]
def use(name):
    locale.setlocale(locale.LC_ALL, name)

FRAMES = (("txt", 5), ("zbf", 5), ("zmf", 9), ("plog", 2), ("clog", 5))
STORES = (("ini", z.ZV_STGTYPE_INI), ("xml", z.ZV_STGTYPE_XML), ("mcf", z.ZV_STGTYPE_MCF))
DOUBLES = {"quarter": 0.25, "bias": 12.5, "small": 0.001, "big": 1234567.125, "negative": -0.5}

def save_all(folder):
    os.makedirs(folder, exist_ok=True)
    rc = {}
    for ext, ftype in FRAMES:
        f = m.createFrame(3, 2, ftype)
        f.setData([0, 1, 2, 3, 40, 5])
        f.addMetaData("Acq time", "s", 9, 0.25)
        f.addMetaData("Bias", "V", 8, 12.5)
        f.addMetaData("Times", "s", 9, [0.1, 1e-7, 1234.5])
        rc[ext] = m.saveData(f.asIData(), os.path.join(folder, "frame." + ext), 0)
        f.destroy()
    for ext, kind in STORES:
        path = os.path.join(folder, "store." + ext)
        open(path, "w").close()
        s = z.createSettings(path, kind)
        for key, value in DOUBLES.items():
            s.setDouble("Numbers", key, value)
        rc["store." + ext] = s.save()
        s.destroy()
    rc["bias"] = dev.setBias(12.5)
    store = z.createSettings(os.path.join(folder, "device.xml"), z.ZV_STGTYPE_XML)
    rc["device"] = [dev.saveConfigToSettings(store), store.save()]
    store.destroy()
    return rc

def load_all(folder):
    got = {}
    for ext, ftype in FRAMES:
        back = m.loadFrame(os.path.join(folder, "frame." + ext), 0)
        if not back:
            got[ext] = None
            continue
        got[ext] = {name: back.metaData(name).data() if back.hasMetaData(name) else None
                    for name in ("Acq time", "Bias", "Times")}
        back.destroy()
    for ext, kind in STORES:
        s = z.createSettings(os.path.join(folder, "store." + ext), kind)
        got["store." + ext] = [s.load()] + [s.getDouble("Numbers", key, 99.0) for key in DOUBLES]
        s.destroy()
    dev.setBias(3.0)
    store = z.createSettings(os.path.join(folder, "device.xml"), z.ZV_STGTYPE_XML)
    got["device"] = [store.load(), dev.loadConfigFromSettings(store), dev.bias()]
    store.destroy()
    return got

def contents(folder):
    texts = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read().decode("latin-1")
        # The save's own clock is no number of the data.
        texts[name] = "\\n".join(line for line in data.split("\\n") if "DateTime" not in line)
    return texts
"""

EXPECTED_FRAME = {"Acq time": 0.25, "Bias": 12.5, "Times": [0.1, 1e-7, 1234.5]}
EXPECTED_STORE = [0, 0.25, 12.5, 0.001, 1234567.125, -0.5]


class LocaleCase(ScenarioCase):
    def setUp(self):
        reason = missing_locale(GERMAN)
        if reason:
            self.skipTest(reason)

    def run_script(self, body, lang=None):
        env = {"ZVSIMHW_DEVICES": "tpx3"}
        if lang:
            env.update({"LANG": lang, "LC_ALL": lang})
        return self.scenario(START + textwrap.dedent(body), env_extra=env)


class LocaleTests(LocaleCase):
    def test_a_german_locale_set_after_the_start_writes_the_bytes_of_the_c_locale(self):
        for lang in (None, GERMAN):
            with self.subTest(environment=lang or "C"):
                r, _ = self.run_script("""
                    use("C")
                    plain = save_all("plain")
                    use("%s")
                    german = save_all("german")
                    out(plain=plain, german=german, plain_files=contents("plain"), german_files=contents("german"),
                        point=locale.localeconv()["decimal_point"], exit=pyzarvo.exit())
                    """ % GERMAN, lang=lang)
                self.assertEqual(r["point"], ",")
                for rc in (r["plain"], r["german"]):
                    self.assertEqual(set(v for k, v in rc.items() if k != "device"), {0}, rc)
                    self.assertEqual(rc["device"], [0, 0], rc)
                self.assertEqual(sorted(r["plain_files"]), sorted(r["german_files"]))
                for name, text in r["plain_files"].items():
                    with self.subTest(file=name):
                        self.assertEqual(r["german_files"][name], text)
                        self.assertNotIn("0,25", text)
                        self.assertNotIn("12,5", text)
                # The numbers are there in the C locale's form, six decimals where "%f" writes them.
                self.assertIn("0.250000", r["plain_files"]["frame.txt.dsc"])
                self.assertIn("12.500000", r["plain_files"]["frame.txt.dsc"])
                self.assertIn("0.250000", r["plain_files"]["frame.clog.info"])
                self.assertIn("[Frame 1, 0.000000, 0.250000 s]", r["plain_files"]["frame.plog"])
                self.assertIn("12.500000", r["plain_files"]["device.xml"])
                self.assertIn("0.250000", r["plain_files"]["store.ini"])

    def test_files_load_with_their_values_whatever_the_locale_at_the_save_and_the_load(self):
        r, _ = self.run_script("""
            rounds = {}
            for write, read in (("C", "%s"), ("%s", "C"), ("%s", "%s")):
                use(write)
                folder = "%%s-%%s" %% (write, read)
                saved = save_all(folder)
                use(read)
                rounds[folder] = [saved, load_all(folder)]
            use("C")
            out(rounds=rounds, exit=pyzarvo.exit())
            """ % ((GERMAN,) * 4))
        self.assertEqual(len(r["rounds"]), 3)
        for folder, (saved, got) in r["rounds"].items():
            with self.subTest(folder=folder):
                self.assertEqual(set(v for k, v in saved.items() if k != "device"), {0}, saved)
                # A cluster log keeps the frame's times only.
                self.assertEqual(got["clog"]["Acq time"], 0.25)
                for ext in ("txt", "zbf", "zmf"):
                    self.assertEqual(got[ext]["Acq time"], 0.25, ext)
                    self.assertEqual(got[ext]["Bias"], 12.5, ext)
                    self.assertEqual(got[ext]["Times"], EXPECTED_FRAME["Times"], ext)
                self.assertIsNotNone(got["plog"])
                for ext in ("ini", "xml", "mcf"):
                    self.assertEqual(got["store." + ext], EXPECTED_STORE, ext)
                self.assertEqual(got["device"], [0, 0, 12.5])

    def test_the_start_leaves_the_callers_locale_as_it_was(self):
        for lang in (None, GERMAN):
            with self.subTest(environment=lang or "C"):
                r, _ = self.run_script("""
                    out(first=[locale.str(0.01), locale.localeconv()["decimal_point"]])
                    use("")
                    out(own=[locale.str(0.01), locale.setlocale(locale.LC_NUMERIC)])
                    pyzarvo.exit()
                    use("%s")
                    before = locale.str(0.01)
                    rc = pyzarvo.start(["-i", INI])
                    out(before=before, rc=rc, after=[locale.str(0.01), locale.setlocale(locale.LC_NUMERIC)],
                        exit=pyzarvo.exit(), after_exit=locale.str(0.01))
                    """ % GERMAN, lang=lang)
                # Python starts in the C locale for LC_NUMERIC; the core's start does not change it.
                self.assertEqual(r["first"], ["0.01", "."])
                self.assertEqual(r["own"][0], "0,01" if lang else environment_number())
                self.assertEqual((r["before"], r["rc"]), ("0,01", 0))
                self.assertEqual(r["after"], ["0,01", GERMAN])
                self.assertEqual(r["after_exit"], "0,01")


if __name__ == "__main__":
    unittest.main()
