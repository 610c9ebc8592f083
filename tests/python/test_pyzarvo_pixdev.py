"""DAC sets, pixel configurations, pixel devices and the file device of the core binding.

Each scenario runs in its own /usr/bin/python3 process on the fixture of test_pyzarvo, with a
simulated Medipix2/Timepix device of the simulated hardware library declared beside the file
device. Methods that take the binding's text and buffer holders are called on the objects of
the test module pyzarvotest, which wraps the same core objects with its own copy of the
binding.
"""
import textwrap
import unittest

from test_pyzarvo import ScenarioCase

START = """
import os, threading
import pyzarvotest
pyzarvo.start(["-i", INI])
z = pyzarvo.zarvo
MPX2 = 1
FILEDEV = 10
def fails(call, *args):
    try:
        call(*args)
        return None
    except Exception as e:
        return type(e).__name__
def first(device_type):
    return [d for d in z.devices() if d.deviceType() == device_type][0]
def methods(obj):
    return [name for name in type(obj).__dict__ if not name.startswith("__")]
"""

# The pixel-device block as every pixel-device type repeats it after the device block.
PIXEL_BLOCK = [
    "resetMedipix", "doContinuousAcquisition", "isAcquisitionRunning", "isAcquisitionAborting", "supportedAcqModes",
    "supportedAcqTypes", "acqDataCount", "acqFrameCount", "acqTimeMin", "acqTimeMax", "acqDataLocked", "acqDataRefInc",
    "lastAcqDataRefInc", "lastAcqDataLocked", "lastAcqFrameRefInc", "acqFrameRefInc", "supportedDataFormats", "dacs",
    "createCopyOfDacs", "setBias", "bias", "biasMin", "biasMax", "biasVoltageSense", "biasCurrentSense",
    "isBiasSenseSupported", "isSensorRefreshEnabled", "enableSensorRefresh", "doSensorRefresh",
    "isSensorRefreshSupported", "sensorRefreshString", "setSensorRefresh", "sensorTypeString", "sensorThickness",
    "sensorPitch", "setSensorType", "setSensorThickness", "setSensorPitch", "setDacs", "pixCfg", "createCopyOfPixCfg",
    "eraseMatrix", "width", "height", "dataType", "pixelCount", "chipCount", "chipType", "chipIDsList",
    "chipIDSummaryStr", "refreshDacs", "refreshPixelCfg", "isPolarityPositive", "setPolarityPositive", "chipLayout",
    "adcCount", "adcValue", "doSoftwareTrigger", "isReadyForSoftwareTrigger", "registerBeforeSaveDataEvent",
    "unregisterBeforeSaveDataEvent", "isConfigInDeviceSupported", "hasConfigInDevice", "loadConfigFromDevice",
    "saveConfigToDevice", "enableInterpolationOfMaskedPixels", "isInterpolationOfMaskedPixelsEnabled",
    "isTriggerMaster", "chipIDs", "chipIDSummary", "sensorRefresh", "sensorType"]
FILE_BLOCK = ["prepareNextData", "isNextData", "setData", "currentFile", "frameCount", "currentFrameIndex", "asIDev"]


class PixDevCase(ScenarioCase):
    def api(self, body, devices="mpx2"):
        return self.scenario(START + textwrap.dedent(body), env_extra={"ZVSIMHW_DEVICES": devices})


