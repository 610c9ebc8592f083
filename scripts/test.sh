#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Under CI (CI=true) the suite runs a
# second time in a tree built with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc 2>/dev/null || echo 4)
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

start=$(date +%s)
scripts/build.sh build
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 600

if [ "${CI:-}" = "true" ]; then
  scripts/build.sh build-asan -DZV_SANITIZE=ON -DZV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 900
fi
echo "All tests passed in $(( $(date +%s) - start )) s."
