"""The private-interface modules (pydevhelm, pylevelset, pyhuescan, pyassaykit, pybeamcorr,
pyflatcorr, pytammet, pykavlo, pypyconsola) and pytrelmo.

Each scenario runs in its own /usr/bin/python3 process on the fixture of test_pyzarvo. The
test module pyprivtest hands out recording fakes of the nine interfaces through the binding's
createIObject, so that the type a wrapper module registered answers them, and lists the calls
the fakes were given; each fake answers 7 for an int operation and true for a bool one.
"""
import os
import textwrap
import unittest

from test_pyzarvo import SIMHW, ScenarioCase

START = """
import __main__
pyzarvo.start(["-i", INI])
z = pyzarvo.zarvo
import pyprivtest as fakes
SIMHW = %r
def first(device_type):
    return [d for d in z.devices() if d.deviceType() == device_type][0]
def error(call, *args):
    try:
        call(*args)
        return None
    except Exception as e:
        return "%%s: %%s" %% (type(e).__name__, e)
def table(obj, rows):
    out = []
    for name, args in rows:
        result = getattr(obj, name)(*args)
        out.append([name, result, type(result).__name__, fakes.calls()])
    return out
""" % SIMHW

MODULES = [
    ("pydevhelm", "IDevhelm", 1416159780, "devhelm"),
    ("pylevelset", "IEqualization", 1476978300, "equalization"),
    ("pyhuescan", "IHuescan", 1590590684, "huescan"),
    ("pyassaykit", "IAssaykit", 1510584660, "assaykit"),
    ("pybeamcorr", "IBHFilter", 1442418600, "bh"),
    ("pyflatcorr", "IFFFilter", 1442418610, "ff"),
    ("pytammet", "ITmtMpx2Dev", 1412157301, "tammet"),
    ("pykavlo", "IKavloMpx2Dev", 1412157341, "kavlo"),
    ("pypyconsola", "IPyconsola", 1552561200, "pyconsola"),
]


class PrivCase(ScenarioCase):
    def api(self, body, devices="tpx3,mpx2", timeout=120):
        return self.scenario(START + textwrap.dedent(body), env_extra={"ZVSIMHW_DEVICES": devices},
                             timeout=timeout)


class ImportTests(PrivCase):
    def test_import_without_the_core_fails_and_is_not_cached(self):
        r, _ = self.scenario("""
            import importlib, sys
            names = %r
            before = {}
            for name in names:
                try:
                    importlib.import_module(name)
                    before[name] = "imported"
                except ImportError as e:
                    before[name] = "ImportError" if "pyzarvo.start()" in str(e) else str(e)
            cached = [name for name in names if name in sys.modules]
            pyzarvo.start(["-i", INI])
            after = [importlib.import_module(name).__name__ for name in names]
            out(before=before, cached=cached, after=after)
            """ % ([m[0] for m in MODULES] + ["pytrelmo"]))
        names = [m[0] for m in MODULES] + ["pytrelmo"]
        self.assertEqual(r["before"], {name: "ImportError" for name in names})
        self.assertEqual(r["cached"], [])
        self.assertEqual(r["after"], names)

    def test_each_module_registers_its_type_under_its_id(self):
        r, _ = self.api("""
            import importlib
            rows = []
            for module, type_name, object_id, kind in %r:
                m = importlib.import_module(module)
                registered = __main__.__iddict.get(object_id)
                obj = fakes.fake(kind)
                rows.append([module, m.__doc__, registered.__name__ if registered else None,
                             registered.__doc__ if registered else None, type(obj).__name__,
                             type(obj) is registered, hasattr(m, type_name), isinstance(registered, type)])
            out(rows=rows)
            """ % MODULES)
        for (module, type_name, _, _), row in zip(MODULES, r["rows"]):
            with self.subTest(module):
                self.assertEqual(row, [module, "This module provides an interface to " + module, type_name,
                                       type_name + " object", type_name, True, False, True])

    def test_an_id_without_module_gives_none_and_init_checks_its_argument(self):
        r, _ = self.api("""
            before = fakes.fake("devhelm")
            import pydevhelm
            T = type(fakes.fake("devhelm"))
            class Derived(T):
                pass
            out(before=before is None, derived=Derived.__name__,
                no_args=error(T), two=error(T, 1, 2), not_capsule=error(T, 5),
                bare=error(T.__new__(T).start, first(3)))
            """)
        self.assertTrue(r["before"])
        self.assertEqual(r["derived"], "Derived")
        self.assertTrue(r["no_args"].startswith("TypeError"), r["no_args"])
        self.assertTrue(r["two"].startswith("TypeError"), r["two"])
        self.assertIsNotNone(r["not_capsule"])
        self.assertEqual(r["bare"], "RuntimeError: IDevhelm object holds no interface")


