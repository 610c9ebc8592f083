"""Script objects that act during a call of the core binding: sequences whose items change or
empty them while they are read, objects handed to a callback and kept past it, and a script's
own SIGINT handler during an acquisition.

Each scenario runs in its own /usr/bin/python3 process on the fixture of test_pyzarvo (in the
ASan tree freed memory that is read shows there); a crash fails the scenario with its signal.
"""
import os
import signal
import subprocess
import tempfile
import textwrap
import time
import unittest

from test_pyzarvo import PRELUDE, PYTHON, TEST_MODULE_DIR, BIN_DIR, ScenarioCase, write_ini
from test_pyzarvo_pixdev import PixDevCase, START

# Items that empty the list they are in when they are converted (after which the collector
# runs and new objects take the freed memory), and one that changes the frame being written.
CHANGERS = """
import gc
class Emptying:
    def __init__(self, target, value):
        self.target, self.value = target, value
    def _empty(self):
        del self.target[:]
        gc.collect()
        self.filler = [object() for _ in range(64)]
    def __index__(self):
        self._empty()
        return int(self.value)
    def __float__(self):
        self._empty()
        return float(self.value)
class EmptyingInt(int):
    # An int whose float conversion (used for lists of doubles) empties its list.
    def __float__(self):
        del self.target[:]
        gc.collect()
        return float(int(self))
def emptying_list(values, at):
    items = [v for v in values]
    items[at] = Emptying(items, values[at])
    return items
def emptying_ints(values, at):
    items = [v for v in values]
    item = EmptyingInt(values[at])
    item.target = items
    items[at] = item
    return items
def outcome(call, *args):
    try:
        return ["ok", call(*args)]
    except Exception as e:
        return [type(e).__name__, str(e)]
"""


class SequenceTests(PixDevCase):
    def test_items_that_empty_their_list_during_each_call(self):
        # (name, script making `result`, expected) : every call reads the items as they were
        # when it began, so it answers as for a plain list (or raises), never reads freed memory.
        cases = [
            ("setData u32 __index__", """
                f = m.createFrame(2, 2, 5)
                result = [outcome(f.setData, emptying_list([1, 2, 3, 4], 1)), f.data()]
                """, [["ok", None], [1, 2, 3, 4]]),
            ("setData i16 __index__ first", """
                f = m.createFrame(2, 2, 2)
                result = [outcome(f.setData, emptying_list([5, 6, 7, 8], 0)), f.data()]
                """, [["ok", None], [5, 6, 7, 8]]),
            ("setData u64 __index__ last", """
                f = m.createFrame(1, 3, 7)
                result = [outcome(f.setData, emptying_list([9, 10, 11], 2)), f.data()]
                """, [["ok", None], [9, 10, 11]]),
            ("setData double __float__", """
                f = m.createFrame(2, 2, 9)
                result = [outcome(f.setData, emptying_list([1.5, 2.5, 3.5, 4.5], 1)), f.data()]
                """, [["ok", None], [1.5, 2.5, 3.5, 4.5]]),
            ("setData item resizes the frame", """
                f = m.createFrame(2, 2, 5)
                class Resizing:
                    def __index__(self):
                        f.init(8, 8, 5)
                        gc.collect()
                        return 7
                result = [outcome(f.setData, [1, Resizing(), 3, 4])[0], f.size(), f.max()]
                """, ["ValueError", 64, 0.0]),
            ("addMetaData int list", """
                f = m.createFrame(2, 1, 5)
                rc = outcome(f.addMetaData, "ids", "", 5, emptying_list([1, 2, 3], 1))
                result = [rc, f.metaData("ids").data()]
                """, [["ok", 0], [1, 2, 3]]),
            ("addMetaData float list", """
                f = m.createFrame(2, 1, 5)
                rc = outcome(f.addMetaData, "gains", "", 9, emptying_list([0.5, 1.5, 2.5], 1))
                result = [rc, f.metaData("gains").data()]
                """, [["ok", 0], [0.5, 1.5, 2.5]]),
            ("histogram counts list", """
                f = m.createFrame(2, 2, 9)
                f.setData([1, 2, 3, 4])
                counts = emptying_ints([0, 0, 0, 0], 0)
                result = [outcome(f.histogram, 0.0, 5.0, 4, counts), counts]
                """, [["ok", None], []]),
        ]
        for name, body, expected in cases:
            with self.subTest(call=name):
                # Python's objects and list arrays from malloc: the sanitizer sees them freed.
                r, _ = self.scenario(START + "m = z.dataMgr()\n" + CHANGERS + textwrap.dedent(body) +
                                     "out(result=result, exit=pyzarvo.exit())\n",
                                     env_extra={"ZVSIMHW_DEVICES": "mpx2", "PYTHONMALLOC": "malloc"})
                self.assertEqual(r["result"], expected)
                self.assertEqual(r["exit"], 0)