class DacTests(PixDevCase):
    def test_device_set_and_copies(self):
        r, _ = self.api("""
            d = first(MPX2)
            dacs = d.dacs()
            thl = dacs.names().index("THL")
            top = dacs.maxValue(thl)
            strings = pyzarvotest.strlist_holder()
            listed = [pyzarvotest.typed_device(CORE, MPX2).dacs().namesList(strings), strings.get(0)]
            out(kind=type(dacs).__name__, chip_type=dacs.chipType() == d.chipType(), counts=[dacs.count(), dacs.singleChipCount()],
                names=len(dacs.names()), listed=listed, limits=[dacs.minValue(thl), type(top).__name__],
                set=[dacs.setDac(thl, 0, 300), dacs.dac(thl, 0)],
                refused=[dacs.dac(99, 0), dacs.dac(thl, 5), dacs.setDac(thl, 0, top + 1) < 0, dacs.dac(thl, 0)],
                floats=[type(dacs.analogDac(thl, 0, 1)).__name__, type(dacs.setDacAndGetAnalog(thl, 0, 300, 1)).__name__],
                external=type(dacs.setExternalDac(0, 0, 0.5)).__name__,
                bad=[fails(dacs.setDac, thl, 0, "x"), fails(dacs.dac, 0), fails(d.setDacs, d.pixCfg()),
                     fails(dacs.copyFromDacs, 5), fails(dacs.namesList, [])])
            copy = d.createCopyOfDacs()
            changed = [copy.setDac(thl, 0, 123), dacs.dac(thl, 0)]
            applied = [d.setDacs(copy), dacs.dac(thl, 0)]
            copy.setDac(thl, 0, 200)
            copied = [dacs.copyFromDacs(copy), dacs.dac(thl, 0)]
            path = os.path.abspath("chip.dacs")
            saved = dacs.saveToFile(path)
            dacs.setDac(thl, 0, 7)
            loaded = [dacs.loadFromFile(path), dacs.dac(thl, 0), dacs.loadFromFile(os.path.abspath("chip.unknown"))]
            store = z.createSettings(os.path.abspath("dev.xml"), z.ZV_STGTYPE_XML)
            settings = [dacs.saveToSettings(store), dacs.setDac(thl, 0, 9), dacs.loadFromSettings(store), dacs.dac(thl, 0)]
            store.destroy()
            out(changed=changed, applied=applied, copied=copied, saved=saved, loaded=loaded, settings=settings,
                destroy_own=[dacs.destroy(), d.dacs().dac(thl, 0), dacs.dac(thl, 0)],
                destroy_copy=[copy.destroy(), fails(copy.dac, thl, 0)], exit=pyzarvo.exit())
            """)
        self.assertEqual((r["kind"], r["chip_type"], r["counts"], r["names"]), ("IMpxDacs", True, [14, 14], 14))
        self.assertEqual(r["listed"], [0, "IKrum"])
        self.assertEqual(r["limits"], [0, "int"])
        self.assertEqual(r["set"], [0, 300])
        self.assertEqual(r["refused"], [-1005, -1005, True, 300])
        self.assertEqual((r["floats"], r["external"]), (["float", "float"], "int"))
        self.assertEqual(r["bad"], ["TypeError"] * 5)
        self.assertEqual((r["changed"], r["applied"], r["copied"]), ([0, 300], [0, 123], [0, 200]))
        self.assertEqual((r["saved"], r["loaded"]), (0, [0, 200, -1005]))
        self.assertEqual(r["settings"], [0, 0, 0, 200])
        self.assertEqual(r["destroy_own"], [-1026, 200, 200])
        self.assertEqual(r["destroy_copy"], [0, "ValueError"])


