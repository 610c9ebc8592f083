# Runs the first Timepix3 detector for one second in data-driven mode, saves its
# pixels to "run.t3pa", finds the clusters and writes their energy spectrum
# (clusters per 10 ToT counts of their summed ToT) to "spectrum.txt".
import sys
import pyzarvo

if pyzarvo.start(sys.argv[1:]) != 0:  # the program's options: -i <other ini>
    sys.exit("Cannot start the core: " + pyzarvo.getLasError())
import pyknack  # after the start: it needs the core
z = pyzarvo.zarvo
detectors = z.devicesByType(z.ZV_DEVTYPE_TPX3)
if not detectors:
    pyzarvo.exit()
    sys.exit("no Timepix3 detector")
dev = detectors[0]
acq = z.MpxAcqParams()
acq.type, acq.count, acq.time = z.ZV_ACQTYPE_DATADRIVEN, 1, 1.0
if dev.doAcquisition(acq, None, None) != 0:
    reason = dev.lastErrorString()  # read before the exit: the device goes with the core
    pyzarvo.exit()
    sys.exit("Timepix3 run: " + reason)
pixels = dev.lastAcqPixelsRefInc()
pixels.save("run.t3pa", 0, 0)
# Each cluster a list of its pixels: [[index, ToT, ToA], ...]
clusters = pyknack.pixelsToClusters(pixels)
pixels.decRefCount()
spectrum = {}
for cluster in clusters:
    energy = sum(tot for _, tot, _ in cluster)
    spectrum[int(energy // 10) * 10] = spectrum.get(int(energy // 10) * 10, 0) + 1
with open("spectrum.txt", "w") as out:
    for tot, count in sorted(spectrum.items()):
        out.write("%d\t%d\n" % (tot, count))
print("%d pixels, %d clusters, %d spectrum bins in spectrum.txt" % (
    sum(len(c) for c in clusters), len(clusters), len(spectrum)))
pyzarvo.exit()
