"""Reference ownership, callbacks, threads and the core's end, as scripts meet them.

Each scenario runs in its own /usr/bin/python3 process on the fixture of test_pyzarvo, with a
simulated Medipix2/Timepix device (each frame takes its acquisition time) beside the file
device. Scenarios that race threads run several times, each in a new process.
"""
import os
import textwrap
import unittest

from test_pyzarvo import run
from test_pyzarvo_pixdev import PixDevCase, START

ENV = {"ZVSIMHW_DEVICES": "mpx2"}


class RefIncTests(PixDevCase):
    def test_a_refinc_wrapper_gives_back_exactly_its_own_references(self):
        r, _ = self.api("""
            d = first(MPX2)
            acq = d.doSimpleAcquisition(2, 0.001, 0, "")
            def second_release(get, release):
                f = get()
                refs = f.refCount()
                release(f)
                try:
                    release(f)
                    raised = None
                except ValueError as e:
                    raised = str(e)
                del f
                again = get()
                left = again.refCount() == refs
                again.decRefCount()
                return [raised, left, d.acqFrameCount()]
            cases = {
                "lastFrame_dec": second_release(d.lastAcqFrameRefInc, lambda f: f.decRefCount()),
                "lastFrame_destroy": second_release(d.lastAcqFrameRefInc, lambda f: f.destroy()),
                "frame_dec": second_release(lambda: d.acqFrameRefInc(0), lambda f: f.decRefCount()),
                "data_dec": second_release(lambda: d.acqDataRefInc(1), lambda f: f.decRefCount()),
                "lastData_destroy": second_release(d.lastAcqDataRefInc, lambda f: f.destroy()),
            }
            # References added through the wrapper are its own too.
            f = d.lastAcqFrameRefInc()
            f.incRefCount()
            f.decRefCount()
            f.decRefCount()
            extra = fails(f.decRefCount)
            pixels = d.acqFrameRefInc(1)
            first_pixel = pixels.data()[0]
            pixels.decRefCount()
            out(acq=acq, cases=cases, extra=extra, count=d.acqFrameCount(), first_pixel=first_pixel,
                exit=pyzarvo.exit())
            """)
        self.assertEqual(r["acq"], 0)
        for name, (raised, left, count) in r["cases"].items():
            self.assertIn("IMpxFrame object has given back the one reference it owned", raised or "", name)
            self.assertTrue(left, name)
            self.assertEqual(count, 2, name)
        self.assertEqual(r["extra"], "ValueError")
        self.assertEqual((r["count"], r["first_pixel"], r["exit"]), (2, 2, 0))