class PixCfgTests(PixDevCase):
    def test_device_configuration(self):
        r, _ = self.api("""
            d = first(MPX2)
            p = d.pixCfg()
            out(kind=type(p).__name__, type=p.pixCfgType(), sizes=[p.size(), p.byteSize() > 0, p.width(), p.height()],
                max_thl=p.maxThl(), data=p.pixCfgData(), data_arg=fails(p.pixCfgData, 1))
            out(mask=[p.mask(3, 1), p.isMasked(3), type(p.isMasked(3)).__name__, p.isMaskedChip(3, 0), p.maskedCount()],
                rect=[p.maskRect(0, 0, 4, 4, 1), p.maskedCount(), p.maskedCountChip(0), p.isMaskedRow(0)],
                all=[p.maskAll(0), p.maskedCount()],
                bits=[p.setTestBit(9, 1), p.isTestBitOn(9), p.testBitOnCount(), p.setTestBitAll(0), p.testBitOnCount()])
            p.setThl(5, 9)
            out(thl=[p.thl(5), fails(p.setThlAll, 256), p.thl(5), fails(p.setThl, 5, -1), p.thl(5),
                     type(p.averageThl()).__name__])
            values = [i % 2 for i in range(65536)]
            values[0] = 0
            out(short=[fails(p.setMaskMatrixChip, 0, [0] * 65535), p.maskedCount()],
                matrix=[p.setMaskMatrixChip(0, values), p.maskedCount(), p.isMasked(0), p.isMasked(1)],
                thl_matrix=[p.setThlMatrixChip(0, [i % 16 for i in range(65536)]), p.thl(17), p.thl(18)],
                short_thl=[fails(p.setThlMatrixChip, 0, []), fails(p.setTestBitMatrixChip, 0, [1] * 100), p.thl(17)],
                not_list=fails(p.setMaskMatrixChip, 0, (0,) * 65536))
            buff = pyzarvotest.byte_buffer()
            buff.resizeByte(10)
            tp = pyzarvotest.typed_device(CORE, MPX2).pixCfg()
            out(to_buffer=[tp.maskMatrixChip(buff, 0), buff.size(), tp.thlMatrixChip(buff, 0), buff.size()],
                foreign_buffer=fails(p.maskMatrixChip, buff, 0))
            m = z.dataMgr()
            frame = m.createFrame(256, 256, 5)
            counts = [0] * 65536
            counts[1] = 10
            frame.setData(counts)
            p.setThlAll(3)
            out(counting_over=[p.incThlCountingOver(frame, 5, 2, 0), p.thl(0), p.thl(1)],
                column=[p.incThlColumn(0, -1, 0), p.thl(0), p.thl(256)], frame_arg=fails(p.incThlCountingOver, p, 5, 2, 0))
            frame.destroy()
            copy = d.createCopyOfPixCfg()
            p.maskAll(0)
            staged = [copy.mask(7, 1), p.isMasked(7)]
            out(copy_kind=type(copy).__name__, staged=staged, copied=[p.copyFromPixCfg(copy), p.isMasked(7)],
                copy_arg=fails(p.copyFromPixCfg, d.dacs()),
                destroy_own=[p.destroy(), p.size(), d.pixCfg().isMasked(7)],
                destroy_copy=[copy.destroy(), fails(copy.size)], exit=pyzarvo.exit())
            """)
        self.assertEqual((r["kind"], r["type"], r["sizes"], r["max_thl"]), ("IMpx2TpxPixCfg", 2, [65536, True, 256, 256], 15))
        self.assertEqual((r["data"], r["data_arg"]), (0, "TypeError"))
        self.assertEqual(r["mask"], [0, 1, "int", 1, 1])
        self.assertEqual(r["rect"], [0, 16, 16, 0])
        self.assertEqual(r["all"], [0, 0])
        self.assertEqual(r["bits"], [0, 1, 1, 0, 0])
        self.assertEqual(r["thl"], [9, "OverflowError", 9, "OverflowError", 9, "float"])
        self.assertEqual(r["short"], ["ValueError", 0])
        # One byte per pixel: 1 counts, 0 is masked.
        self.assertEqual(r["matrix"], [0, 32768, 1, 0])
        self.assertEqual(r["thl_matrix"], [0, 1, 2])
        self.assertEqual(r["short_thl"], ["ValueError", "ValueError", 1])
        self.assertEqual(r["not_list"], "TypeError")
        self.assertEqual(r["to_buffer"], [0, 65536, 0, 65536])
        self.assertEqual(r["foreign_buffer"], "TypeError")
        self.assertEqual(r["counting_over"], [0, 3, 5])
        self.assertEqual(r["column"], [0, 2, 2])
        self.assertEqual(r["frame_arg"], "TypeError")
        self.assertEqual((r["copy_kind"], r["staged"], r["copied"]), ("IMpx2TpxPixCfg", [0, 0], [0, 1]))
        self.assertEqual(r["copy_arg"], "TypeError")
        self.assertEqual(r["destroy_own"], [-1026, 65536, 1])
        self.assertEqual(r["destroy_copy"], [0, "ValueError"])


