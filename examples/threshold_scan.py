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


def set_threshold(thl):
    # Chip 0, in DAC steps (ZV_THLFLG_ENERGY would take keV); a Medipix3 also takes which of
    # its thresholds, here the first.
    if dev.deviceType() == pyzarvo.ZV_DEVTYPE_MPX3:
        return dev.setThreshold(0, 0, thl, pyzarvo.ZV_THLFLG_NONE)
    return dev.setThreshold(0, thl, pyzarvo.ZV_THLFLG_NONE)


curve = []
for thl in range(300, 401, 20):  # threshold DAC steps
    if set_threshold(thl) or dev.doSimpleAcquisition(1, 0.1, 0, ""):
        pyzarvo.exit()
        sys.exit("threshold %d: %s" % (thl, dev.lastErrorString()))
    frame = dev.lastAcqFrameRefInc()
    curve.append((thl, frame.sum()))
    print("threshold %d: %.0f counts" % curve[-1])
    frame.decRefCount()
pyzarvo.exit()
with open("thl_scan.txt", "w") as out:
    out.writelines("%d\t%.0f\n" % point for point in curve)
