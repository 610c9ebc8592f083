# Writes N frames of the built-in file-replay device (the bundled samples) into one new HDF5 file.
# Saving to an existing .h5 file appends to it, so the frames go to a new file beside the target,
# which then replaces it: an existing file of that name is replaced, and a second run gives N again.
import argparse, os, sys
import pyzarvo

parser = argparse.ArgumentParser(description="N replayed frames into one HDF5 file")
parser.add_argument("file", help="the .h5 file to write (an existing one is replaced)")
parser.add_argument("frames", nargs="?", type=int, default=10, help="number of frames (10)")
parser.add_argument("-i", dest="ini", help="another zarvo.ini")
args = parser.parse_args()
if not args.file.endswith(".h5") or args.frames < 1:
    parser.error("give a file name ending in .h5 and at least one frame")
if pyzarvo.start(["-i", args.ini] if args.ini else []) != 0:
    sys.exit("Cannot start the core: " + pyzarvo.getLasError())
z = pyzarvo.zarvo
part = os.path.join(os.path.dirname(os.path.abspath(args.file)), ".%d.%s" % (os.getpid(), os.path.basename(args.file)))


def fail(text):
    if os.path.exists(part):
        os.remove(part)
    pyzarvo.exit()
    sys.exit(text)


replays = z.devicesByType(z.ZV_DEVTYPE_DATADEV)
if not replays:
    fail("No file-replay device: set FileDevice = true in section Settings of zarvo.ini")
if z.dataMgr().fileTypeFromFileName(part) is None:
    fail("No HDF5 file type: add Plugins = libassaykit.so to section Plugins of zarvo.ini")
replay = replays[0]
if replay.setData(os.path.join(os.path.dirname(pyzarvo.__file__), "samples")) != 0:
    fail("No sample frames: " + replay.lastError())
# The device has no acquisition of its own (doContinuousAcquisition answers -1026): each
# prepareNextData steps to the next frame; past the last one (-1032) it starts again.
for i in range(args.frames):
    rc = replay.prepareNextData()
    if rc == -1032:
        rc = replay.prepareNextData()
    if rc != 0:
        fail("No frame %d: error %d" % (i, rc))
    frame = replay.lastAcqFrameRefInc()
    size = (frame.width(), frame.height())
    rc = z.dataMgr().saveData(frame.asIData(), part, 0)
    frame.decRefCount()
    if rc != 0:
        fail("Cannot save frame %d to %s: error %d" % (i, args.file, rc))
try:
    os.replace(part, args.file)
except OSError as e:
    fail("Cannot write %s: %s" % (args.file, e.strerror))
print("wrote %d frames of %d x %d to %s" % (args.frames, size[0], size[1], args.file))
pyzarvo.exit()