class CallbackTests(PixDevCase):
    def test_exit_from_a_device_callback_is_refused(self):
        for event in ("AcqFinished", "AcqMeasFinished", "AcqSerieFinished", "AcqMeasStarted"):
            with self.subTest(event=event):
                r, _ = self.api("""
                    d = first(MPX2)
                    answers = []
                    def listener(value):
                        answers.append([pyzarvo.exit(), pyzarvo.getLasError(), pyzarvo.isrunning()])
                    d.registerEvent(%r, listener, listener)
                    acq = d.doSimpleAcquisition(2, 0.001, 0, "")
                    out(acq=acq, answers=answers, count=d.acqFrameCount(), exit=pyzarvo.exit(),
                        running=pyzarvo.isrunning())
                    """ % event)
                self.assertEqual((r["acq"], r["count"]), (0, 2))
                self.assertGreaterEqual(len(r["answers"]), 1)
                for answer in r["answers"]:
                    self.assertEqual(answer, [-9, "Cannot exit from device callback !", 1])
                self.assertEqual((r["exit"], r["running"]), (0, 0))

    def test_a_run_started_from_its_own_devices_callbacks_is_refused_at_once(self):
        # Bounded well below the test's own limit: the fault this guards against is a hang.
        r, _ = self.scenario(START + textwrap.dedent("""
            d = first(MPX2)
            answers = {}
            def start_from(name):
                def listener(value):
                    if name not in answers:
                        began = time.time()
                        rc = d.doSimpleAcquisition(1, 0.001, 0, "")
                        answers[name] = [rc, time.time() - began < 2.0]
                return listener
            for name in ("AcqMeasFinished", "AcqFinished", "AcqMeasStarted"):
                cb = start_from(name)
                d.registerEvent(name, cb, cb)
            acq = d.doSimpleAcquisition(2, 0.001, 0, "")
            later = d.doSimpleAcquisition(1, 0.001, 0, "")
            out(acq=acq, answers=answers, later=later, exit=pyzarvo.exit())
            """), env_extra=ENV, timeout=40)
        self.assertEqual(r["acq"], 0)
        self.assertEqual(r["answers"], {"AcqMeasFinished": [-1024, True], "AcqFinished": [-1024, True],
                                        "AcqMeasStarted": [-1024, True]})
        self.assertEqual((r["later"], r["exit"]), (0, 0))

    def test_abort_from_an_acquisition_callback_answers_at_once_and_stops_the_run(self):
        r, _ = self.api("""
            d = first(MPX2)
            answers = []
            def finished(value):
                if not answers:
                    began = time.time()
                    answers.append([d.abortOperation(), round(time.time() - began, 1) < 1.0])
            d.registerEvent("AcqFinished", finished, finished)
            began = time.time()
            acq = d.doSimpleAcquisition(50, 0.05, 0, "")
            took = time.time() - began
            out(acq=acq, answers=answers, frames=d.acqFrameCount(), quick=took < 2.0,
                running=d.isAcquisitionRunning(), again=d.doSimpleAcquisition(1, 0.001, 0, ""), exit=pyzarvo.exit())
            """)
        self.assertEqual(r["answers"], [[0, True]])
        self.assertNotEqual(r["acq"], 0)
        self.assertLess(r["frames"], 50)
        self.assertTrue(r["quick"])
        self.assertEqual((r["running"], r["again"], r["exit"]), (0, 0, 0))


class SaveTests(PixDevCase):
    def test_every_run_after_a_failed_save_reports_its_own_outcome(self):
        r, _ = self.api("""
            d = first(MPX2)
            m = z.dataMgr()
            open("plain", "w").close()
            failed = d.doSimpleAcquisition(1, 0.001, 1, os.path.abspath("plain/x.txt"))
            error = d.lastError()
            runs = []
            for i in range(3):
                path = os.path.abspath("run%d.zmf" % i)
                began = time.time()
                rc = d.doSimpleAcquisition(3, 0.001, m.fileTypeIDFromFileName(path), path)
                took = time.time() - began
                frames = [m.loadFrame(path, index) for index in range(4)]
                runs.append([rc, sum(frame is not None for frame in frames), took < 3.0])
                for frame in frames:
                    if frame is not None:
                        frame.destroy()
            out(failed=failed, error=error, plain=os.path.abspath("plain"), runs=runs, exit=pyzarvo.exit())
            """)
        self.assertNotEqual(r["failed"], 0)
        self.assertIn("Cannot save data to file %s/x.txt" % r["plain"], r["error"])
        self.assertIn(": %s is not a folder" % r["plain"], r["error"])
        self.assertEqual(r["runs"], [[0, 3, True]] * 3)


