#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, but only when one is missing:
# a machine that already has them all spends no time or network here.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsimpleini-dev libtinyxml2-dev libfmt-dev liblodepng-dev nlohmann-json3-dev
  zlib1g-dev libhdf5-dev hdf5-tools libusb-1.0-0-dev libftdi1-dev python3-dev
  qt6-base-dev qt6-tools-dev qt6-multimedia-dev xvfb xauth poppler-utils
  dosfstools fusefat tmux
  python3-matplotlib python3-rich python3-tqdm
)

# The locales that the tests of typed and written numbers run under: a German one (decimal
# comma) and an English one. Generated only when missing.
ensure_locales() {
  local want=(de_DE.UTF-8 en_US.UTF-8) have todo=() l sudo=""
  have="$(locale -a 2>/dev/null | tr 'A-Z' 'a-z' | sed 's/utf-8/utf8/')"
  for l in "${want[@]}"; do
    if ! grep -qx "$(echo "$l" | tr 'A-Z' 'a-z' | sed 's/utf-8/utf8/')" <<<"$have"; then todo+=("$l"); fi
  done
  [ ${#todo[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  if ! command -v locale-gen >/dev/null 2>&1; then
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends locales
  fi
  for l in "${todo[@]}"; do
    if ! grep -qx "$l UTF-8" /etc/locale.gen 2>/dev/null; then
      echo "$l UTF-8" | $sudo tee -a /etc/locale.gen >/dev/null
    fi
  done
  echo "Generating locales: ${todo[*]}"
  $sudo locale-gen >/dev/null
}
ensure_locales

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