class DevhelmTests(PrivCase):
    def test_every_method_passes_its_arguments_and_returns_the_int(self):
        r, _ = self.api("""
            import pydevhelm
            d = fakes.fake("devhelm")
            dev = first(3)
            frame = z.dataMgr().createFrame(16, 8, 4) if hasattr(z, "dataMgr") else None
            rows = [("setOutputFile", (dev, "out.txt", 5)), ("setAcqParams", (dev, 3, 0.5)),
                    ("setAcqType", (dev, 2)), ("setRepeat", (dev, 4, 0)), ("start", (dev,)), ("stop", (dev,)),
                    ("isRunning", (dev,)), ("setColorMap", (dev, 3)), ("setRange", (dev, 1, 2.5)),
                    ("setWindowAll", (dev, 5)), ("setCurrentSubFrame", (dev, 1)), ("setAcqMode", (dev, 16)),
                    ("setRepeatFileParams", (dev, 3, 4)), ("setOutputFlags", (dev, 8)),
                    ("setRefreshParams", (dev, 1, 0)), ("lastAcqResult", (dev,)), ("show", (2,))]
            docs = {name: getattr(type(d), name).__doc__ for name in ("showFrame", "setOutputFile", "show")}
            out(rows=table(d, rows), docs=docs, mpx2=table(d, [("start", (first(1),))]),
                show_none=error(d.show), int_dev=error(d.start, 5), extra=error(d.stop, dev, 1))
            """)
        expected = [
            ["setOutputFile", 7, "int", ["setOutputFile(dev3,'out.txt',true)"]],
            ["setAcqParams", 7, "int", ["setAcqParams(dev3,3,0.5)"]],
            ["setAcqType", 7, "int", ["setAcqType(dev3,2)"]],
            ["setRepeat", 7, "int", ["setRepeat(dev3,4,false)"]],
            ["start", 7, "int", ["start(dev3)"]],
            ["stop", 7, "int", ["stop(dev3)"]],
            ["isRunning", 1, "int", ["isRunning(dev3)"]],
            ["setColorMap", 7, "int", ["setColorMap(dev3,3)"]],
            ["setRange", 7, "int", ["setRange(dev3,1,2.5)"]],
            ["setWindowAll", 7, "int", ["setWindowAll(dev3,5)"]],
            ["setCurrentSubFrame", 7, "int", ["setCurrentSubFrame(dev3,1)"]],
            ["setAcqMode", 7, "int", ["setAcqMode(dev3,16)"]],
            ["setRepeatFileParams", 7, "int", ["setRepeatFileParams(dev3,3u,4)"]],
            ["setOutputFlags", 7, "int", ["setOutputFlags(dev3,8u)"]],
            ["setRefreshParams", 7, "int", ["setRefreshParams(dev3,true,false)"]],
            ["lastAcqResult", 7, "int", ["lastAcqResult(dev3)"]],
            ["show", 7, "int", ["show(true)"]],
        ]
        self.assertEqual(r["rows"], expected)
        self.assertEqual(r["mpx2"], [["start", 7, "int", ["start(dev1)"]]])
        self.assertEqual(r["docs"], {"showFrame": "showFrame(zv::IDev* device, zv::IMpxFrame* frame)",
                                     "setOutputFile": "setOutputFile(zv::IDev* device, const char* fileName, "
                                                      "bool outputEnabled)",
                                     "show": "show(visible)"})
        self.assertTrue(r["show_none"].startswith("TypeError"), r["show_none"])
        self.assertTrue(r["int_dev"].startswith("TypeError"), r["int_dev"])
        self.assertTrue(r["extra"].startswith("TypeError"), r["extra"])

    def test_show_frame_takes_a_frame_of_the_binding(self):
        r, _ = self.api("""
            import pydevhelm, pyintftest
            d = fakes.fake("devhelm")
            frame = pyintftest.new_frame(12, 4)
            out(rows=table(d, [("showFrame", (first(3), frame))]), not_frame=error(d.showFrame, first(3), 1))
            frame.destroy()
            """)
        self.assertEqual(r["rows"], [["showFrame", 7, "int", ["showFrame(dev3,frame12)"]]])
        self.assertTrue(r["not_frame"].startswith("TypeError"), r["not_frame"])


