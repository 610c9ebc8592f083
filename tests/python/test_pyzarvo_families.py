"""The chip families of the core binding: Medipix2/Timepix, Medipix3, Timepix3 and Timepix2
devices, their pixel configurations, Timepix3 pixel events and clusters.

Each scenario runs in its own /usr/bin/python3 process on the fixture of test_pyzarvo with the
simulated devices of the simulated hardware library declared. Timepix3 event objects are stand-
ins of the test module pyzarvotest (the core has no clusters class); they are wrapped by the
test module's copy of the binding, so the device they are handed to is taken from there too.
"""
import errno
import os
import textwrap
import unittest

from test_pyzarvo import ScenarioCase
from test_pyzarvo_pixdev import START as PIXDEV_START

START = PIXDEV_START + """
MPX3, TPX3, TPX2 = 2, 3, 4
CHIP = 65536
"""


class FamilyCase(ScenarioCase):
    def api(self, body, devices):
        return self.scenario(START + textwrap.dedent(body), env_extra={"ZVSIMHW_DEVICES": devices})


class Medipix2Tests(FamilyCase):
    def test_timepix_device_and_configuration(self):
        r, _ = self.api("""
            d = first(MPX2)
            p = d.pixCfg()
            low, noise, high = [0.0], [0.0], [0.0]
            count, height, period = [0], [0.0], [0.0]
            a, b, w, t, ikrum = [0.0], [0.0], [0.0], [0.0], [0]
            matrix = [0] * 70000
            out(kinds=[type(d).__name__, type(p).__name__], counts=[len(methods(d)), len(methods(p))],
                not_generic=[isinstance(d, type(pyzarvotest.pixel_device(CORE, MPX2))), type(d.asIDev()).__name__],
                range=[d.thresholdRange(0, 0, low, noise, high), type(high[0]).__name__],
                limits=[d.testPulseLimits(count, height, period), count[0] > 0, height[0] > 0],
                coeffs=[d.thresholdCalibCoeffs(0, a, b, w, t, ikrum), type(ikrum[0]).__name__],
                short=[fails(d.thresholdRange, 0, 0, [], noise, high), fails(d.readMatrix, [0] * 10, 11, 1),
                       fails(d.testPulseLimits, count, [], period)],
                read=[d.readMatrix(matrix, CHIP, 1), all(0 <= v <= 65535 for v in matrix[:CHIP]), matrix[CHIP:] == [0] * 4464],
                timepix=[d.isTimepix(), type(d.timepixClock()).__name__, d.setAfterSetDacDelay(0.5), d.afterSetDacDelay()])
            zeros = [0] * CHIP
            ones = [1] * CHIP
            before_cal = [d.hasCalibration(), d.calibrationDataAbct(0, [0.0] * CHIP, [0.0] * CHIP, [0.0] * CHIP, [0.0] * CHIP)]
            set_cal = [d.setCalibrationDataAbct(0, ones, zeros, zeros, zeros), ones[0], type(ones[0]).__name__]
            back = [[0] * CHIP for _ in range(4)]
            got_cal = d.calibrationDataAbct(0, *back)
            out(before_cal=before_cal[1] < 0, set_cal=set_cal,
                got_cal=[got_cal, type(back[0][5]).__name__, back[0][5], back[1][5]],
                short_cal=[fails(d.setCalibrationDataAbct, 0, ones[:-1], zeros, zeros, zeros),
                           fails(d.calibrationDataAbct, 0, zeros, zeros, zeros, [0.0] * (CHIP - 1))])
            out(modes=[p.setModeAll(1), p.modeAll(), p.maxMode(), p.setMode(5, 2), p.mode(5), type(p.averageMode()).__name__],
                mode_matrix=[len(p.modeMatrix(1)), p.modeMatrix(1)[5], p.modeMatrix(1) is not p.modeMatrix(1)],
                mode_list=fails(p.modeMatrix), mask_list=[sorted(set(p.maskMatrix(1))), fails(p.maskMatrix)])
            thl = [3] * CHIP
            thl[7] = 300
            out(set_thl=[p.setThlMatrix(thl), thl[7], p.thl(7), p.thlMatrix(0)[7]],
                short_list=[fails(p.setThlMatrix, [0] * (CHIP - 1)), fails(p.setModeMatrix, (0,) * CHIP), p.thl(7)],
                set_mode=[p.setModeMatrix([3] * CHIP, 0), p.mode(0), p.mode(5), sorted(set(p.modeMatrix(1)))],
                copy=[p.copyFromPixCfg(d.createCopyOfPixCfg()), fails(p.copyFromPixCfg, 5)],
                set_pixcfg=[d.setPixCfg(p), d.setPixCfg(d.createCopyOfPixCfg()), fails(d.setPixCfg, d.dacs()),
                            fails(d.setPixCfg, 5)], exit=pyzarvo.exit())
            """, "mpx2")
        self.assertEqual(r["kinds"], ["IDevMpx2", "IMpx2TpxPixCfg"])
        self.assertEqual(r["counts"], [141, 94])
        self.assertEqual(r["not_generic"], [False, "IDev"])
        self.assertEqual(r["range"], [0, "float"])
        self.assertEqual(r["limits"], [None, True, True])
        self.assertEqual(r["coeffs"], [0, "int"])
        self.assertEqual(r["short"], ["ValueError"] * 3)
        self.assertEqual(r["read"], [0, True, True])
        self.assertEqual(r["timepix"], [1, "float", 0, 0.5])
        self.assertTrue(r["before_cal"])
        self.assertEqual(r["set_cal"], [0, 1, "int"])
        self.assertEqual(r["got_cal"], [0, "float", 1.0, 0.0])
        self.assertEqual(r["short_cal"], ["ValueError", "ValueError"])
        self.assertEqual(r["modes"], [0, 1, 3, 0, 2, "float"])
        self.assertEqual(r["mode_matrix"], [65536, 2, True])
        self.assertEqual(r["mode_list"], "TypeError")
        self.assertEqual(r["mask_list"], [[1], "TypeError"])
        self.assertEqual(r["set_thl"][:2], [0, 44])
        self.assertEqual(r["set_thl"][2], r["set_thl"][3])
        self.assertEqual(r["short_list"], ["ValueError", "TypeError", r["set_thl"][2]])
        self.assertEqual(r["set_mode"], [0, 3, 3, [3]])
        self.assertEqual(r["copy"], [0, "TypeError"])
        self.assertEqual(r["set_pixcfg"], [0, 0, "TypeError", "TypeError"])

    def test_timepix_pixel_list(self):
        r, _ = self.api("""
            pl = pyzarvotest.fake_pixel_list(2, -1)
            other = pyzarvotest.fake_pixel_list(0, -2)
            data = pl.asIData()
            out(kind=type(pl).__name__, count=len(methods(pl)), frame=[pl.frame(1), fails(pl.frame, 2), fails(other.frame, 0)],
                in_file=[pl.getCountInFile("x.plog"), other.getCountInFile("x.plog")],
                as_data=[type(data).__name__, data.dataFormat(), pl.asIData(5).dataFormat()],
                clear=[pl.clear(), pl.frameCount(), fails(pl.frame, 0)], destroy=[pl.destroy(), other.destroy()],
                exit=pyzarvo.exit())
            """, "mpx2")
        self.assertEqual((r["kind"], r["count"]), ("ITpxPixels", 32))
        self.assertEqual(r["frame"], [None, "ValueError", "ValueError"])
        self.assertEqual(r["in_file"], [18446744073709551615, 18446744073709551614])
        self.assertEqual(r["as_data"], ["IData", 4, 4])
        self.assertEqual(r["clear"], [None, 0, "ValueError"])
        self.assertEqual(r["destroy"], [0, 0])

    def test_mxr_thh_matrix(self):
        r, _ = self.api("""
            p = first(MPX2).pixCfg()
            size = p.size()
            p.setThhAll(7)
            out(kind=type(p).__name__, count=len(methods(p)), max=p.maxThh(), set_tuple=[p.setThhMatrix(tuple([9] * size)), p.thh(0)],
                short=[fails(p.setThhMatrix, [2] * (size - 1)), p.thh(0)], second=fails(p.setThhMatrix, [2] * size, 1),
                not_seq=fails(p.setThhMatrix, 5), text_item=[fails(p.setThhMatrix, [2] * (size - 1) + ["x"]), p.thh(0)],
                matrix=sorted(set(p.thhMatrix(1))), thh=[p.setThh(3, 5), p.thh(3), fails(p.setThh, 3, 256)],
                exit=pyzarvo.exit())
            """, "mxr")
        self.assertEqual((r["kind"], r["count"], r["max"]), ("IMpx2MxrPixCfg", 96, 7))
        self.assertEqual(r["set_tuple"], [0, 1])
        self.assertEqual(r["short"], ["ValueError", 1])
        self.assertEqual((r["second"], r["not_seq"]), ("TypeError", "TypeError"))
        self.assertEqual(r["text_item"], ["TypeError", 1])
        self.assertEqual(r["matrix"], [1])
        self.assertEqual(r["thh"], [0, 5, "OverflowError"])

    def test_acquisitions_release_the_gil_and_abort_from_a_thread(self):
        r, _ = self.api("""
            d = first(MPX2)
            got = []
            def finished(value):
                got.append(value)
            d.registerEvent("AcqFinished", finished, finished)
            ticks = [0]
            stop = threading.Event()
            def count():
                while not stop.is_set():
                    ticks[0] += 1
                    stop.wait(0.001)
            counter = threading.Thread(target=count)
            counter.start()
            rc = d.doSimpleAcquisition(3, 0.05, 0, "")
            during = ticks[0]
            results = []
            worker = threading.Thread(target=lambda: results.append(d.doSimpleAcquisition(1000, 0.05, 0, "")))
            worker.start()
            wait_for(lambda: d.isAcquisitionRunning())
            abort = d.abortOperation()
            worker.join(30)
            stop.set()
            counter.join()
            acq = z.MpxAcqParams()
            acq.count = 1
            acq.time = 0.01
            tp = z.Mpx2TpParams()
            out(rc=rc, got=got[:3], during=during > 20, abort=abort, aborted=results, frames=d.acqFrameCount() < 1000,
                running=d.isAcquisitionRunning(),
                records=[d.doAcquisition(acq, None, None), d.doAcquisition(acq, z.MpxRepeatParams(), tp),
                         fails(d.doAcquisition, 5, None, None), fails(d.doAcquisition, acq)],
                integral=d.doSimpleIntegralAcquisition(2, 0.01, 0, ""), advanced=d.doAdvancedAcquisition(1, 0.01, 0, 0, 0, 0, ""),
                test_pulses=d.doSimpleTestPulseAcquisition(1, 1, 1, 0.001, 0.5, 0, ""),
                abort_doc=d.abortOperation.__doc__, exit=pyzarvo.exit())
            """, "mpx2")
        self.assertEqual(r["rc"], 0)
        self.assertEqual(r["got"], [1, 2, 3])
        self.assertTrue(r["during"])
        # The abort reaches the acquisition that the other thread runs: it ends early. Whether
        # the device reports it as -1007 or as a normal end depends on when it arrives.
        self.assertEqual(r["abort"], 0)
        self.assertEqual(len(r["aborted"]), 1)
        self.assertIn(r["aborted"][0], (0, -1007))
        self.assertEqual((r["frames"], r["running"]), (True, 0))
        self.assertEqual(r["records"], [0, 0, "TypeError", "TypeError"])
        self.assertEqual((r["integral"], r["advanced"], r["test_pulses"]), (0, 0, 0))
        self.assertEqual(r["abort_doc"], "doAbortOperation()")

    def test_digital_test(self):
        r, _ = self.api("""
            rows = []
            for d in z.devices():
                if d.deviceType() in (MPX2, MPX3, TPX3, TPX2):
                    rc, good, bad, frame = d.doDigitalTest(1, 2)
                    rows.append([type(d).__name__, rc, good + bad == d.pixelCount(), type(frame).__name__,
                                 frame.width() == d.width(), frame.destroy()])
            out(rows=rows, exit=pyzarvo.exit())
            """, "mpx2,mpx3,tpx3,tpx2")
        self.assertEqual([row[0] for row in r["rows"]], ["IDevMpx2", "IDevMpx3", "IDevTpx3", "IDevTpx2"])
        for row in r["rows"]:
            with self.subTest(row[0]):
                self.assertEqual(row[1:], [0, True, "IMpxFrame", True, 0])


