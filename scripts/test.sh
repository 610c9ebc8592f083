#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Under CI (CI=true) the suite runs a
# second time in a tree built with AddressSanitizer and UndefinedBehaviorSanitizer, and the
# threaded tests a third time in a tree built with ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc 2>/dev/null || echo 4)
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

# Some tests wait for simulated hardware with bounds in real time; on a machine loaded by
# everything else the suite runs at once, one of them can miss its bound. A test that fails is
# run again (up to three runs in all); ctest lists every test that needed another run.
retry="--repeat until-pass:3"

start=$(date +%s)
scripts/build.sh build
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 600 $retry

if [ "${CI:-}" = "true" ]; then
  # Each tree links the whole core into every test program, so a tree takes several GB.
  # Under CI a tree whose tests passed is removed before the next one is built.
  rm -rf build
  scripts/build.sh build-asan -DZV_SANITIZE=ON -DZV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 900 $retry
  rm -rf build-asan
  # The threaded tests (label "threaded": devices, acquisition engines, events, C API, data
  # manager, network readout) once more under ThreadSanitizer; any report fails the test.
  # Half as many at a time: the sanitizer slows them several times over, and some wait for
  # the hardware with bounds in real time.
  scripts/build.sh build-tsan -DZV_TSAN=ON -DZV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp" \
    ctest --test-dir build-tsan -L threaded -j $(( (jobs + 1) / 2 )) --output-on-failure --timeout 900 $retry
fi
echo "All tests passed in $(( $(date +%s) - start )) s."