class EqualizationTests(PrivCase):
    def test_methods_results_and_the_result_text(self):
        r, _ = self.api("""
            import pylevelset, pyintftest
            e = fakes.fake("equalization")
            tpx3, mpx2 = first(3), first(1)
            holder = pyintftest.new_string("before")
            rows = [("showWindow", (tpx3, 3)), ("start", (tpx3,)), ("abort", (tpx3,)), ("isRunning", (tpx3,)),
                    ("saveDistribToFile", (tpx3, "d.txt")), ("setParameter", (tpx3, "Mask", "1")),
                    ("getResult", (tpx3, "thl")), ("getResult", (mpx2, "thl"))]
            result = table(e, rows)
            e.getResultStr(tpx3, "eq", holder)
            out(rows=result, holder=pyintftest.string_text(holder), holder_calls=fakes.calls(),
                not_string=error(e.getResultStr, tpx3, "eq", "text"))
            """)
        self.assertEqual(r["rows"], [
            ["showWindow", None, "NoneType", ["showWindow(dev3,true)"]],
            ["start", None, "NoneType", ["start(dev3)"]],
            ["abort", None, "NoneType", ["abort(dev3)"]],
            ["isRunning", 1, "int", ["isRunning(dev3)"]],
            ["saveDistribToFile", None, "NoneType", ["saveDistribToFile(dev3,'d.txt')"]],
            ["setParameter", None, "NoneType", ["setParameter(dev3,'Mask','1')"]],
            ["getResult", "result thl", "str", ["getResultStr(dev3,'thl',string)"]],
            ["getResult", "", "str", ["getResultStr(dev1,'thl',string)"]],
        ])
        self.assertEqual(r["holder"], "result eq")
        self.assertEqual(r["holder_calls"], ["getResultStr(dev3,'eq',string)"])
        self.assertTrue(r["not_string"].startswith("TypeError"), r["not_string"])


class SpectralTests(PrivCase):
    def test_both_modules_offer_the_same_nine_methods(self):
        r, _ = self.api("""
            import pyhuescan, pyassaykit
            dev = first(3)
            rows = [("siStart", (dev, 0.5, 10, "o.t3pa", 2)), ("siStop", (dev,)), ("siIsRunning", (dev,)),
                    ("siReplayData", (dev, "in.t3pa", "o")), ("siSaveFrames", (dev, "f.txt", 5)),
                    ("siSaveSumFrame", (dev, "s.png", 2, 0)), ("siSaveSpectra", (dev, "sp.txt")),
                    ("siSetParameters", (dev, 1.5, 60, 100, 4, 1)), ("siSetMaskNoisyPixels", (dev, 9))]
            out(huescan=table(fakes.fake("huescan"), rows), assaykit=table(fakes.fake("assaykit"), rows),
                doc=type(fakes.fake("assaykit")).siSetParameters.__doc__,
                missing=error(fakes.fake("huescan").siStart, dev, 0.5, 10, "o"))
            """)
        expected = [
            ["siStart", 7, "int", ["siStart(dev3,0.5,10,'o.t3pa',true)"]],
            ["siStop", 7, "int", ["siStop(dev3)"]],
            ["siIsRunning", 1, "int", ["siIsRunning(dev3)"]],
            ["siReplayData", 7, "int", ["siReplayData(dev3,'in.t3pa','o')"]],
            ["siSaveFrames", 7, "int", ["siSaveFrames(dev3,'f.txt',5)"]],
            ["siSaveSumFrame", 7, "int", ["siSaveSumFrame(dev3,'s.png',2,false)"]],
            ["siSaveSpectra", 7, "int", ["siSaveSpectra(dev3,'sp.txt')"]],
            ["siSetParameters", 7, "int", ["siSetParameters(dev3,1.5,60,100,4,true)"]],
            ["siSetMaskNoisyPixels", 7, "int", ["siSetMaskNoisyPixels(dev3,true)"]],
        ]
        self.assertEqual(r["huescan"], expected)
        self.assertEqual(r["assaykit"], expected)
        self.assertEqual(r["doc"], "siSetParameters(zv::IDev* device, double spectraFrom, double spectraTo, "
                                   "int binCount, int subPixFactor, bool correction)")
        self.assertTrue(r["missing"].startswith("TypeError"), r["missing"])


