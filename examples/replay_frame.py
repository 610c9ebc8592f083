# Replays a bundled sample frame on the built-in file-replay device and saves a copy of it.
import os, sys
import pyzarvo

if pyzarvo.start(sys.argv[1:]) != 0:  # the program's options: -i <file> for another ini
    sys.exit("Cannot start the core: " + pyzarvo.getLasError())
z = pyzarvo.zarvo
replay = z.devicesByType(z.ZV_DEVTYPE_DATADEV)[0]
replay.setData(os.path.join(os.path.dirname(pyzarvo.__file__), "samples", "xray_shadow.txt"))
replay.prepareNextData()
frame = replay.lastAcqFrameRefInc()
print("frame %d x %d, sum %.0f" % (frame.width(), frame.height(), frame.sum()))
print("saved xray_copy.txt:", z.dataMgr().saveData(frame.asIData(), "xray_copy.txt", 0))
frame.decRefCount()
pyzarvo.exit()
