"""What a script keeps of a device beyond one call, after the device went, and a forked child
of the process that started the core.

Each scenario runs in its own /usr/bin/python3 process on the fixture of test_pyzarvo, with
simulated Medipix2 devices declared to the simulated library (serials from 1001) and unplugged
through the test extension module. A kept frame still works or fails with a code; the wrappers
of a device's parts and of a frame's parts raise ValueError; a forked child raises
RuntimeError, never touches the parent's core and ends; nothing crashes or hangs.
"""
import textwrap
import unittest

from test_pyzarvo import ScenarioCase

START = """
import os, gc
pyzarvo.start(["-i", INI])
z = pyzarvo.zarvo
import pyintftest as ext
SIMHW = os.environ["ZV_SIMHW_LIBRARY"]
MPX2 = 1
def mpx2():
    return [d for d in z.devices() if d.deviceType() == MPX2]
def error(call, *args):
    try:
        call(*args)
        return None
    except Exception as e:
        return "%s: %s" % (type(e).__name__, e)
"""


class KeeperCase(ScenarioCase):
    def api(self, body, devices="mpx2:2,mpx2", timeout=120):
        return self.scenario(START + textwrap.dedent(body), env_extra={"ZVSIMHW_DEVICES": devices},
                             timeout=timeout)


class FrameAfterUnplugTests(KeeperCase):
    def test_a_kept_frame_converts_itself_and_answers_no_device(self):
        r, _ = self.api("""
            d = mpx2()[0]
            acq = d.doSimpleAcquisition(1, 0.01, 0, "")
            f = d.lastAcqFrameRefInc()
            sub = f.addSubFrame("part")
            before = [f.device() is not None, f.isDeviceFrame(), f.width(), f.height()]
            pixels = list(f.data())
            unplugged = ext.unplug(SIMHW, 1001)
            gc.collect()
            after = dict(
                device=f.device(), sub_device=sub.device(), is_device=f.isDeviceFrame(), data=list(f.data()) == pixels,
                save=f.save(os.path.abspath("kept.txt"), z.dataMgr().fileTypeIDFromFileName(os.path.abspath("kept.txt")), 0),
                mask=f.ignoreMasked(True), ignoring=f.isIgnoringMasked(),
                to_chips=f.convertToChipByChip(), chip_shape=[f.width(), f.height()],
                back=f.convertFromChipByChip(), shape=[f.width(), f.height()], same=list(f.data()) == pixels)
            own_mask = [f.setMask([1] * (f.width() * f.height()), f.width() * f.height()), f.ignoreMasked(True)]
            f.decRefCount()
            out(acq=acq, before=before, unplugged=unplugged, after=after, own_mask=own_mask, exit=pyzarvo.exit())
            """)
        self.assertEqual(r["acq"], 0)
        self.assertEqual(r["before"], [True, True, 512, 256])
        self.assertEqual(r["unplugged"], 0)
        a = r["after"]
        self.assertIsNone(a["device"])
        self.assertIsNone(a["sub_device"])
        self.assertTrue(a["is_device"])
        self.assertTrue(a["data"])
        self.assertEqual(a["save"], 0)
        # The device's mask went with the device; the frame says so with a code.
        self.assertEqual((a["mask"], a["ignoring"]), (-1026, False))
        # The layout is the frame's own: the two chips side by side, and back.
        self.assertEqual((a["to_chips"], a["chip_shape"]), (0, [512, 256]))
        self.assertEqual((a["back"], a["shape"], a["same"]), (0, [512, 256], True))
        self.assertEqual(r["own_mask"], [0, 0])
        self.assertEqual(r["exit"], 0)

    def test_a_device_of_a_frame_passed_on_after_the_unplug_is_refused(self):
        r, _ = self.api("""
            d = mpx2()[0]
            d.doSimpleAcquisition(1, 0.01, 0, "")
            f = d.lastAcqFrameRefInc()
            kept = f.device()
            filters = z.filterMgr()
            m = z.dataMgr()
            live = [kept.fullName() == d.fullName(), filters.deviceFilterCount(kept) >= 0]
            ext.unplug(SIMHW, 1001)
            refused = {
                "createPluginSettings": error(z.createPluginSettings, "keeper", kept, 0),
                "deviceFilterCount": error(filters.deviceFilterCount, kept),
                "deviceFilters": error(filters.deviceFilters, kept, 1),
                "setDevice": error(f.setDevice, kept),
                "fullName": error(kept.fullName),
            }
            other = mpx2()[0]
            f.setDevice(other.asIDev())
            moved = f.device().fullName() == other.fullName()
            f.decRefCount()
            out(live=live, refused=refused, moved=moved, exit=pyzarvo.exit())
            """)
        self.assertEqual(r["live"], [True, True])
        for call, text in r["refused"].items():
            self.assertIsNotNone(text, call)
            self.assertTrue(text.startswith("ValueError: "), (call, text))
            self.assertIn("object: its device was removed", text, call)
        self.assertTrue(r["moved"])
        self.assertEqual(r["exit"], 0)