class FiltersTests(PrivCase):
    def test_beam_hardening_and_flat_field_methods(self):
        r, _ = self.api("""
            import pybeamcorr, pyflatcorr, pyintftest
            bh, ff = fakes.fake("bh"), fakes.fake("ff")
            frame = pyintftest.new_frame(8, 8)
            bh_rows = [("addMaskFromFile", ("m.txt", 0.5, 2)), ("addMaskFromAcqData", (1,)), ("removeMask", (3,)),
                       ("removeAllMasks", ("ignored", 2)), ("loadBadPixelsFromFile", ("b.txt",)),
                       ("saveBadPixelsToFile", ("b.txt",)), ("generateBadPixels", ()),
                       ("interpolateBadPixels", (frame,)), ("setInterpolateBadPixelsEnabled", (4,)),
                       ("isInterpolateBadPixelsEnabled", ()), ("setUseZeroPixelsAsBad", (0,)),
                       ("isUseZeroPixelsAsBadEnabled", ())]
            ff_rows = [("loadCoefficientsFromFile", ("c.txt", 1, 2)), ("saveCoefficientsToFile", ("c.txt", 0, 1)),
                       ("loadCoefficientsFromAcquisition", (1, 3)), ("interpolateBadAndMaskedPixels", ()),
                       ("useDeviceMaskForBadPixels", ()), ("useZeroPixelsForBadPixels", ()),
                       ("useFFCoeffsForBadPixels", ()), ("setInterpolateBadMaskedPixels", (1,)),
                       ("setUseDeviceMaskForBadPixels", (0,)), ("setUseZeroPixelsForBadPixels", (2,)),
                       ("setUseFFCoeffsForBadPixels", (1,)), ("loadBadPixelMaskFromFile", ("m.txt", 1))]
            out(bh=table(bh, bh_rows), ff=table(ff, ff_rows),
                two_args=error(ff.loadCoefficientsFromFile, "f", 1), after=fakes.calls(),
                negative=[bh.removeMask(-1), fakes.calls()])
            frame.destroy()
            """)
        self.assertEqual(r["bh"], [
            ["addMaskFromFile", 7, "int", ["addMaskFromFile('m.txt',0.5,2)"]],
            ["addMaskFromAcqData", 7, "int", ["addMaskFromAcqData(1)"]],
            ["removeMask", 7, "int", ["removeMask(3u)"]],
            ["removeAllMasks", 7, "int", ["removeAllMasks()"]],
            ["loadBadPixelsFromFile", 7, "int", ["loadBadPixelsFromFile('b.txt')"]],
            ["saveBadPixelsToFile", 7, "int", ["saveBadPixelsToFile('b.txt')"]],
            ["generateBadPixels", 7, "int", ["generateBadPixels()"]],
            ["interpolateBadPixels", 7, "int", ["interpolateBadPixels(frame8)"]],
            ["setInterpolateBadPixelsEnabled", None, "NoneType", ["setInterpolateBadPixelsEnabled(true)"]],
            ["isInterpolateBadPixelsEnabled", 1, "int", ["isInterpolateBadPixelsEnabled()"]],
            ["setUseZeroPixelsAsBad", None, "NoneType", ["setUseZeroPixelsAsBad(false)"]],
            ["isUseZeroPixelsAsBadEnabled", 1, "int", ["isUseZeroPixelsAsBadEnabled()"]],
        ])
        self.assertEqual(r["ff"], [
            ["loadCoefficientsFromFile", 7, "int", ["loadCoefficientsFromFile('c.txt',true,2)"]],
            ["saveCoefficientsToFile", 7, "int", ["saveCoefficientsToFile('c.txt',false,1)"]],
            ["loadCoefficientsFromAcquisition", 7, "int", ["loadCoefficientsFromAcquisition(true,3)"]],
            ["interpolateBadAndMaskedPixels", 1, "int", ["interpolateBadAndMaskedPixels()"]],
            ["useDeviceMaskForBadPixels", 1, "int", ["useDeviceMaskForBadPixels()"]],
            ["useZeroPixelsForBadPixels", 1, "int", ["useZeroPixelsForBadPixels()"]],
            ["useFFCoeffsForBadPixels", 1, "int", ["useFFCoeffsForBadPixels()"]],
            ["setInterpolateBadMaskedPixels", None, "NoneType", ["setInterpolateBadMaskedPixels(true)"]],
            ["setUseDeviceMaskForBadPixels", None, "NoneType", ["setUseDeviceMaskForBadPixels(false)"]],
            ["setUseZeroPixelsForBadPixels", None, "NoneType", ["setUseZeroPixelsForBadPixels(true)"]],
            ["setUseFFCoeffsForBadPixels", None, "NoneType", ["setUseFFCoeffsForBadPixels(true)"]],
            ["loadBadPixelMaskFromFile", 7, "int", ["loadBadPixelMaskFromFile('m.txt',true)"]],
        ])
        self.assertTrue(r["two_args"].startswith("TypeError"), r["two_args"])
        self.assertEqual(r["after"], [])
        # "I" takes an int without range check, as the C parser does.
        self.assertEqual(r["negative"], [7, ["removeMask(4294967295u)"]])


