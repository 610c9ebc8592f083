#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Under CI (CI=true) the fuzz targets
# are built with clang and fuzzed briefly (scripts/fuzz.sh) as well, the suite runs a second time in a tree built with
# AddressSanitizer and UndefinedBehaviorSanitizer, and the threaded tests a third time in a
# tree built with ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
# step <name>: ends the step before and starts the next; the times are listed at the end, each
# with the disk left free when the step ended.
steps=()
step_start=$(date +%s)
step_name=""
step() {
  local now
  now=$(date +%s)
  [ -z "$step_name" ] || steps+=("$(printf '%-34s %5d s   %6s MiB of disk free at its end' "$step_name" \
    $(( now - step_start )) "$(df -Pm . 2>/dev/null | awk 'NR == 2 {print $4}')")")
  step_name=$1
  step_start=$now
}
# The times of the steps are listed at the end, also when a step fails.
list_steps() {
  step ""
  echo "Time of each step:"
  printf '  %s\n' "${steps[@]}"
  if [ ${#peaks[@]} -gt 0 ]; then
    echo "Peak memory of each tree's test run (all its test processes together, of ${mem_total_mib} MiB):"
    printf '  %s\n' "${peaks[@]}"
  fi
  if [ ${#disks[@]} -gt 0 ]; then
    echo "Disk taken by each tree once built, and what was left free then:"
    printf '  %s\n' "${disks[@]}"
  fi
}
peaks=()
disks=()
# disk_note <tree>: what a built tree takes of the disk, and what its file system has left.
disk_note() {
  local used free
  used=$(du -sm "$1" 2>/dev/null | cut -f1)
  free=$(df -Pm "$1" 2>/dev/null | awk 'NR == 2 {print $4}')
  disks+=("$(printf '%-34s %6s MiB, %6s MiB free' "$1" "${used:-?}" "${free:-?}")")
}
mem_total_mib=$(( $(awk '/^MemTotal:/ {print $2}' /proc/meminfo) / 1024 ))
trap list_steps EXIT
start=$(date +%s)
step "packages"
scripts/deps.sh
jobs=$(nproc 2>/dev/null || echo 4)
# A run on a machine whose compiler cache is still empty compiles without it: the trees of one
# run are built with different flags and share no object, so a cache filled here would only
# take several GB of the disk that the trees need.
if [ "${CI:-}" = "true" ] && [ -z "${CCACHE_DISABLE:-}" ] &&
   [ -z "$(find "${CCACHE_DIR:-$HOME/.cache/ccache}" -type f -name '*R' -print -quit 2>/dev/null)" ]; then
  echo "The compiler cache is empty: this run compiles without it."
  export CCACHE_DISABLE=1
fi
echo "Free disk at the start: $(df -Pm . | awk 'NR == 2 {print $4}') MiB"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

# run_suite <tree> <timeout> <jobs> [ctest options...]: every test once, except the tests
# labelled "realtime" (they wait with bounds in real time for simulated hardware, and on a
# machine loaded by everything the suite runs at once one of them can miss its bound): those
# run afterwards and a failed one is run again, up to three runs in all. Any other test passes
# or fails on its first run. The realtime tests that needed another run are listed.
run_suite() {
  local tree=$1 timeout=$2 jobs=$3
  shift 3
  # Tests that take much memory state it in the resource "memory" (slots of 100 MiB,
  # zv_test_memory): those running at once take no more than two fifths of the machine's
  # memory, or the largest single need where that is more; the many small tests beside them
  # take the rest of the half that a tree's run may use.
  local spec slots
  spec=$(mktemp)
  slots=$(ctest --test-dir "$tree" --show-only=json-v1 | python3 -c '
import json, sys
pool = int(sys.argv[1]) * 2 // 5 // 100
need = [int(r["slots"]) for t in json.load(sys.stdin).get("tests", [])
        for p in t.get("properties", []) if p.get("name") == "RESOURCE_GROUPS"
        for g in p.get("value", []) for r in g.get("requirements", [])
        if r.get(".type") == "memory"]
print(max([pool] + need))' "$mem_total_mib")
  printf '{"version": {"major": 1, "minor": 0}, "local": [{"memory": [{"id": "0", "slots": %d}]}]}\n' \
    "$slots" > "$spec"
  local peak_file sampler
  peak_file=$(mktemp)
  python3 scripts/mempeak.py $$ "$peak_file" 1 &
  sampler=$!
  local log status=0
  ctest --test-dir "$tree" -j "$jobs" --output-on-failure --timeout "$timeout" -LE realtime \
    --resource-spec-file "$spec" "$@" || status=$?
  log=$(mktemp)
  # The realtime tests run also after a failure above, so that one run shows every failure.
  ctest --test-dir "$tree" -j "$jobs" --output-on-failure --timeout "$timeout" -L realtime \
    --repeat until-pass:3 --resource-spec-file "$spec" "$@" 2>&1 | tee "$log" || status=$?
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  peaks+=("$(printf '%-34s %6s MiB' "$tree" "$(cat "$peak_file" 2>/dev/null || echo '?')")")
  echo "Peak memory of the tests of $tree: $(cat "$peak_file" 2>/dev/null || echo '?') MiB of $mem_total_mib MiB"
  rm -f "$spec" "$peak_file"
  local retried
  retried=$(sed -nE 's/^.*Test +#[0-9]+: ([^ ]+) .*\*\*\*(Failed|Timeout|Exception).*$/\1/p' "$log" | sort -u)
  rm -f "$log"
  if [ -n "$retried" ]; then
    echo "Realtime tests of $tree that needed another run:"
    printf '  %s\n' $retried
  else
    echo "No realtime test of $tree needed another run."
  fi
  return "$status"
}

step "normal tree: build"
scripts/build.sh build
disk_note build
step "normal tree: tests"
run_suite build 600 "$jobs"

if [ "${CI:-}" = "true" ]; then
  # Each tree links the whole core into every test program, so a tree takes several GB.
  # Under CI a tree whose tests passed is removed before the next one is built.
  rm -rf build
  # The fuzz targets as the README builds them (clang, libFuzzer), each run for a short
  # while from a copy of its seed corpus: any crash, hang, out-of-memory or target without
  # coverage fails the run.
  step "fuzz tree: build and short runs"
  scripts/fuzz.sh
  disk_note build-fuzz
  rm -rf build-fuzz
  step "ASan + UBSan tree: build"
  # Optimised a little (-O1): the instrumented code of every test program, which links the whole
  # core, is then some two fifths smaller on disk (15 GB instead of 25 GB in all) and its tests
  # run faster; assertions stay on and the reports still name file and line.
  scripts/build.sh build-asan -DZV_SANITIZE=ON -DZV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" "-DCMAKE_C_FLAGS_DEBUG=-g -O1"
  disk_note build-asan
  step "ASan + UBSan tree: tests"
  # intercept_tls_get_addr=0: this compiler's sanitizer guesses the bounds of a loaded module's
  # thread-local block from the 16 bytes in front of it when the block starts 16 bytes into a
  # page, which for a block from its own allocator is the allocator's header: the leak check at
  # the exit then reads from a wrong address and crashes ("Tracer caught signal 11"). Blocks of
  # the libraries loaded at the start are still scanned.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build-asan 900 "$jobs"
  rm -rf build-asan
  # The threaded tests (label "threaded": devices, hardware libraries, acquisition engines,
  # clustering engines and the cluster manager, events, C API, data manager, network readout)
  # once more under ThreadSanitizer; any report fails the test (tests/tsan.supp lists the
  # hand-overs inside uninstrumented system libraries; a support library, src/app/gui
  # qthandover.cpp and qtlocks.cpp, tells the sanitizer about Qt's queued hand-overs and
  # contended locks).
  # Half as many at a time: the sanitizer slows them several times over.
  # Threaded tests whose reports are still open stay out of this run (they run in the other
  # two trees). A test left out is named here, each with the reason above it, as ctest
  # options: tsan_open=(-E '^(<name>)$').
  tsan_open=()
  step "ThreadSanitizer tree: build"
  scripts/build.sh build-tsan -DZV_TSAN=ON -DZV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
  disk_note build-tsan
  step "ThreadSanitizer tree: tests"
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp" \
    run_suite build-tsan 900 $(( (jobs + 1) / 2 )) -L threaded "${tsan_open[@]}"
fi
echo "All tests passed in $(( $(date +%s) - start )) s."