class PartsAfterOwnerTests(KeeperCase):
    def test_device_parts_refuse_after_the_unplug_like_the_device(self):
        r, _ = self.api("""
            d = mpx2()[0]
            dacs, cfg, params, settings = d.dacs(), d.pixCfg(), d.parameters(), d.userSettings()
            names = [p.name() for p in params.params()] if params.count() else []
            param = params.get(names[0]) if names else None
            copy = d.createCopyOfDacs()
            before = [dacs.count(), cfg.size() > 0, params.count() >= 0]
            ext.unplug(SIMHW, 1001)
            calls = {"IMpxDacs": dacs.count, "pixCfg": cfg.size, "IParamMgr": params.count,
                     "ISettings": lambda: settings.getInt("a", "b", 1), "device": d.fullName}
            if param is not None:
                calls["IParam"] = param.name
            refused = {name: error(call) for name, call in calls.items()}
            out(before=before, refused=refused, copy=copy.count() == before[0], copy_destroy=copy.destroy(),
                exit=pyzarvo.exit())
            """)
        self.assertGreater(r["before"][0], 0)
        device_text = r["refused"].pop("device").split(" object: ", 1)[1]
        for name, text in r["refused"].items():
            self.assertIsNotNone(text, name)
            self.assertTrue(text.startswith("ValueError: "), (name, text))
            # The same reason as the device's own wrapper gives.
            self.assertEqual(text.split(" object: ", 1)[1], device_text, name)
        # A copy belongs to the script and outlives the device.
        self.assertTrue(r["copy"])
        self.assertEqual(r["copy_destroy"], 0)
        self.assertEqual(r["exit"], 0)

    def test_frame_parts_refuse_once_their_frame_went(self):
        r, _ = self.api("""
            m = z.dataMgr()
            f = m.createFrame(4, 4, 2)
            f.addMetaData("gain", "g", 9, 1.25)
            meta = f.metaData("gain")
            sub0, sub1 = f.addSubFrame("a"), f.addSubFrame("b")
            listed = f.subFrames()
            view = f.asIData()
            f.fillWithValue(3)
            before = [sub0.frameName(), len(listed), view.dataFormat() > 0, meta.name()]
            removed = f.removeSubFrame(0)
            after_remove = {"sub0": error(sub0.width), "listed0": error(listed[0].width), "sub1": error(sub1.width)}
            g = m.createFrame(2, 2, 2)
            g_sub = g.addSubFrame("c")
            g_view = g.asIData()
            g_meta = [g_view.metaDataCount()]
            f_destroy = f.destroy()
            after_destroy = {"sub1": error(sub1.width), "listed1": error(listed[1].width), "view": error(view.dataFormat),
                             "meta": error(meta.name)}
            g.removeAllSubFrames()
            after_all = {"g_sub": error(g_sub.width), "g": error(g.width)}
            g_destroy = g_view.destroy()
            after_view = {"g": error(g.width), "g_view": error(g_view.dataFormat)}
            out(before=before, removed=removed, after_remove=after_remove, f_destroy=f_destroy,
                after_destroy=after_destroy, after_all=after_all, g_destroy=g_destroy, after_view=after_view,
                exit=pyzarvo.exit())
            """)
        self.assertEqual(r["before"], ["a", 2, True, "gain"])
        self.assertEqual(r["removed"], 0)
        self.assertIn("ValueError: IMpxFrame object: its frame was destroyed", r["after_remove"]["sub0"])
        self.assertIn("ValueError: IMpxFrame object: its frame was destroyed", r["after_remove"]["listed0"])
        self.assertIsNone(r["after_remove"]["sub1"])
        self.assertEqual(r["f_destroy"], 0)
        for name in ("sub1", "listed1"):
            self.assertIn("ValueError: IMpxFrame object: the frame it belongs to was destroyed",
                          r["after_destroy"][name], name)
        self.assertIn("ValueError: IData object: its frame was destroyed", r["after_destroy"]["view"])
        self.assertIn("ValueError: IMetaData object: the frame it belongs to was destroyed", r["after_destroy"]["meta"])
        self.assertIn("its frame was destroyed", r["after_all"]["g_sub"])
        self.assertIsNone(r["after_all"]["g"])
        self.assertEqual(r["g_destroy"], 0)
        self.assertIn("ValueError: IMpxFrame object: its frame was destroyed", r["after_view"]["g"])
        self.assertIn("ValueError", r["after_view"]["g_view"])
        self.assertEqual(r["exit"], 0)