class PixelDeviceTests(PixDevCase):
    def test_method_table_and_chip_description(self):
        r, _ = self.api("""
            d = first(MPX2)
            strings = pyzarvotest.strlist_holder()
            text = pyzarvotest.string_holder()
            td = pyzarvotest.typed_device(CORE, MPX2)
            holders = [td.chipIDsList(strings), strings.get(0), td.chipIDSummaryStr(text), text.get(),
                       td.sensorTypeString(0, text), text.get() == d.sensorType(0),
                       td.sensorRefreshString(text), text.get() == d.sensorRefresh()]
            w, h, order, angles = [9], [9], [9], [9]
            layout = [d.chipLayout(w, h, order, angles), w, h, order, angles]
            formats = [0] * 10
            few = [0] * 3
            out(kind=type(d).__name__, methods=methods(pyzarvotest.pixel_device(CORE, MPX2)),
                block=methods(first(FILEDEV).asIDev()), family=methods(d)[:110],
                ids=d.chipIDs(), summary=d.chipIDSummary(), holders=holders,
                sizes=[d.width(), d.height(), d.pixelCount(), d.chipCount(), d.chipType() == d.dacs().chipType()],
                data_type=d.dataType(), layout=layout,
                short_layout=[fails(d.chipLayout, [0], [0], [], [0]), fails(d.chipLayout, [], [0], [0], [0])],
                formats=[d.supportedDataFormats(formats), formats[0], d.supportedDataFormats(few), few],
                sensor=[d.setSensorType(0, "CdTe"), d.sensorType(0), d.setSensorThickness(0, 1000.0), d.sensorThickness(0),
                        d.setSensorPitch(0, 55.0), d.sensorPitch(0)],
                flags=[d.isTriggerMaster(), d.isBiasSenseSupported(), d.isAcquisitionRunning(), d.isPolarityPositive(0)],
                floats=[type(v).__name__ for v in (d.bias(), d.biasMin(), d.biasMax(), d.acqTimeMin(), d.acqTimeMax())],
                none=[d.acqDataRefInc(d.acqDataCount()), d.lastAcqFrameRefInc(), d.acqFrameRefInc(5), d.acqDataLocked(3, 10)],
                destroy=d.destroy(), still=d.width(), bad=[fails(d.sensorType, "0"), fails(d.setBias, "x")],
                exit=pyzarvo.exit())
            """)
        self.assertEqual(r["kind"], "IDevMpx2")
        self.assertEqual(len(r["methods"]), 110)
        self.assertEqual(r["methods"][:38], r["block"])
        self.assertEqual(r["methods"][38:], PIXEL_BLOCK)
        self.assertEqual(r["family"], r["methods"])
        self.assertEqual((r["ids"], r["summary"]), (["C0"], "C0"))
        self.assertEqual(r["holders"], [0, "C0", 0, "C0", 0, True, 0, True])
        self.assertEqual(r["sizes"], [256, 256, 65536, 1, True])
        self.assertIn(r["data_type"], range(256))
        self.assertEqual(r["layout"], [0, [1], [1], [0], [0]])
        self.assertEqual(r["short_layout"], ["ValueError", "ValueError"])
        self.assertEqual(r["formats"], [0, 1, -1004, [0, 0, 0]])
        self.assertEqual(r["sensor"], [0, "CdTe", 0, 1000.0, 0, 55.0])
        self.assertTrue(all(v in (0, 1) and type(v) is int for v in r["flags"]))
        self.assertEqual(r["floats"], ["float"] * 5)
        self.assertEqual(r["none"], [None, None, None, None])
        self.assertEqual((r["destroy"], r["still"], r["bad"]), (-1026, 256, ["TypeError", "TypeError"]))

    def test_acquired_data_and_before_save_callbacks(self):
        r, _ = self.api("""
            import gc
            d = first(MPX2)
            m = z.dataMgr()
            seen = []
            def before(data):
                seen.append([type(data).__name__, data.width(), data.data()[0]])
            path = os.path.abspath("acq.txt")
            file_type = m.fileTypeIDFromFileName(path)
            reg = d.registerBeforeSaveDataEvent(before, before)
            acq = d.doSimpleAcquisition(2, 0.01, file_type, path)
            counts = [d.acqDataCount(), d.acqFrameCount()]
            f0 = d.acqFrameRefInc(0)
            data0 = d.acqDataRefInc(0)
            locked = d.lastAcqDataLocked(100)
            lock_state = [type(locked).__name__, locked.isLocked(), locked.unlock()]
            last = d.lastAcqFrameRefInc()
            refs = last.refCount()
            del last
            gc.collect()
            again = d.lastAcqFrameRefInc()
            out(reg=reg, acq=acq, seen=seen, counts=counts, frame=[type(f0).__name__, f0.data()[0]],
                data=type(data0).__name__, lock_state=lock_state,
                kept=again.refCount() == refs + 1)
            again.decRefCount()
            # The reference that the dropped wrapper took can only go back through a wrapper
            # that owns none (a RefInc wrapper gives back exactly its own).
            locked.decRefCount()
            f0.decRefCount()
            data0.decRefCount()
            unreg = d.unregisterBeforeSaveDataEvent(before, before)
            d.doSimpleAcquisition(1, 0.01, file_type, path)
            none_func = d.registerBeforeSaveDataEvent(None, before)
            d.doSimpleAcquisition(1, 0.01, file_type, path)
            out(unreg=unreg, after=len(seen), none_func=none_func,
                none_unreg=d.unregisterBeforeSaveDataEvent(None, before), exit=pyzarvo.exit())
            """)
        self.assertEqual((r["reg"], r["acq"]), (0, 0))
        self.assertEqual(r["seen"], [["IMpxFrame", 256, 1], ["IMpxFrame", 256, 2]])
        self.assertEqual(r["counts"], [2, 2])
        self.assertEqual(r["frame"], ["IMpxFrame", 1])
        self.assertEqual(r["data"], "IMpxFrame")
        self.assertEqual(r["lock_state"], ["IMpxFrame", 1, 0])
        self.assertTrue(r["kept"])
        self.assertEqual((r["unreg"], r["after"]), (0, 2))
        self.assertEqual((r["none_func"], r["none_unreg"]), (-1005, -1027))

    def test_continuous_acquisition_with_callbacks_and_abort_from_a_thread(self):
        r, _ = self.api("""
            d = first(MPX2)
            got = []
            started = []
            def finished(value):
                got.append(value)
            def measuring(value):
                started.append(value)
            d.registerEvent("AcqFinished", finished, finished)
            d.registerEvent("AcqMeasStarted", measuring, measuring)
            ticks = [0]
            stop = threading.Event()
            def count():
                while not stop.is_set():
                    ticks[0] += 1
                    stop.wait(0.001)
            counter = threading.Thread(target=count)
            counter.start()
            rc = d.doContinuousAcquisition(1, 0.02, 0)
            running = wait_for(lambda: len(got) >= 3)
            aborted = []
            aborter = threading.Thread(target=lambda: aborted.append(d.abortOperation()))
            aborter.start()
            aborter.join(20)
            ended = wait_for(lambda: not d.isAcquisitionRunning())
            stop.set()
            counter.join()
            out(rc=rc, started=len(started) == 1, running=running, aborted=aborted, ended=ended, ticks=ticks[0] > 10,
                unreg=[d.unregisterEvent("AcqFinished", finished, finished),
                       d.unregisterEvent("AcqMeasStarted", measuring, measuring)],
                bad=[fails(d.doContinuousAcquisition, 1, "x", 0), fails(d.doContinuousAcquisition, 1)],
                exit=pyzarvo.exit())
            """)
        self.assertEqual(r["rc"], 0)
        self.assertTrue(r["started"])
        self.assertTrue(r["running"])
        self.assertEqual(len(r["aborted"]), 1)
        self.assertTrue(r["ended"])
        self.assertTrue(r["ticks"])
        self.assertEqual(r["unreg"], [0, 0])
        self.assertEqual(r["bad"], ["TypeError", "TypeError"])
        self.assertEqual(r["exit"], 0)


