#!/usr/bin/env bash
# Installs what is missing, builds, and starts the graphical program on the built-in
# file-replay device.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh build
if [ -x build/bin/ZarvoPro ]; then
  exec build/bin/ZarvoPro "$@"
fi
echo "The build is complete, but the graphical program is not part of it yet: nothing to start."
exit 0