class BuffersTests(PrivCase):
    def test_tammet_command_buffers_are_checked_converted_and_written_back(self):
        r, _ = self.api("""
            import pytammet
            t = fakes.fake("tammet")
            params, out_data, ack, data_in, done = [1, 2, 200], [9, 300], [0, 0, 0], [0, 0], [0, 0, 0]
            rc = t.sendTammetCommand(21, params, out_data, 2, ack, data_in, 2, done, 0.5)
            sent = fakes.calls()
            adc = [t.getADCValue(261, 1), t.getADCValue(3, 0)]
            out(rc=rc, sent=sent, params=params, out_data=out_data, ack=ack, data_in=data_in, done=done, adc=adc,
                adc_calls=fakes.calls(),
                short_params=error(t.sendTammetCommand, 1, [1, 2], [], 0, [0] * 3, [], 0, [0] * 3, 1.0),
                short_in=error(t.sendTammetCommand, 1, [1, 2, 3], [], 0, [0] * 3, [0], 2, [0] * 3, 1.0),
                short_out=error(t.sendTammetCommand, 1, [1, 2, 3], [1], 4, [0] * 3, [], 0, [0] * 3, 1.0),
                not_int=error(t.sendTammetCommand, 1, [1, "x", 3], [], 0, [0] * 3, [], 0, [0] * 3, 1.0),
                tuple_list=error(t.sendTammetCommand, 1, (1, 2, 3), [], 0, [0] * 3, [], 0, [0] * 3, 1.0),
                byte_range=error(t.sendTammetCommand, 300, [1, 2, 3], [], 0, [0] * 3, [], 0, [0] * 3, 1.0),
                nothing_sent=fakes.calls())
            """, devices="")
        self.assertEqual(r["rc"], 0)
        self.assertEqual(r["sent"], ["sendTammetCommand(21,[1 2 200],[9 44],0.5)"])
        # Written back as signed bytes, in place.
        self.assertEqual(r["params"], [1, 2, -56])
        self.assertEqual(r["out_data"], [9, 44])
        self.assertEqual(r["ack"], [21, 22, 23])
        self.assertEqual(r["data_in"], [-56, -55])
        self.assertEqual(r["done"], [-16, -15, -14])
        self.assertEqual(r["adc"], [1.25, 1024.0])
        self.assertEqual(r["adc_calls"], ["getADCValue(261u,true)", "getADCValue(3u,false)"])
        for key in ("short_params", "short_in", "short_out"):
            self.assertTrue(r[key].startswith("ValueError"), r[key])
        self.assertTrue(r["not_int"].startswith("TypeError"), r["not_int"])
        self.assertTrue(r["tuple_list"].startswith("TypeError"), r["tuple_list"])
        self.assertTrue(r["byte_range"].startswith("OverflowError"), r["byte_range"])
        self.assertEqual(r["nothing_sent"], [])

    def test_kavlo_command_buffers(self):
        r, _ = self.api("""
            import pykavlo
            k = fakes.fake("kavlo")
            indata, outdata = [5, 255, 7], [0, 0, 0, 0]
            rc = k.sendCmdAndWaitForResp(200, indata, 2, outdata, 3, 1.5)
            out(rc=rc, sent=fakes.calls(), indata=indata, outdata=outdata,
                command=error(k.sendCmdAndWaitForResp, 300, [], 0, [], 0, 1.0),
                short=error(k.sendCmdAndWaitForResp, 1, [1], 2, [], 0, 1.0),
                short_out=error(k.sendCmdAndWaitForResp, 1, [], 0, [0], 2, 1.0),
                nothing_sent=fakes.calls())
            """, devices="")
        self.assertEqual(r["rc"], 7)
        self.assertEqual(r["sent"], ["sendCmdAndWaitForResp(200,[5 255],3,1.5)"])
        self.assertEqual(r["indata"], [5, -1, 7])
        self.assertEqual(r["outdata"], [-6, -7, -8, 0])
        self.assertTrue(r["command"].startswith("OverflowError"), r["command"])
        self.assertTrue(r["short"].startswith("ValueError"), r["short"])
        self.assertTrue(r["short_out"].startswith("ValueError"), r["short_out"])
        self.assertEqual(r["nothing_sent"], [])