class Medipix3Tests(FamilyCase):
    def test_device_modes_and_configuration(self):
        r, _ = self.api("""
            d = first(MPX3)
            p = d.pixCfg()
            coeffs = [0] * 4
            few = [7, 7, 7]
            strings = pyzarvotest.strlist_holder()
            matrix = [0] * CHIP
            out(kinds=[type(d).__name__, type(p).__name__], counts=[len(methods(d)), len(methods(p))],
                names=d.thresholdCalibCoeffNames(), names_list=[pyzarvotest.typed_device(CORE, MPX3).thresholdCalibCoeffNamesList(strings), strings.get(3)],
                coeffs=[d.thresholdCalibCoeffs(0, 0, 0, 0, coeffs, 4), all(type(v) is float for v in coeffs)],
                few=[d.thresholdCalibCoeffs(0, 0, 0, 0, few, 3), few], beyond=fails(d.thresholdCalibCoeffs, 0, 0, 0, 0, few, 4),
                set_coeffs=[d.setThresholdCalibCoeffs(0, 0, 0, 0, [1, 2, 3, 4], 4)],
                modes=[d.dacsMode(6), type(d.dacsMode(0)).__name__, d.dacsMode(0).dac(0, 0) == d.dacsMode(1).dac(0, 0),
                       d.pixCfgMode(10), type(d.pixCfgMode(0)).__name__],
                gain=[fails(d.setGain, 256), d.setGain(2), d.gain()],
                read=[d.readMatrix(matrix, CHIP), fails(d.readMatrix, matrix, CHIP + 1)],
                opmode=[d.setOperationMode(0), d.operationMode(), fails(d.setCounterDepth, -1)],
                confirm=type(d.confirmFWReversion(0)).__name__, flags=[d.isColorModeSupported(), d.isEqualizeEnabled()])
            copy = d.createCopyOfDacsMode(0)
            cfg_copy = d.createCopyOfPixCfgMode(0)
            out(thh=[p.setThh(0, 40), p.thh(0), p.maxThh(), p.maxThl(), fails(p.setThhAll, 256), p.thh(0)],
                thh_matrix=[len(p.thhMatrix(1)), max(p.thhMatrix(1)) <= 31, fails(p.setThhMatrix, (1,) * CHIP),
                            p.setThhMatrix([2] * CHIP), p.thh(0)],
                copies=[type(copy).__name__, d.setDacsMode(0, copy), copy.destroy(), type(cfg_copy).__name__,
                        d.setPixCfgMode(0, cfg_copy), p.copyFromPixCfg(cfg_copy), fails(p.copyFromPixCfg, 5),
                        fails(p.copyFromPixCfg, first(MPX2).pixCfg()), cfg_copy.destroy()],
                tp=[d.doSimpleTestPulseAcquisition(1, 0.001, 1.0, 1.0) <= 0], exit=pyzarvo.exit())
            """, "mpx3,mpx2")
        self.assertEqual(r["kinds"], ["IDevMpx3", "IMpx3PixCfg"])
        self.assertEqual(r["counts"], [162, 99])
        self.assertEqual(r["names"], ["A", "B", "C", "D"])
        self.assertEqual(r["names_list"], [0, "D"])
        self.assertEqual(r["coeffs"], [0, True])
        self.assertEqual(r["few"], [-1005, [7, 7, 7]])
        self.assertEqual(r["beyond"], "ValueError")
        self.assertEqual(r["set_coeffs"], [0])
        self.assertEqual(r["modes"], [None, "IMpxDacs", True, None, "IMpx3PixCfg"])
        self.assertEqual(r["gain"], ["OverflowError", 0, 2])
        self.assertEqual(r["read"], [0, "ValueError"])
        self.assertEqual(r["opmode"], [0, 0, "OverflowError"])
        self.assertEqual(r["confirm"], "int")
        self.assertTrue(all(v in (0, 1) for v in r["flags"]))
        self.assertEqual(r["thh"], [0, 8, 31, 31, "OverflowError", 8])
        self.assertEqual(r["thh_matrix"], [65536, True, "TypeError", 0, 2])
        self.assertEqual(r["copies"], ["IMpxDacs", 0, 0, "IMpx3PixCfg", 0, 0, "TypeError", "TypeError", 0])
        self.assertEqual(r["tp"], [True])


