"""Callbacks of the core binding that unregister themselves, raise, or both, for every kind the
core calls: device events on the device's thread and on the caller's, before-save
notifications, the core's own events (a device plugged in), menu items and parameter
notifications.

Each kind runs in its own /usr/bin/python3 process on the fixture of test_pyzarvo, with
Python's objects from malloc, so that the AddressSanitizer tree sees an object read after it
was freed. The listeners are bound methods, registered as the only reference to the method
object: once a listener unregisters itself only the binding holds it, and a weak reference
tells whether it still lives when its error is reported.
"""
import textwrap
import unittest

from test_pyzarvo_instruments import START, InstrumentCase

MODES = ("drop", "raise", "both")

LISTENERS = """
import gc, weakref
MPX2 = 1
reports = []
def hook(info):
    # The report names the listener: it must still live here, whatever it did to its record.
    alive = [w() for w in refs.values() if w() is not None and w() is info.object]
    tag = alive[0].__self__.tag if alive else None
    reports.append([type(info.exc_value).__name__, str(info.exc_value), tag])
sys.unraisablehook = hook
refs = {}
class Listener:
    def __init__(self, tag, mode, unregister):
        self.tag, self.mode, self.unregister, self.calls = tag, mode, unregister, 0
    def on(self, *args):
        self.calls += 1
        if self.mode in ("drop", "both"):
            self.unregister(self.on)
            # Whatever the freed record held is taken by new objects.
            gc.collect()
            self.filler = [object() for _ in range(64)]
        if self.mode in ("raise", "both"):
            raise RuntimeError("failed on purpose: " + self.tag)
def listen(tag, mode, register, unregister):
    listener = Listener(tag, mode, unregister)
    method = listener.on
    refs[tag] = weakref.ref(method)
    register(method)
    return listener
def run_modes(kind, register, unregister, fire, times=2):
    # Each mode: a listener registered as the only holder of its method, fired `times` times;
    # one that did not drop itself is unregistered by the script afterwards.
    for mode in %r:
        tag = kind + " " + mode
        listener = listen(tag, mode, register, unregister)
        fired = [fire() for _ in range(times)]
        left = 0 if mode != "raise" else unregister(refs[tag]())
        out(**{tag: [listener.calls, fired, left, refs[tag]() is None,
                     [r for r in reports if r[2] == tag or tag in r[1]]]})
""" % (MODES,)


class SelfRemovalTests(InstrumentCase):
    # (kind, script defining register, unregister, fire): fire starts what calls the listener
    # once and answers 0 when that happened.
    KINDS = [
        ("AcqFinished", """
            d = first(MPX2)
            register = lambda m: d.registerEvent("AcqFinished", m, m)
            unregister = lambda m: d.unregisterEvent("AcqFinished", m, m)
            fire = lambda: d.doSimpleAcquisition(1, 0.01, 0, "")
            """),
        ("AcqMeasStarted", """
            d = first(MPX2)
            register = lambda m: d.registerEvent("AcqMeasStarted", m, m)
            unregister = lambda m: d.unregisterEvent("AcqMeasStarted", m, m)
            fire = lambda: d.doSimpleAcquisition(1, 0.01, 0, "")
            """),
        ("before-save", """
            d = first(MPX2)
            register = lambda m: d.registerBeforeSaveDataEvent(m, m)
            unregister = lambda m: d.unregisterBeforeSaveDataEvent(m, m)
            path = os.path.abspath("frame.txt")
            fire = lambda: d.doSimpleAcquisition(1, 0.01, z.dataMgr().fileTypeIDFromFileName(path), path)
            """),
        ("NewDevice", """
            register = lambda m: z.registerEvent("NewDevice", m, m)
            unregister = lambda m: z.unregisterEvent("NewDevice", m, m)
            serials = iter(range(10, 100))
            def fire():
                # The event comes on another thread; listeners run in the order they were
                # registered, so once a witness registered after the listener has seen it,
                # the listener's call is over.
                seen = []
                witness = seen.append
                z.registerEvent("NewDevice", witness, witness)
                ok = ext.add_device(SIMHW, MOTOR, "Axis", next(serials))
                done = wait_for(lambda: seen, 30)
                z.unregisterEvent("NewDevice", witness, witness)
                return 0 if ok and done else 1
            """),
    ]

    def check_modes(self, kind, r):
        for mode in MODES:
            tag = kind + " " + mode
            with self.subTest(tag):
                calls, fired, left, gone, reports = r[tag]
                self.assertEqual(fired, [0, 0])
                # A listener that dropped itself ran once and is not called again; the one that
                # only raised ran each time and was unregistered after.
                self.assertEqual(calls, 1 if mode != "raise" else 2)
                self.assertEqual(left, 0)
                # Only the binding held the method: it goes once it is unregistered.
                self.assertTrue(gone)
                expected = [["RuntimeError", "failed on purpose: " + tag, tag]] * (0 if mode == "drop" else calls)
                self.assertEqual(reports, expected)

    def test_listeners_that_unregister_themselves_raise_or_both(self):
        for kind, body in self.KINDS:
            with self.subTest(kind):
                r, _ = self.scenario(START + LISTENERS + textwrap.dedent(body) + textwrap.dedent("""
                    run_modes(%r, register, unregister, fire)
                    # The core and the script carry on: the next acquisition and the exit.
                    out(after=first(MPX2).doSimpleAcquisition(1, 0.01, 0, ""), exit=pyzarvo.exit())
                    """ % kind), env_extra={"ZVSIMHW_DEVICES": "mpx2", "PYTHONMALLOC": "malloc"})
                self.check_modes(kind, r)
                self.assertEqual((r["after"], r["exit"]), (0, 0))

    def test_parameter_notifications_that_raise(self):
        # A parameter keeps its callable for the rest of the process (it cannot be unregistered):
        # one that raises is reported as the same callable, the call it was notified of is
        # refused, and the next call starts clean.
        r, _ = self.scenario(START + LISTENERS + """
m = z.createParamMgr()
listener = Listener("param raise", "raise", None)
method = listener.on
refs[listener.tag] = weakref.ref(method)
a = m.createI32("a", "", 1, method, method, 0)
del method
out(sets=[a.setI32(4), a.setI32(5)], value=a.getI32(), calls=listener.calls, reports=reports,
    next=z.zarvoAPIVersion(), destroy=m.destroy(), exit=pyzarvo.exit())
""", env_extra={"ZVSIMHW_DEVICES": "mpx2", "PYTHONMALLOC": "malloc"})
        # Two sets and a read, each notified once.
        self.assertEqual(r["calls"], 3)
        self.assertEqual(r["reports"], [["RuntimeError", "failed on purpose: param raise", "param raise"]] * 3)
        # The core refuses what a failed notification answered (-2), the read too.
        self.assertEqual((r["sets"], r["value"]), ([-2, -2], -2))
        self.assertEqual((r["next"], r["destroy"], r["exit"]), (1840, 0, 0))

    def test_menu_item_that_removes_itself_and_raises(self):
        # A menu item keeps its callable for the rest of the process; one that removes its item
        # and raises is reported as itself, and the script goes on.
        r, _ = self.scenario(START + LISTENERS + """
ids = [0]
listener = Listener("menu both", "both", lambda m: z.removeMenuItem(ids[0]))
method = listener.on
refs[listener.tag] = weakref.ref(method)
added = z.addMenuItem("pytest", "Once", "Tools", 0, 0, None, method, ids)
del method
import pyzarvotest
pyzarvotest.menu_item(CORE, ["Tools", "Once"]).callFunc()
out(added=added, calls=listener.calls, reports=reports, gone=refs[listener.tag]() is None,
    removed=pyzarvotest.menu_item(CORE, ["Tools", "Once"]) is None,
    next=z.zarvoAPIVersion(), exit=pyzarvo.exit())
""", env_extra={"ZVSIMHW_DEVICES": "mpx2", "PYTHONMALLOC": "malloc"})
        self.assertEqual((r["added"], r["calls"]), (0, 1))
        self.assertEqual(r["reports"], [["RuntimeError", "failed on purpose: menu both", "menu both"]])
        self.assertFalse(r["gone"])
        self.assertTrue(r["removed"])
        self.assertEqual((r["next"], r["exit"]), (1840, 0))


