"""Devices unplugged while Python threads are inside calls on them.

Each scenario runs in its own /usr/bin/python3 process on the fixture of test_pyzarvo: three
simulated Medipix2/Timepix devices and motors plugged in through the test extension module,
which also unplugs them. A call that meets the removal ends with its result (a failure code
of the closed device included) or with ValueError saying the device was removed; the process
never crashes, and the core's exit still ends it.
"""
import unittest

from test_pyzarvo import SIMHW
from test_pyzarvo_instruments import InstrumentCase

ENV = {"ZVSIMHW_DEVICES": "mpx2,mpx2,mpx2"}


class UnplugDuringCallsTests(InstrumentCase):
    def test_threads_calling_devices_that_are_unplugged_end_with_a_result_or_removed(self):
        r, _ = self.scenario(__import__("test_pyzarvo_instruments").START + """
import threading
MPX2 = 1
plug()
stop = threading.Event()
answers = {"measure": {}, "motor": {}}
lock = threading.Lock()
def note(kind, answer):
    with lock:
        answers[kind][answer] = answers[kind].get(answer, 0) + 1
def call(kind, fn, *args):
    try:
        rc = fn(*args)
        # A failure code is what a closed device answers to a call that met its removal.
        note(kind, "code" if isinstance(rc, int) and rc != 0 else "ok")
    except ValueError as e:
        note(kind, "removed" if "was removed" in str(e) else "ValueError: %s" % e)
def measurer():
    while not stop.is_set():
        for d in [d for d in z.devices() if d.deviceType() == MPX2]:
            call("measure", d.doSimpleAcquisition, 1, 0.002, 0, "")
            call("measure", d.fullName)
def mover():
    while not stop.is_set():
        for m in [m for m in z.devices() if m.deviceType() == MOTOR]:
            call("motor", m.moveAbsolute, 1.0, 0)
            call("motor", m.position)
threads = [threading.Thread(target=measurer), threading.Thread(target=mover)]
for t in threads:
    t.start()
unplugs = []
serial = 100
for round in range(3):
    time.sleep(0.15)
    unplugs.append(ext.unplug(SIMHW, 1001 + round))
    for step in range(5):
        time.sleep(0.03)
        unplugs.append(ext.unplug(SIMHW, 2 if serial == 100 else serial - 1))
        assert ext.add_device(SIMHW, MOTOR, "Axis", serial)
        serial += 1
time.sleep(0.1)
stop.set()
for t in threads:
    t.join(30)
out(alive=[t.is_alive() for t in threads], unplugs=unplugs, answers=answers,
    left=sorted(d.deviceType() for d in z.devices()), exit=pyzarvo.exit())
""", env_extra=ENV, timeout=120)
        self.assertEqual(r["alive"], [False, False])
        self.assertEqual(r["unplugs"], [0] * 18)
        for kind in ("measure", "motor"):
            self.assertGreater(r["answers"][kind].get("ok", 0), 0, kind)
            self.assertLessEqual(set(r["answers"][kind]), {"ok", "code", "removed"}, r["answers"][kind])
        self.assertNotIn(1, r["left"])
        self.assertIn(11, r["left"])
        self.assertEqual(r["exit"], 0)


if __name__ == "__main__":
    unittest.main()