class Timepix3Tests(FamilyCase):
    def test_pixel_events_and_clusters(self):
        r, _ = self.api("""
            ones = (2**24 - 1, 2**64 - 1, 1, 31, 1023)
            px = pyzarvotest.fake_pixels([ones, (3, 4, 0, 2, 12)], [(-5.0, 12.7, 3), (100.0, 7.2, 9)])
            empty = pyzarvotest.fake_pixels([], [])
            cl = pyzarvotest.fake_clusters([[(-5.0, 12.7, 3), (1.5, 2.0, 4)], [(8.0, 1.0, 5)]])
            no_clusters = pyzarvotest.fake_clusters([])
            out(kinds=[type(px).__name__, type(cl).__name__], counts=[len(methods(px)), len(methods(cl))],
                raw=px.rawPixels(), pixels=px.pixels(), empty=[empty.rawPixels(), empty.pixels()],
                clusters=cl.clusters(), no_clusters=no_clusters.clusters(),
                sizes=[px.pixelCount(), px.totalPixelCount(), cl.pixelCount(), cl.clusterCount()],
                fade=[px.setFadeWindowSize(2.5), px.fadeWindowSize(), px.setFrameType(1), px.frameType()],
                formats=[px.dataFormat(), cl.dataFormat()],
                destroy=[px.destroy(), empty.destroy(), cl.destroy(), no_clusters.destroy()], exit=pyzarvo.exit())
            """, "tpx3")
        self.assertEqual(r["kinds"], ["ITpx3Pixels", "ITpx3Clusters"])
        self.assertEqual(r["counts"], [37, 37])
        self.assertEqual(r["raw"], [[16777215, 3], [1.8446744073709552e19, 4.0], [1, 0], [31, 2], [1023, 12]])
        self.assertEqual(r["pixels"][0], [3, 9])
        self.assertEqual(r["pixels"][1], [0.0, 100.0])
        self.assertEqual(r["pixels"][2], [12.0, 7.0])
        self.assertEqual(r["empty"], [[[], [], [], [], []], [[], [], []]])
        self.assertEqual(len(r["clusters"]), 2)
        self.assertEqual(r["clusters"][0][0][:2], [3, -5.0])
        self.assertAlmostEqual(r["clusters"][0][0][2], 12.7, places=5)
        self.assertEqual(r["clusters"][0][1], [4, 1.5, 2.0])
        self.assertEqual(r["clusters"][1], [[5, 8.0, 1.0]])
        self.assertEqual(r["no_clusters"], [])
        self.assertEqual(r["sizes"], [2, 2, 3, 2])
        self.assertEqual(r["fade"], [None, 2.5, None, 1])
        self.assertEqual(r["formats"], [3, 6])
        self.assertEqual(r["destroy"], [0, 0, 0, 0])

    def test_calibrate_pixels_and_filter(self):
        r, _ = self.api("""
            d = pyzarvotest.typed_device(CORE, TPX3)
            events = [(25.0 * i, float(i % 40), i) for i in range(200)]
            px = pyzarvotest.fake_pixels([], events)
            empty = pyzarvotest.fake_pixels([], [])
            nocal = d.calibratePixelsAndFilter(px, 0, 0.0, 0.0)
            zeros = [0.0] * CHIP
            cal = [d.setCalibrationDataAbct(0, [1.0] * CHIP, [0.0] * CHIP, zeros, zeros),
                   fails(d.setCalibrationDataAbct, 0, [1.0] * (CHIP - 1), zeros, zeros, zeros), d.useCalibration(1)]
            nan = float("nan")
            every = d.calibratePixelsAndFilter(px, 0, 0.0, 0.0)
            energies = every[2]
            above = d.calibratePixelsAndFilter(px, 0, 10.0, 0.0)
            out(empty=d.calibratePixelsAndFilter(empty, 0, 0.0, 0.0), nocal=nocal[3], cal=cal,
                every=[every[3], len(every[0]), every[0][:3] == [0, 1, 2]],
                above=[above[3], above[3] == sum(1 for e in energies if e >= 10.0), min(above[2]) >= 10.0],
                crossed=d.calibratePixelsAndFilter(px, 0, 10.0, 5.0), nan=[d.calibratePixelsAndFilter(px, 0, nan, 0.0),
                d.calibratePixelsAndFilter(px, 0, 0.0, nan)], wrong=[fails(d.calibratePixelsAndFilter, first(TPX3), 0, 0.0, 0.0),
                fails(d.calibratePixelsAndFilter, px, 0, "x", 0.0)], unchanged=px.pixels()[2][:3],
                destroy=[px.destroy(), empty.destroy()], exit=pyzarvo.exit())
            """, "tpx3")
        self.assertEqual(r["empty"], [0, 0, 0, -1031])
        self.assertLess(r["nocal"], 0)
        self.assertEqual(r["cal"], [0, "ValueError", 0])
        self.assertEqual(r["every"], [200, 200, True])
        self.assertEqual(r["above"][1:], [True, True])
        self.assertGreater(r["above"][0], 0)
        self.assertEqual(r["crossed"], [[], [], [], 0])
        self.assertEqual(r["nan"], [[[], [], [], 0], [[], [], [], 0]])
        self.assertEqual(r["wrong"], ["TypeError", "TypeError"])
        self.assertEqual(r["unchanged"], [0.0, 1.0, 2.0])

    def test_device_methods(self):
        r, _ = self.api("""
            d = first(TPX3)
            got = []
            def finished(value):
                got.append(value)
            d.registerEvent("AcqFinished", finished, finished)
            count, period, phase, charge = [0], [0.0], [0], [0]
            a, b = [0.0], [0.0]
            tw = [[0.0] for _ in range(5)]
            ctpr = [255] * 32
            out(kind=type(d).__name__, cfg=type(d.pixCfg()).__name__, count=len(methods(d)),
                limits=[d.testPulseLimits(count, period, phase, charge), count[0] > 0, 0 <= phase[0] <= 255],
                coeffs=[d.thresholdCalibCoeffs(0, a, b), type(a[0]).__name__], tw=d.timeWalkCorrCoeffs(0, *tw),
                short=[fails(d.thresholdCalibCoeffs, 0, [], b), fails(d.testPulseLimits, count, period, [], charge),
                       fails(d.doSimpleTestPulseAcquisition, 1, 0.001, 0, 0, [0] * 31)],
                opm=[fails(d.setOperationMode, 256), d.setOperationMode(4), d.setOperationMode(0), d.operationMode()],
                vco=[d.setVCO(3), d.setGrayCounter(3)], none=[d.lastAcqPixelsRefInc(), d.lastAcqClustersRefInc()],
                acq=d.doSimpleAcquisition(3, 0.02, 0, ""), got=got[:], after=[d.lastAcqClustersRefInc(), d.lastAcqPixelsRefInc()],
                tp=[d.doSimpleTestPulseAcquisition(1, 0.001, 0, 0, ctpr), len(ctpr)],
                records=[d.doAcquisition(z.MpxAcqParams(), None, z.Tpx3TpParams()), fails(d.doAcquisition, None, None, None)],
                shutter=[type(d.getShutterStartTime()).__name__, type(d.temperature()).__name__],
                no_copy=fails(getattr, d.pixCfg(), "copyFromPixCfg"), exit=pyzarvo.exit())
            """, "tpx3")
        self.assertEqual((r["kind"], r["cfg"], r["count"]), ("IDevTpx3", "ITpx3PixCfg", 150))
        self.assertEqual(r["limits"], [None, True, True])
        self.assertEqual(r["coeffs"], [0, "float"])
        self.assertEqual(r["tw"], 0)
        self.assertEqual(r["short"], ["ValueError"] * 3)
        self.assertEqual(r["opm"], ["OverflowError", -1005, 0, 0])
        self.assertEqual(r["vco"], [-1005, -1005])
        self.assertEqual(r["none"], [None, None])
        self.assertEqual((r["acq"], r["got"]), (0, [1, 2, 3]))
        self.assertEqual(r["after"], [None, None])
        self.assertEqual(r["tp"], [0, 32])
        self.assertEqual(r["records"][1], "TypeError")
        self.assertEqual(r["shutter"], ["float", "float"])
        self.assertEqual(r["no_copy"], "AttributeError")


    def test_two_chip_matrices(self):
        r, _ = self.api("""
            p = first(TPX3).pixCfg()
            out(size=p.size(), mask=len(p.maskMatrix(1)), set=[p.setMaskMatrix([0] * 131072), p.maskedCount()],
                short=fails(p.setThlMatrix, [0] * 131071), exit=pyzarvo.exit())
            """, "tpx3:2")
        self.assertEqual(r["size"], 131072)
        self.assertEqual(r["mask"], 131072)
        self.assertEqual(r["set"][0], 0)
        self.assertEqual(r["short"], "ValueError")