class CallbackArgumentTests(PixDevCase):
    def test_data_kept_from_a_before_save_callback_goes_stale(self):
        r, _ = self.api("""
            d = first(MPX2)
            m = z.dataMgr()
            kept, seen = [], []
            def before(data):
                kept.append(data)
                meta = data.metaData("missing")
                kept.append(data.asIData())
                seen.append([data.width(), data.sum() >= 0, meta])
            path = os.path.abspath("acq.txt")
            reg = d.registerBeforeSaveDataEvent(before, before)
            acq = d.doSimpleAcquisition(2, 0.01, m.fileTypeIDFromFileName(path), path)
            d.unregisterBeforeSaveDataEvent(before, before)
            after = []
            for obj in kept:
                for name in ("width", "sum", "refCount", "dataFormat"):
                    call = getattr(obj, name, None)
                    if call is None:
                        continue
                    try:
                        call()
                        after.append("answered")
                    except ValueError as e:
                        after.append(str(e))
            # The device's own data are still there, through a wrapper made now.
            last = d.lastAcqFrameRefInc()
            fresh = [last.width(), last.sum() >= 0]
            last.decRefCount()
            out(reg=reg, acq=acq, seen=len(seen), widths=[s[0] for s in seen], after=after, fresh=fresh,
                exit=pyzarvo.exit())
            """)
        self.assertEqual((r["reg"], r["acq"], r["seen"]), (0, 0, 2))
        self.assertEqual(r["widths"], [256, 256])
        self.assertGreaterEqual(len(r["after"]), 8)
        for text in r["after"]:
            self.assertIn("was handed to a callback for the length of that call only", text)
        self.assertEqual(r["fresh"], [256, True])

    # Every accessor that makes a wrapper of (a part of) a data object, by the data type it is
    # a method of: (name, types, how it is reached from the handed data). Each is kept past the
    # callback and used after the next run has freed what the callback was handed.
    ACCESSORS = """
FRAME, MULTI, TPX, TPX3, CLUSTERS = "IMpxFrame", "IMultiMpxFrame", "ITpxPixels", "ITpx3Pixels", "ITpx3Clusters"
EVERY = (FRAME, MULTI, TPX, TPX3, CLUSTERS)
VIEWED = (FRAME, MULTI, TPX)  # the types with asIData
def first_meta(d):
    names = d.metaDataNames()
    return d.metaData(names[0]) if names else d.metaData("missing")
def sub_frame(d):
    d.addSubFrame("kept sub")
    return d.subFrames()[0]
ACCESSORS = [
    ("itself", EVERY, lambda d: d),
    ("asIMpxFrame", EVERY, lambda d: d.asIMpxFrame(0)),
    ("asIData", VIEWED, lambda d: d.asIData()),
    ("asIData.asIMpxFrame", VIEWED, lambda d: d.asIData().asIMpxFrame(0)),
    ("asIMpxFrame.asIData", EVERY, lambda d: d.asIMpxFrame(0).asIData()),
    ("metaData", EVERY, first_meta),
    ("asIData.metaData", VIEWED, lambda d: first_meta(d.asIData())),
    ("asIMpxFrame.metaData", EVERY, lambda d: first_meta(d.asIMpxFrame(0))),
    ("addSubFrame", (FRAME,), lambda d: d.addSubFrame("kept added")),
    ("subFrames", (FRAME,), sub_frame),
    ("subFrames.asIMpxFrame", (FRAME,), lambda d: sub_frame(d).asIMpxFrame(0)),
    ("subFrames.metaData", (FRAME,), lambda d: first_meta(sub_frame(d))),
    ("asIMpxFrame.subFrames", EVERY, lambda d: sub_frame(d.asIMpxFrame(0))),
    ("frame", (TPX,), lambda d: d.frame(0)),
    ("previewMpxFrame", (TPX3, CLUSTERS), lambda d: d.previewMpxFrame()),
    ("previewMpxFrame.asIData", (TPX3, CLUSTERS), lambda d: d.previewMpxFrame().asIData()),
]
# A call on the kept wrapper after the callback: its answer, or the ValueError's text.
def use(obj):
    for name in ("frameCount", "name", "width"):
        call = getattr(obj, name, None)
        if call is not None:
            try:
                call()
                return "answered"
            except ValueError as e:
                return str(e)
    return "no method"
"""

    def test_every_accessor_of_handed_data_goes_stale_with_the_call(self):
        # The data each family hands its before-save callback (frames, and the Timepix3's pixels
        # of a data-driven run), with every accessor of that data type: all kept wrappers raise
        # ValueError once the call has returned, also after the next run freed the data. A copy
        # made during the call is the script's own and stays usable.
        runs = {
            "mpx2": "d.doSimpleAcquisition(1, 0.01, m.fileTypeIDFromFileName(path), path)",
            "mpx3": "d.doSimpleAcquisition(1, 0.01, m.fileTypeIDFromFileName(path), path)",
            "tpx3": "d.doSimpleAcquisition(1, 0.01, m.fileTypeIDFromFileName(path), path)",
            "tpx3 data-driven": "dd()",
        }
        for family, run in runs.items():
            with self.subTest(family=family):
                r, _ = self.api(self.ACCESSORS + textwrap.dedent("""
                    d = z.devicesByType(z.ZV_DEVTYPE_%s)[0]
                    m = z.dataMgr()
                    path = os.path.abspath("acq.%s")
                    def dd():
                        acq = z.MpxAcqParams()
                        acq.type, acq.count, acq.time, acq.fileName = z.ZV_ACQTYPE_DATADRIVEN, 1, 0.05, path
                        acq.outputType = m.fileTypeIDFromFileName(path)
                        return d.doAcquisition(acq, None, None)
                    kept, during, copies = [], {}, []
                    def before(data):
                        kind = type(data).__name__
                        for name, types, reach in ACCESSORS:
                            if kind in types and name not in during:
                                try:
                                    obj = reach(data)
                                except Exception as e:
                                    during[name] = [kind, "raised " + type(e).__name__ + ": " + str(e)]
                                    continue
                                # (None where the data has no such part, a frame without metadata)
                                during[name] = [kind, "none" if obj is None else use(obj)]
                                kept.append((kind, name, obj))
                        if hasattr(data, "duplicateFrame") and not copies:
                            copies.append(data.duplicateFrame())
                    reg = d.registerBeforeSaveDataEvent(before, before)
                    runs = [%s for i in range(3)]
                    d.unregisterBeforeSaveDataEvent(before, before)
                    after = {name: [kind, use(obj)] for kind, name, obj in kept if obj is not None}
                    # The same frames handed to an extension module through the host table.
                    import pyintftest
                    def through_table(frame):
                        try:
                            return ["answered", pyintftest.frame_sum(frame)]
                        except ValueError as e:
                            return [str(e)]
                    tabled = {name: through_table(obj) for kind, name, obj in kept if type(obj).__name__ == "IMpxFrame"}
                    nones = [name for kind, name, obj in kept if obj is None]
                    copy = [copies[0].width(), copies[0].destroy()] if copies else None
                    out(reg=reg, runs=runs, during=during, after=after, nones=nones, copy=copy, tabled=tabled,
                        exit=pyzarvo.exit())
                    """) % ("TPX3" if family.startswith("tpx3") else family.upper(),
                             "t3pa" if family == "tpx3 data-driven" else "txt", run),
                    devices=family.split()[0])
                self.assertEqual(r["reg"], 0)
                self.assertEqual(r["runs"], [0, 0, 0], r)
                self.assertTrue(r["during"], r)
                for name, (kind, answer) in r["during"].items():
                    self.assertIn(answer, ("answered", "none"), (kind, name))
                for name in ("itself", "asIMpxFrame", "metaData"):
                    self.assertEqual(r["during"][name][1], "answered", (family, name, r["during"]))
                self.assertTrue(r["after"], r)
                for name, (kind, answer) in r["after"].items():
                    self.assertIn("was handed to a callback for the length of that call only", answer, (kind, name))
                self.assertTrue(r["tabled"], r)
                for name, answer in r["tabled"].items():
                    self.assertIn("was handed to a callback for the length of that call only", answer[0], name)
                self.assertEqual(r["exit"], 0)
                if family != "tpx3 data-driven":
                    self.assertEqual(sorted({kind for kind, _ in r["during"].values()}), ["IMpxFrame"], r)
                    self.assertEqual(r["copy"][1], 0)
                    self.assertGreater(r["copy"][0], 0)
                else:
                    self.assertEqual(sorted({kind for kind, _ in r["during"].values()}), ["ITpx3Pixels"], r)

    def test_parameter_kept_from_a_notification_goes_stale(self):
        # The parameter handed to its read/set notification is the core's for that call only;
        # the script's own wrapper of it, made by its creator, answers as before.
        r, _ = self.api("""
            m = z.createParamMgr()
            kept, during = [], []
            def note(param, read):
                kept.append(param)
                during.append(param.name())
            a = m.createI32("a", "", 1, note, note, 0)
            calls = [a.setI32(4), a.getI32()]
            stale = []
            for param in kept:
                try:
                    param.name()
                    stale.append("answered")
                except ValueError as e:
                    stale.append(str(e))
            out(calls=calls, during=during, stale=stale, own=a.name(), destroy=m.destroy(), exit=pyzarvo.exit())
            """)
        self.assertEqual(r["calls"], [0, 4])
        self.assertEqual(r["during"], ["a", "a"])
        self.assertEqual(len(r["stale"]), 2)
        for text in r["stale"]:
            self.assertIn("IParam object was handed to a callback for the length of that call only", text)
        self.assertEqual((r["own"], r["destroy"], r["exit"]), ("a", 0, 0))

