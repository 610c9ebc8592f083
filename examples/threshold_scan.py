# Steps the threshold of the first Medipix2/Timepix, Medipix3 or Timepix3 detector,
# measures a frame at each step and writes the counts per threshold (the scan's curve)
# to "thl_scan.txt".
import sys
import pyzarvo

if pyzarvo.start(sys.argv[1:]) != 0:  # the program's options: -i <other ini>
    sys.exit("Cannot start the core: " + pyzarvo.getLasError())
z = pyzarvo.zarvo
detectors = [d for family in (pyzarvo.ZV_DEVTYPE_MPX2, pyzarvo.ZV_DEVTYPE_MPX3, pyzarvo.ZV_DEVTYPE_TPX3)
             for d in z.devicesByType(family)]
if not detectors:
    pyzarvo.exit()
    sys.exit("no Medipix2/Timepix, Medipix3 or Timepix3 detector")
dev = detectors[0]
tpx3 = dev.deviceType() == pyzarvo.ZV_DEVTYPE_TPX3
if tpx3:
    # A Timepix3 frame holds packed words (ToA, ToT and hit fields), not counts; in the
    # Event+iToT mode its sub-frame "Event" holds the hits each pixel counted.
    old_mode = dev.operationMode()
    if dev.setOperationMode(pyzarvo.ZV_TPX3_OPM_EVENT_ITOT):
        reason = dev.lastErrorString()  # read before the exit: the device goes with the core
        pyzarvo.exit()
        sys.exit("Event+iToT mode: " + reason)


def set_threshold(thl):
    # Chip 0, in DAC steps (ZV_THLFLG_ENERGY would take keV); a Medipix3 also takes which of
    # its thresholds, here the first.
    if dev.deviceType() == pyzarvo.ZV_DEVTYPE_MPX3:
        return dev.setThreshold(0, 0, thl, pyzarvo.ZV_THLFLG_NONE)
    return dev.setThreshold(0, thl, pyzarvo.ZV_THLFLG_NONE)


def counts(frame):
    # A Medipix2 or Medipix3 frame (and a Timepix in its counting mode) holds the counts.
    if not tpx3:
        return frame.sum()
    events = [sub.sum() for sub in frame.subFrames() if sub.frameName() == "Event"]
    return events[0] if events else None


curve, failed = [], None
for thl in range(300, 401, 20):  # threshold DAC steps
    if set_threshold(thl) or dev.doSimpleAcquisition(1, 0.1, 0, ""):
        failed = "threshold %d: %s" % (thl, dev.lastErrorString())
        break
    frame = dev.lastAcqFrameRefInc()
    hits = counts(frame)
    frame.decRefCount()
    if hits is None:
        failed = "threshold %d: the Timepix3 frame has no Event sub-frame" % thl
        break
    curve.append((thl, hits))
    print("threshold %d: %.0f counts" % curve[-1])
if tpx3:
    dev.setOperationMode(old_mode)
pyzarvo.exit()
if failed:
    sys.exit(failed)
with open("thl_scan.txt", "w") as out:
    out.writelines("%d\t%.0f\n" % point for point in curve)