class TammetTests(ScenarioCase):
    def test_adc_and_a_raw_command_of_a_simulated_readout(self):
        r, _ = self.scenario("""
            import os, sys
            # The simulator's ftdi_* functions go into the global scope before the core loads
            # the Tammet library, so that the library calls them.
            sys.setdlopenflags(os.RTLD_NOW | os.RTLD_GLOBAL)
            import pyftdisimtest
            sys.setdlopenflags(os.RTLD_NOW)
            pyftdisimtest.plug_ostrel("TAMMET 3.0: 16", 3, 0x0ABC)
            ini = os.path.abspath("tammet.ini.zarvo")
            with open(INI) as f:
                text = f.read().replace("Hwlibs = " + %r, "Hwlibs = " + os.environ["ZV_TAMMET_LIBRARY"])
            with open(ini, "w") as f:
                f.write(text)
            pyzarvo.start(["-i", ini])
            z = pyzarvo.zarvo
            import pytammet
            dev = [d for d in z.devices() if d.deviceType() == 1][0]
            t = dev.privateInterface()
            ack, done = [0, 0, 0], [0, 0, 0]
            rc = t.sendTammetCommand(64, [3, 0, 0], [], 0, ack, [], 0, done, 1.0)
            out(type=type(t).__name__, raw=t.getADCValue(3, 0), volts=t.getADCValue(3, 1), rc=rc, ack=ack[:2])
            """ % SIMHW)
        self.assertEqual(r["type"], "ITmtMpx2Dev")
        self.assertEqual(r["raw"], 0x0ABC)
        self.assertAlmostEqual(r["volts"], 0x0ABC * 5.0 / 4096)
        self.assertEqual(r["rc"], 0)
        # 0x0A, 0xBC as signed bytes.
        self.assertEqual(r["ack"], [10, -68])