class Timepix2Tests(FamilyCase):
    def test_device_and_configuration(self):
        r, _ = self.api("""
            d = first(TPX2)
            p = d.pixCfg()
            stg = z.Tpx2AdvStg()
            stg.preampOutSel = [9] * 32
            read = d.tpx2AdvStg(stg)
            seen = [stg.supPixelClkGate, stg.colPairClkGate, len(stg.preampOutSel), stg.preampOutSel == [9] * 32]
            a0, a1 = [[0.0] for _ in range(4)], [[0.0] for _ in range(4)]
            mask = [1] * CHIP
            mask[4] = 257
            matrix = [0] * CHIP
            out(kinds=[type(d).__name__, type(p).__name__], counts=[len(methods(d)), len(methods(p))],
                stg=[read, seen[2], seen[3] is False, d.setTpx2AdvStg(stg)],
                opm=[d.setOperationMode(12), d.setOperationMode(0), d.operationMode()],
                coeffs=[d.setThresholdCalibCoeffs(0, 1, 1.0, 2.0, 3.0, 4.0), d.thresholdCalibCoeffs(0, 0, *a0),
                        d.thresholdCalibCoeffs(0, 1, *a1), [v[0] for v in a1]],
                read=[d.readMatrix(matrix, CHIP, 0), fails(d.readMatrix, matrix, CHIP + 1, 0)],
                limits=[d.testPulseLimits([0], [0.0], [0.0]), fails(d.testPulseLimits, [0], [], [0.0])],
                mask=[p.setMaskMatrix(mask), mask[4], len(p.maskMatrix(1)), fails(p.maskMatrix), fails(p.setMaskMatrix, mask[:-1])],
                no_copy=fails(getattr, p, "copyFromPixCfg"),
                records=[d.doAcquisition(z.MpxAcqParams(), None, z.Tpx3TpParams()),
                         d.doSimpleTestPulseAcquisition(1, 1, 1, 0.001, 0.5, 0, 0, "")],
                clocks=[type(d.totClock()).__name__, type(d.toaDivider()).__name__], exit=pyzarvo.exit())
            """, "tpx2")
        self.assertEqual(r["kinds"], ["IDevTpx2", "ITpx2PixCfg"])
        self.assertEqual(r["counts"], [150, 77])
        self.assertEqual(r["stg"], [0, 32, True, 0])
        self.assertEqual(r["opm"], [-1005, 0, 0])
        self.assertEqual(r["coeffs"], [0, 0, 0, [1.0, 2.0, 3.0, 4.0]])
        self.assertEqual(r["read"], [0, "ValueError"])
        self.assertEqual(r["limits"], [None, "ValueError"])
        self.assertEqual(r["mask"], [0, 1, 65536, "TypeError", "ValueError"])
        self.assertEqual(r["no_copy"], "AttributeError")
        self.assertEqual(r["records"][1], 0)
        self.assertEqual(r["clocks"], ["float", "int"])