class FileDeviceTests(PixDevCase):
    def test_replays_frames_saved_through_the_data_manager(self):
        r, _ = self.api("""
            m = z.dataMgr()
            folder = os.path.abspath("frames")
            os.mkdir(folder)
            saved = []
            for i in range(3):
                f = m.createFrame(2, 2, 5)
                values = [10 * i + 1, 10 * i + 2, 10 * i + 3, 10 * i + 4]
                f.setData(values)
                saved.append([m.saveData(f.asIData(), os.path.join(folder, "frame%d.txt" % i), 0), values])
                f.destroy()
            fd = first(FILEDEV)
            text = pyzarvotest.string_holder()
            tfd = pyzarvotest.typed_device(CORE, FILEDEV)
            text.set("stale")
            before = [fd.setData(folder), fd.frameCount(), fd.isNextData(), tfd.currentFile(text), text.get(),
                      fd.currentFrameIndex()]
            steps = []
            for i in range(3):
                rc = fd.prepareNextData()
                frame = fd.lastAcqFrameRefInc()
                tfd.currentFile(text)
                steps.append([rc, [int(v) for v in frame.data()], os.path.basename(text.get()), fd.currentFrameIndex(),
                              fd.isNextData()])
                frame.decRefCount()
            out(saved=saved, before=before, steps=steps, past=fd.prepareNextData(), next_after=fd.isNextData(),
                again=[fd.prepareNextData(), [int(v) for v in fd.acqFrameRefInc(0).data()]])
            empty = os.path.abspath("empty")
            os.mkdir(empty)
            out(empty=[fd.setData(empty), fd.frameCount(), fd.prepareNextData(), fd.isNextData()],
                bad=[fails(fd.setData, 5), fails(fd.currentFile, "x")], exit=pyzarvo.exit())
            """, devices="")
        self.assertEqual([s[0] for s in r["saved"]], [0, 0, 0])
        self.assertEqual(r["before"], [0, 3, 1, None, "", 0])
        for i, step in enumerate(r["steps"]):
            with self.subTest(frame=i):
                self.assertEqual(step[:4], [0, r["saved"][i][1], "frame%d.txt" % i, 0])
        self.assertEqual([s[4] for s in r["steps"]], [1, 1, 0])
        self.assertEqual((r["past"], r["next_after"]), (-1032, 1))
        self.assertEqual(r["again"], [0, r["saved"][0][1]])
        self.assertEqual(r["empty"], [-1031, 0, -1031, 0])
        self.assertEqual(r["bad"], ["TypeError", "TypeError"])

    def test_method_table(self):
        r, _ = self.api("""
            fd = first(FILEDEV)
            plain = fd.asIDev()
            out(kind=type(fd).__name__, methods=methods(fd), block=methods(plain), plain=type(plain).__name__,
                same=plain.fullName() == fd.fullName(), doc=fd.sendRawData.__doc__,
                missing=[fails(getattr, fd, name) for name in ("doSimpleAcquisition", "doDigitalTest", "abortOperation",
                                                               "setPixCfg", "doAcquisition")],
                digital=fd.doContinuousAcquisition(1, 0.1, 0), types=[type(fd.frameCount()).__name__,
                type(fd.isNextData()).__name__], exit=pyzarvo.exit())
            """, devices="")
        self.assertEqual(r["kind"], "IDevFile")
        self.assertEqual(len(r["methods"]), 117)
        self.assertEqual(r["methods"][:38], r["block"])
        self.assertEqual(r["methods"][38:110], PIXEL_BLOCK)
        self.assertEqual(r["methods"][110:], FILE_BLOCK)
        self.assertEqual((r["plain"], r["same"]), ("IDev", True))
        self.assertEqual(r["doc"], "sendRawData(byte* data, size_t size, size_t param1, size_t param2, size_t param3)")
        self.assertEqual(r["missing"], ["AttributeError"] * 5)
        self.assertEqual(r["digital"], -1026)
        self.assertEqual(r["types"], ["int", "int"])


