# Steps the threshold of the first Medipix2/Timepix detector, measures a frame at
# each step and writes the counts per threshold (the scan's curve) to
# "thl_scan.txt".
import sys
import pyzarvo

if pyzarvo.start(sys.argv[1:]) != 0:  # the program's options: -i <other ini>
    sys.exit("Cannot start the core: " + pyzarvo.getLasError())
z = pyzarvo.zarvo
detectors = z.devicesByType(z.ZV_DEVTYPE_MPX2)
if not detectors:
    pyzarvo.exit()
    sys.exit("no Medipix2/Timepix detector")
dev = detectors[0]
curve = []
for thl in range(300, 401, 20):  # threshold DAC steps
    if dev.setThreshold(0, thl, 0) or dev.doSimpleAcquisition(1, 0.1, 0, ""):
        pyzarvo.exit()
        sys.exit("threshold %d: %s" % (thl, dev.lastErrorString()))
    frame = dev.lastAcqFrameRefInc()
    curve.append((thl, frame.sum()))
    print("threshold %d: %.0f counts" % curve[-1])
    frame.decRefCount()
pyzarvo.exit()
with open("thl_scan.txt", "w") as out:
    out.writelines("%d\t%.0f\n" % point for point in curve)
