import sys, pyforma, pyprintout, pyzarvogui
def work():
    z = pyzarvogui.zarvo  # the core object while the GUI runs
    pyprintout.createPdfFromHtml("devices.pdf", "<h1>Devices</h1><p>%d</p>" % z.deviceCount())
    pyforma.App().exit(0)  # ends the loop; closing the device window does as well
sys.exit(pyzarvogui.startgui(work, ["-i", "build/bin/zarvo.ini"]))