class DataMgrDeviceTests(PixDevCase):
    def test_device_frames_and_file_types(self):
        r, _ = self.api("""
            m = pyzarvotest.data_manager(CORE)
            d = pyzarvotest.pixel_device(CORE, MPX2)
            f = m.createDeviceFrame(d)
            types = m.deviceSupportedFileTypes(d)
            family = pyzarvotest.typed_device(CORE, MPX2)
            out(kind=type(d).__name__, frame=[type(f).__name__, f.width(), f.height(), f.device().fullName() == d.fullName(),
                f.destroy()],
                types=[type(types).__name__, len(types) > 0, all(type(t).__name__ == "IFileType" for t in types),
                       sorted(t.id() for t in types) == sorted(set(t.id() for t in types))],
                wrong=[fails(m.createDeviceFrame, family), fails(m.createDeviceFrame, family.asIDev()),
                       fails(m.deviceSupportedFileTypes, 5), fails(z.dataMgr().createDeviceFrame, first(MPX2))],
                exit=pyzarvo.exit())
            """)
        self.assertEqual(r["kind"], "IDevMpx")
        self.assertEqual(r["frame"], ["IMpxFrame", 256, 256, True, 0])
        self.assertEqual(r["types"], ["list", True, True, True])
        self.assertEqual(r["wrong"], ["TypeError"] * 4)


if __name__ == "__main__":
    unittest.main()