class PyconsolaTests(PrivCase):
    def test_window_and_script(self):
        # The fake's showWindow waits for a thread that takes the interpreter lock, as the
        # plug-in waits for its GUI thread; the wrapper lets the lock go meanwhile.
        r, _ = self.api("""
            import pypyconsola
            p = fakes.fake("pyconsola")
            out(rows=table(p, [("showWindow", ()), ("runScript", ("/tmp/s.py",))]),
                methods=sorted(n for n in type(p).__dict__ if not n.startswith("__")),
                no_name=error(p.runScript))
            """, devices="", timeout=60)
        self.assertEqual(r["rows"], [["showWindow", 7, "int", ["showWindow()"]],
                                     ["runScript", 7, "int", ["runScript('/tmp/s.py')"]]])
        self.assertEqual(r["methods"], ["runScript", "showWindow"])
        self.assertTrue(r["no_name"].startswith("TypeError"), r["no_name"])


class LifecycleTests(PrivCase):
    def test_methods_raise_once_the_core_stopped(self):
        r, _ = self.api("""
            import pydevhelm, pybeamcorr
            d, bh = fakes.fake("devhelm"), fakes.fake("bh")
            dev = first(3)
            before = d.start(dev)
            fakes.calls()
            pyzarvo.exit()
            out(before=before, after=error(d.show, 1), bh=error(bh.removeAllMasks), calls=fakes.calls())
            """)
        self.assertEqual(r["before"], 7)
        self.assertEqual(r["after"], "RuntimeError: IDevhelm object: its core has stopped")
        self.assertEqual(r["bh"], "RuntimeError: IBHFilter object: its core has stopped")
        self.assertEqual(r["calls"], [])