class LockedFrameTests(KeeperCase):
    def test_a_frame_kept_locked_does_not_hold_up_the_unplug(self):
        r, _ = self.api("""
            import time
            d = mpx2()[1]
            d.doSimpleAcquisition(1, 0.01, 0, "")
            locked = d.lastAcqDataLocked(100)
            state = [locked is not None, locked.isLocked()]
            started = time.monotonic()
            rc = ext.unplug(SIMHW, 1002)
            took = time.monotonic() - started
            # The frame was let go, not freed: it is the script's until it unlocks.
            kept = [locked.frameCount(), locked.isLocked()]
            unlocked = locked.unlock()
            out(state=state, rc=rc, took=took, kept=kept, unlocked=unlocked, left=len(mpx2()),
                exit=pyzarvo.exit())
            """)
        self.assertEqual(r["state"], [True, True])
        self.assertEqual(r["rc"], 0)
        # The removal waits for the lock a bounded time (2 s), not as long as the script keeps it.
        self.assertLess(r["took"], 6.0)
        self.assertEqual(r["kept"], [1, True])
        self.assertEqual(r["unlocked"], 0)
        self.assertEqual(r["left"], 1)
        self.assertEqual(r["exit"], 0)


FORKED_TEXT = "the core was started in process"


class ForkTests(KeeperCase):
    def test_an_os_fork_child_is_refused_and_ends_and_the_parent_goes_on(self):
        r, _ = self.api("""
            import sys, time, json
            d = mpx2()[0]
            frame = z.dataMgr().createFrame(2, 2, 2)
            read_fd, write_fd = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(read_fd)
                seen = {"device": error(d.fullName), "core": error(z.deviceCount), "frame": error(frame.width),
                        "running": error(pyzarvo.isrunning), "exit": error(pyzarvo.exit),
                        "start": error(pyzarvo.start), "pid": os.getpid(), "parent": os.getppid()}
                os.write(write_fd, json.dumps(seen).encode())
                os.close(write_fd)
                sys.exit(0)
            os.close(write_fd)
            status = None
            end = time.monotonic() + 30
            while time.monotonic() < end:
                done, code = os.waitpid(pid, os.WNOHANG)
                if done:
                    status = code
                    break
                time.sleep(0.02)
            if status is None:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
            child = json.loads(os.read(read_fd, 65536).decode() or "{}")
            out(child=child, status=status, me=os.getpid(), parent_after=[d.fullName() != "", z.deviceCount() > 0,
                d.doSimpleAcquisition(1, 0.01, 0, ""), frame.width()], exit=pyzarvo.exit())
            """)
        self.assertEqual(r["status"], 0, "the child did not end by itself")
        child = r["child"]
        self.assertEqual(child["parent"], r["me"])
        for call in ("device", "core", "frame", "running", "exit", "start"):
            self.assertTrue(child[call].startswith("RuntimeError: pyzarvo: " + FORKED_TEXT + " %d" % r["me"]),
                            (call, child[call]))
            self.assertIn("(%d) is a fork of it" % child["pid"], child[call])
            self.assertIn('"spawn"', child[call])
        self.assertEqual(r["parent_after"], [True, True, 0, 2])
        self.assertEqual(r["exit"], 0)

    def test_a_multiprocessing_fork_child_that_measures_gets_the_error(self):
        r, _ = self.api("""
            import multiprocessing
            d = mpx2()[0]
            # A pipe rather than a queue: the child starts no thread of its own (a queue's
            # feeder thread), which the thread sanitizer refuses after a fork.
            def measure(conn):
                try:
                    conn.send(["done", d.doSimpleAcquisition(1, 0.01, 0, "")])
                except Exception as e:
                    conn.send([type(e).__name__, str(e)])
                    raise
            ctx = multiprocessing.get_context("fork")
            receiver, sender = ctx.Pipe(duplex=False)
            p = ctx.Process(target=measure, args=(sender,))
            p.start()
            p.join(30)
            alive = p.is_alive()
            if alive:
                p.kill()
                p.join(5)
            answer = receiver.recv() if not alive and receiver.poll(5) else None
            out(alive=alive, code=p.exitcode, answer=answer, parent=d.doSimpleAcquisition(1, 0.01, 0, ""),
                exit=pyzarvo.exit())
            """)
        self.assertFalse(r["alive"])
        # The target's exception ends the child with 1 (multiprocessing's own code).
        self.assertEqual(r["code"], 1)
        self.assertEqual(r["answer"][0], "RuntimeError")
        self.assertIn(FORKED_TEXT, r["answer"][1])
        self.assertEqual(r["parent"], 0)
        self.assertEqual(r["exit"], 0)


if __name__ == "__main__":
    unittest.main()