class SeveralEventsTests(InstrumentCase):
    # One callable registered for several events of one device (and for the before-save
    # notification), then unregistered from each in every order: each unregistration takes the
    # registration of its own event, a second one of the same event is refused, and after each
    # step an acquisition that saves calls the callable exactly once per registration left.
    def test_one_callable_unregistered_from_each_event_in_any_order(self):
        r, _ = self.scenario(START + """
import itertools
d = first(1)
path = os.path.abspath("frame.txt")
save_type = z.dataMgr().fileTypeIDFromFileName(path)
calls = []
def listener(*args):
    calls.append(1)
KINDS = {
    "AcqFinished": (lambda: d.registerEvent("AcqFinished", listener, listener),
                    lambda: d.unregisterEvent("AcqFinished", listener, listener)),
    "AcqMeasStarted": (lambda: d.registerEvent("AcqMeasStarted", listener, listener),
                       lambda: d.unregisterEvent("AcqMeasStarted", listener, listener)),
    "before-save": (lambda: d.registerBeforeSaveDataEvent(listener, listener),
                    lambda: d.unregisterBeforeSaveDataEvent(listener, listener)),
}
def fired():
    del calls[:]
    rc = d.doSimpleAcquisition(1, 0.01, save_type, path)
    return [rc, len(calls)]
orders = {}
for order in itertools.permutations(KINDS):
    steps = [[KINDS[k][0]() >= 0 for k in order], fired()]
    for kind in order:
        steps.append([kind, KINDS[kind][1](), KINDS[kind][1]() != 0, fired()])
    orders[" ".join(order)] = steps
core = {}
for order in (("NewDevice", "MenuChanged"), ("MenuChanged", "NewDevice")):
    registered = [z.registerEvent(name, listener, listener) >= 0 for name in order]
    core[" ".join(order)] = [registered] + [[z.unregisterEvent(name, listener, listener),
                                             z.unregisterEvent(name, listener, listener) != 0]
                                            for name in order]
out(orders=orders, core=core, none=d.unregisterEvent("AcqFinished", listener, listener) != 0,
    exit=pyzarvo.exit())
""", env_extra={"ZVSIMHW_DEVICES": "mpx2"})
        self.assertEqual(len(r["orders"]), 6)
        for order, steps in r["orders"].items():
            with self.subTest(order):
                # A registration answers its listener's number (0 or more).
                self.assertEqual(steps[0], [True, True, True])
                self.assertEqual(steps[1], [0, 3])
                for left, (kind, first_rc, second_refused, after) in zip((2, 1, 0), steps[2:]):
                    self.assertEqual([first_rc, second_refused, after], [0, True, [0, left]], kind)
        for order, steps in r["core"].items():
            with self.subTest(order):
                self.assertEqual(steps, [[True, True], [0, True], [0, True]])
        self.assertTrue(r["none"])
        self.assertEqual(r["exit"], 0)


if __name__ == "__main__":
    unittest.main()
