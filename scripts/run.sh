#!/usr/bin/env bash
# Installs what is missing, builds, and starts the graphical program on the built-in
# file-replay device.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh build
# The build folder is the installation: the program finds the core beside itself, and the
# core reads "zarvo.ini" there. A first run gets one that starts the file-replay device; no
# hardware library is listed; the device-control plug-in is the main window, beside the
# image-filter, equalization, Timepix3-data, log-manager, frame-viewer, clustering, DAC-scans,
# spectral-imaging, measurement, neutron-imaging, count-rate, education, device-monitor, X-ray
# box, 2 x 2 detector and firmware-flasher plug-ins (17 in all).
if [ ! -f build/bin/zarvo.ini ]; then
  cat > build/bin/zarvo.ini <<'INI'
[Settings]
FileDevice = true
[Hwlibs]
Hwlibs = hwlibs/none
[Plugins]
Plugins = libdevhelm.so
Plugins = libsieveworks.so
Plugins = libequalization.so
Plugins = libt3feed.so
Plugins = libchronicle.so
Plugins = libslideview.so
Plugins = libclustering.so
Plugins = libbiassweep.so
Plugins = libhuescan.so
Plugins = libassaykit.so
Plugins = libslowbeam.so
Plugins = librateboard.so
Plugins = libtutorlens.so
Plugins = libhealthwatch.so
Plugins = libbeamcab.so
Plugins = libquorlin.so
Plugins = libromwriter.so
INI
fi
exec build/bin/ZarvoPro "$@"