class StaleTests(PixDevCase):
    def test_core_objects_refuse_use_after_exit(self):
        r, _ = self.api("""
            d = first(MPX2)
            m = z.dataMgr()
            refused = m.destroy()
            frame = m.createFrame(4, 4, 2)
            params = z.createParamMgr()
            settings = z.createSettings(os.path.abspath("s.ini"), 0)
            main_settings = z.zarvoSettings()
            dacs = d.dacs()
            pixcfg = d.pixCfg()
            before = [frame.width(), params.count(), settings.getInt("a", "b", 7)]
            exit_rc = pyzarvo.exit()
            stale = {}
            for name, call in [("IDataMgr", lambda: m.createFrame(4, 4, 2)), ("IMpxFrame", frame.width),
                               ("IParamMgr", params.count), ("ISettings", lambda: settings.getInt("a", "b", 7)),
                               ("main ISettings", lambda: main_settings.getInt("a", "b", 7)),
                               ("IMpxDacs", dacs.count), ("IMpx2TpxPixCfg", pixcfg.maskedCount),
                               ("IZarvo", z.deviceCount)]:
                try:
                    call()
                    stale[name] = "called"
                except ValueError as e:
                    stale[name] = str(e)
            out(refused=refused, before=before, exit=exit_rc, stale=stale, pixcfg_type=type(pixcfg).__name__)
            """)
        self.assertEqual(r["refused"], -1026)
        self.assertEqual(r["before"], [4, 0, 7])
        self.assertEqual(r["exit"], 0)
        for name, text in r["stale"].items():
            type_name = r["pixcfg_type"] if name == "IMpx2TpxPixCfg" else name.split()[-1]
            self.assertIn(type_name + " object", text, name)
            self.assertIn("core", text, name)

    def test_messages_say_what_failed(self):
        r, _ = self.api("""
            m = z.dataMgr()
            f = m.createFrame(2, 2, 2)
            made = type(f)()
            bad_item = fails(f.setData, [1, 2, "x", 4])
            try:
                f.setData([1, 2, "x", 4])
            except TypeError as e:
                bad_text = str(e)
            try:
                made.width()
            except ValueError as e:
                made_text = str(e)
            f.destroy()
            try:
                f.width()
            except ValueError as e:
                destroyed_text = str(e)
            out(bad_item=bad_item, bad_text=bad_text, made_text=made_text, destroyed_text=destroyed_text,
                exit=pyzarvo.exit())
            """)
        self.assertEqual(r["bad_item"], "TypeError")
        self.assertIn("setData: item 2 (str) is not an int", r["bad_text"])
        self.assertIn("made by calling its type", r["made_text"])
        self.assertIn("IMpxFrame object was destroyed", r["destroyed_text"])

    def test_an_unreadable_ini_file_is_named(self):
        r, _ = self.scenario("""
            import os
            os.mkdir("folder")
            with open("garbage.ini", "wb") as f:
                f.write(bytes(range(256)) * 4)
            answers = []
            for path in (os.path.abspath("folder"), os.path.abspath("garbage.ini")):
                answers.append([path, pyzarvo.start(["-i", path]), pyzarvo.getLasError()])
            out(answers=answers)
            """)
        folder, garbage = r["answers"]
        self.assertEqual(folder[1:], [-1042, 'Cannot initialize zvcore library: the main ini file "%s" is a folder, '
                                             'not a file' % folder[0]])
        if garbage[1] != 0:
            self.assertEqual(garbage[1:], [garbage[1], 'Cannot initialize zvcore library: the main ini file "%s" '
                                                       'cannot be read as an ini file' % garbage[0]])

    def test_rectangles_past_32_bits_are_refused(self):
        r, _ = self.api("""
            cfg = first(MPX2).pixCfg()
            before = cfg.maskedCount()
            answers = [cfg.maskRect(2**32 - 1, 0, 2, 1, 1), cfg.maskRect(0, 2**32 - 1, 1, 2, 1),
                       cfg.setTestBitRect(2**32 - 16, 0, 32, 1, 1), cfg.setThlRect(0, 2**32 - 1, 1, 5, 3),
                       cfg.maskRect(0, 0, 0, 1, 1)]
            out(answers=answers, same=cfg.maskedCount() == before, exit=pyzarvo.exit())
            """)
        self.assertEqual(r["answers"], [-1005, -1005, -1005, -1005, 0])
        self.assertTrue(r["same"])