class LastErrorTests(FamilyCase):
    # A script's failure branch reads the reason as the examples do, dev.lastErrorString() with
    # no argument, on every family: after a refused call it is the same text as lastError(); an
    # argument other than a text holder is refused (test_pyzarvo_api fills a holder).
    def test_failure_branch_reads_the_reason_on_every_family(self):
        r, _ = self.api("""
            rows = {}
            for family in (MPX2, MPX3, TPX3, TPX2):
                d = first(family)
                refused = d.doSimpleAcquisition(0, -1.0, 0, "")
                rows[family] = [refused < 0, d.lastErrorString(), d.lastError(), fails(d.lastErrorString, "x"),
                                fails(d.lastErrorString, None)]
            out(rows=rows, exit=pyzarvo.exit())
            """, "mpx2,mpx3,tpx3,tpx2")
        self.assertEqual(len(r["rows"]), 4)
        for family, (refused, bare, plain, other, none) in r["rows"].items():
            with self.subTest(family):
                self.assertTrue(refused)
                self.assertTrue(bare)
                self.assertEqual(bare, plain)
                self.assertEqual((other, none), ("TypeError", "TypeError"))

    def test_a_failed_save_says_why(self):
        # A measurement saved onto a full disk (the file size limit of the script's process):
        # the device's last error names the file the writer could not write and the system's
        # reason, as the examples' failure branches print it.
        r, _ = self.api("""
            import resource, signal
            rows = {}
            for family in (MPX2, MPX3, TPX3, TPX2):
                d = first(family)
                path = os.path.abspath("frame%d.txt" % family)
                save_type = z.dataMgr().fileTypeIDFromFileName(path)
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (64, resource.RLIM_INFINITY))
                rc = d.doSimpleAcquisition(1, 0.01, save_type, path)
                resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
                rows[family] = [rc < 0, d.lastErrorString(), d.lastError(), os.path.basename(path)]
            out(rows=rows, exit=pyzarvo.exit())
            """, "mpx2,mpx3,tpx3,tpx2")
        for family, (failed, reason, plain, name) in r["rows"].items():
            with self.subTest(family):
                self.assertTrue(failed)
                self.assertEqual(reason, plain)
                self.assertIn(name, reason)
                self.assertIn(os.strerror(errno.EFBIG), reason)


if __name__ == "__main__":
    unittest.main()