class TrelmoTests(PrivCase):
    PRELUDE = """
        import pytrelmo
        pair = lambda: [d for d in z.devices() if d.deviceType() == 1][:2]
        def wait_finished(seconds):
            return wait_for(lambda: pytrelmo.acqRunning() == 0 and "Finished" in open(LOG).read(), seconds)
        """

    def trelmo(self, body, timeout=120):
        # The module writes to the process's standard output (file 1): into a log file here,
        # while the scenario's results go on through a copy of the original descriptor.
        script = ("import os, sys\nLOG = os.path.abspath('stdout.log')\nsys.stdout.flush()\n"
                  "sys.stdout = os.fdopen(os.dup(1), 'w', buffering=1)\n"
                  "os.dup2(os.open(LOG, os.O_WRONLY | os.O_CREAT | os.O_TRUNC), 1)\n" +
                  textwrap.dedent(self.PRELUDE) + textwrap.dedent(body))
        return self.api(script, devices="mpx2,mpx2,tpx3", timeout=timeout)

    def test_series_saves_each_pair_and_counts_them(self):
        r, _ = self.trelmo("""
            import pyintftest
            d1, d2 = pair()
            a, b = os.path.abspath("a.zmf"), os.path.abspath("b.zmf")
            rc = pytrelmo.startTrelmoes(d1, d2, 0.05, 3, a, b)
            finished = wait_finished(30)
            counts = [z.dataMgr().frameCountInFile(a), z.dataMgr().frameCountInFile(b)]
            out(rc=rc, finished=finished, acq=pytrelmo.currentAcq(), running=pytrelmo.acqRunning(),
                lines=open(LOG).read().splitlines(), counts=counts)
            """)
        self.assertEqual(r["rc"], 0)
        self.assertTrue(r["finished"])
        self.assertEqual((r["acq"], r["running"]), (3, 0))
        self.assertEqual(r["lines"], ["Finished"])
        self.assertEqual(r["counts"], [3, 3])

    def test_count_zero_and_refusals(self):
        r, _ = self.trelmo("""
            import pyintftest
            rc = pytrelmo.startTrelmoes(*pair(), 0.05, 0, "a.txt", "b.txt")
            finished = wait_finished(10)
            fdev = first(10)
            pyintftest.add_device(SIMHW, 11, "Axis", 77)
            motor = first(11)
            out(rc=rc, finished=finished, acq=pytrelmo.currentAcq(), running=pytrelmo.acqRunning(),
                lines=open(LOG).read().splitlines(),
                motor=pytrelmo.startTrelmoes(first(1), motor, 0.1, 1, "a", "b"),
                int_dev=error(pytrelmo.startTrelmoes, 5, first(3), 0.1, 1, "a", "b"),
                short=error(pytrelmo.startTrelmoes, first(1), first(3), 0.1),
                stop=pytrelmo.stopTrelmoes(1, 2), docs=[pytrelmo.startTrelmoes.__doc__, pytrelmo.currentAcq.__doc__],
                file_device=fdev.deviceType())
            """)
        self.assertEqual(r["rc"], 0)
        self.assertTrue(r["finished"])
        self.assertEqual((r["acq"], r["running"]), (0, 0))
        self.assertEqual(r["lines"], ["Finished"])
        self.assertEqual(r["motor"], -1005)
        self.assertTrue(r["int_dev"].startswith("TypeError"), r["int_dev"])
        self.assertTrue(r["short"].startswith("TypeError"), r["short"])
        self.assertEqual(r["stop"], 0)
        self.assertEqual(r["docs"], ["startTrelmoes", "currentAcq"])

    def test_a_device_that_never_finishes_is_retried_until_stopped(self):
        r, _ = self.trelmo("""
            import time
            fakes.set_silent(SIMHW, 1)
            rc = pytrelmo.startTrelmoes(*pair(), 0.01, 2, "a.txt", "b.txt")
            running = wait_for(lambda: pytrelmo.acqRunning() == 1, 5)
            second = pytrelmo.startTrelmoes(*pair(), 0.01, 2, "a.txt", "b.txt")
            retried = wait_for(lambda: open(LOG).read().count("Error (acq: 0)!") >= 2, 30)
            t0 = time.time()
            pytrelmo.stopTrelmoes()
            stopped = wait_for(lambda: pytrelmo.acqRunning() == 0, 5)
            out(rc=rc, running=running, second=second, retried=retried, stop_s=time.time() - t0, stopped=stopped,
                acq=pytrelmo.currentAcq(), finished=wait_finished(5))
            """, timeout=180)
        self.assertEqual((r["rc"], r["running"], r["second"]), (0, True, -1024))
        self.assertTrue(r["retried"])
        self.assertTrue(r["stopped"])
        self.assertLess(r["stop_s"], 1.0)
        self.assertEqual(r["acq"], 0)
        self.assertTrue(r["finished"])

    def test_a_series_whose_device_is_unplugged_ends_with_an_error(self):
        # The second device measuring (its frames arrive) or silent (its worker is inside the
        # acquisition when the device goes).
        for silent in (False, True):
            with self.subTest(silent=silent):
                r, _ = self.trelmo("""
                    import time, pyintftest
                    if %r:
                        fakes.set_silent(SIMHW, 1)
                    d1, d2 = pair()
                    a, b = os.path.abspath("a.zmf"), os.path.abspath("b.zmf")
                    rc = pytrelmo.startTrelmoes(d1, d2, 0.02, 100000, a, b)
                    running = wait_for(lambda: pytrelmo.acqRunning() == 1 and (%r or pytrelmo.currentAcq() >= 1), 20)
                    time.sleep(0.1)
                    unplugged = pyintftest.unplug(SIMHW, 1002)
                    ended = wait_for(lambda: pytrelmo.acqRunning() == 0 and "Finished" in open(LOG).read(), 20)
                    lines = open(LOG).read().splitlines()
                    out(rc=rc, running=running, unplugged=unplugged, ended=ended, lines=lines[-2:],
                        removed=error(pytrelmo.startTrelmoes, d1, d2, 0.02, 1, a, b),
                        first=d1.doSimpleAcquisition(1, 0.01, 0, ""), exit=pyzarvo.exit())
                    """ % (silent, silent), timeout=120)
                self.assertEqual((r["rc"], r["running"], r["unplugged"]), (0, True, 0))
                self.assertTrue(r["ended"])
                self.assertEqual(r["lines"], ["Error: a device of the series was removed; the series ends!",
                                              "Finished"])
                self.assertTrue(r["removed"].startswith("ValueError: "), r["removed"])
                self.assertIn("was removed", r["removed"])
                self.assertEqual(r["first"], 0)
                self.assertEqual(r["exit"], 0)


if __name__ == "__main__":
    unittest.main()