class SignalHandlerTests(PixDevCase):
    def test_the_scripts_own_sigint_handler_decides_during_an_acquisition(self):
        # (handler set up, frames asked, expected): a Ctrl-C comes 0.3 s into an acquisition of
        # frames of 0.1 s each.
        cases = [
            ("returns", "signal.signal(signal.SIGINT, lambda n, f: calls.append(n))", 8,
             {"raised": None, "frames": 8, "rc": 0, "calls": 1}),
            ("raises", "signal.signal(signal.SIGINT, stop_here)", 100,
             {"raised": "RuntimeError: stop here", "calls": 1}),
            ("default", "", 100, {"raised": "KeyboardInterrupt", "calls": 0}),
            ("ignored", "signal.signal(signal.SIGINT, signal.SIG_IGN)", 8,
             {"raised": None, "frames": 8, "rc": 0, "calls": 0}),
        ]
        for name, setup, frames, expected in cases:
            with self.subTest(handler=name):
                r, _ = self.api("""
                    import signal
                    calls = []
                    def stop_here(number, frame):
                        calls.append(number)
                        raise RuntimeError("stop here")
                    %s
                    d = first(MPX2)
                    threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
                    began = time.time()
                    rc, raised = None, None
                    try:
                        rc = d.doSimpleAcquisition(%d, 0.1, 0, "")
                    except BaseException as e:
                        raised = type(e).__name__ + (": " + str(e) if str(e) else "")
                    took = time.time() - began
                    out(raised=raised, rc=rc, frames=d.acqFrameCount(), calls=len(calls), took=took,
                        running=d.isAcquisitionRunning(), again=d.doSimpleAcquisition(1, 0.001, 0, ""),
                        exit=pyzarvo.exit())
                    """ % (setup, frames))
                for key, value in expected.items():
                    self.assertEqual(r[key], value, key)
                if frames == 100:
                    # Aborted well before the 10 s the frames take.
                    self.assertLess(r["took"], 5.0)
                    self.assertLess(r["frames"], 100)
                self.assertEqual((r["running"], r["again"], r["exit"]), (0, 0, 0))


if __name__ == "__main__":
    unittest.main()
