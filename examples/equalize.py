# Equalizes the first Medipix2/Timepix detector in its Equalization window, run from
# a script in the graphical program, and saves the result as the configuration the
# device reads at its next start. The settings make the short run of the manual (no
# FBK optimization, no threshold adjustment, a coarse scan); leave them out for a
# full equalization.
import os, sys, time
import pyzarvogui

def wait(condition, seconds):
    end = time.time() + seconds
    while not condition() and time.time() < end:
        time.sleep(0.1)
    return condition()

failure = []  # why the work failed, for the exit status

def work():
    try:
        if not wait(lambda: pyzarvogui.isrunning() == 1, 60):
            raise RuntimeError("the program did not start")
        z = pyzarvogui.zarvo
        import pylevelset  # after the start: it needs the core
        detectors = z.devicesByType(z.ZV_DEVTYPE_MPX2)
        if not detectors:
            raise RuntimeError("no Medipix2/Timepix detector")
        dev = detectors[0]
        plugin = z.plugin("equalization")
        if not plugin:
            raise RuntimeError("no equalization plug-in: "
                               "add Plugins = libequalization.so to zarvo.ini")
        eq = plugin.privateInterface()
        eq.showWindow(dev, 1)
        short = [("FbkOptimization", "0"), ("ThlAdjust", "0"), ("AutoRange", "0"),
                 ("From", "100"), ("To", "400"), ("Step", "8"), ("Spacing", "2")]
        for name, value in short:
            eq.setParameter(dev, name, value)
        eq.start(dev)
        if not wait(lambda: eq.isRunning(dev) == 0, 600):
            raise RuntimeError("the equalization did not end")
        if eq.getResult(dev, "LastError"):
            raise RuntimeError("failed: " + eq.getResult(dev, "LastError"))
        print("equalized, masked pixels:", eq.getResult(dev, "Masked"))
        config = dev.defaultConfigFileName()
        if dev.saveConfigToFile(config) != 0:
            raise RuntimeError("Cannot save %s: %s" % (config, dev.lastErrorString()))
        print("saved", os.path.basename(config))
    except Exception as e:
        failure.append(str(e))
    finally:
        import pyforma
        pyforma.app.exit(0)

status = pyzarvogui.startgui(work, sys.argv[1:])  # the program's options: -i <file>
sys.exit(failure[0] if failure else status)