class ShutdownTests(PixDevCase):
    RUNS = 4

    def repeat(self, body, devices="mpx2", **kwargs):
        for attempt in range(self.RUNS):
            with self.subTest(attempt=attempt, devices=devices):
                results, stdout, stderr, code = run(START + textwrap.dedent(body), env_extra={"ZVSIMHW_DEVICES": devices},
                                                    **kwargs)
                self.assertEqual(code, 0, "scenario failed:\n" + stdout + stderr)
                self.assertNotIn("malloc", stderr)
                self.assertNotIn("FATAL", stderr)
                yield results

    def test_exit_while_another_thread_keeps_acquiring(self):
        for devices, device_type in (("mpx2", 1), ("tpx3", 3)):
            self.exit_while_acquiring(devices, device_type)

    def exit_while_acquiring(self, devices, device_type):
        for r in self.repeat("""
                d = first(DEVICE_TYPE)
                outcomes = []
                def acquire():
                    while True:
                        try:
                            outcomes.append(d.doSimpleAcquisition(2, 0.01, 0, ""))
                        except ValueError as e:
                            outcomes.append(str(e))
                            return
                t = threading.Thread(target=acquire)
                t.start()
                wait_for(lambda: len(outcomes) >= 2)
                rc = pyzarvo.exit()
                t.join(30)
                out(rc=rc, alive=t.is_alive(), first=outcomes[0], last=outcomes[-1], running=pyzarvo.isrunning())
                """.replace("DEVICE_TYPE", str(device_type)), devices):
            self.assertEqual((r["rc"], r["alive"], r["first"], r["running"]), (0, False, 0, 0))
            self.assertIsInstance(r["last"], str)

    def test_a_script_that_ends_while_a_daemon_thread_acquires(self):
        for r in self.repeat("""
                d = first(MPX2)
                count = [0]
                def acquire():
                    while True:
                        d.doSimpleAcquisition(2, 0.01, 0, "")
                        count[0] += 1
                threading.Thread(target=acquire, daemon=True).start()
                wait_for(lambda: count[0] >= 2)
                out(started=count[0] >= 2)
                """):
            self.assertTrue(r["started"])

    def test_start_and_exit_from_two_threads_at_once(self):
        for r in self.repeat("""
                pyzarvo.exit()
                errors = []
                def loop(call):
                    try:
                        for _ in range(15):
                            call()
                    except Exception as e:
                        errors.append(repr(e))
                threads = [threading.Thread(target=loop, args=(lambda: pyzarvo.start(["-i", INI]),)),
                           threading.Thread(target=loop, args=(pyzarvo.exit,))]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(60)
                final = pyzarvo.exit()
                again = pyzarvo.start(["-i", INI])
                count = pyzarvo.zarvo.deviceCount()
                out(errors=errors, alive=[t.is_alive() for t in threads], final=final, again=again, count=count,
                    exit=pyzarvo.exit())
                """):
            self.assertEqual(r["errors"], [])
            self.assertEqual(r["alive"], [False, False])
            self.assertEqual((r["final"], r["again"], r["exit"]), (0, 0, 0))
            self.assertGreaterEqual(r["count"], 1)


class InterruptTests(PixDevCase):
    def test_ctrl_c_stops_an_acquisition_of_the_main_thread(self):
        r, _ = self.api("""
            import signal
            d = first(MPX2)
            threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
            began = time.time()
            try:
                d.doSimpleAcquisition(100, 0.1, 0, "")
                interrupted = False
            except KeyboardInterrupt:
                interrupted = True
            took = time.time() - began
            out(interrupted=interrupted, quick=took < 5.0, running=d.isAcquisitionRunning(),
                frames=d.acqFrameCount(), again=d.doSimpleAcquisition(1, 0.001, 0, ""), exit=pyzarvo.exit())
            """)
        self.assertTrue(r["interrupted"])
        self.assertTrue(r["quick"])
        self.assertLess(r["frames"], 100)
        self.assertEqual((r["running"], r["again"], r["exit"]), (0, 0, 0))


if __name__ == "__main__":
    unittest.main()
