#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer)
# into build-fuzz/ and runs each target for a while, several at once, each from a copy of its
# seed corpus under fuzz/corpus/. Fails when a target crashes, hangs, runs out of memory or
# finds no coverage; the input that broke it is kept under build-fuzz/fuzz-findings/<target>/.
#
#   scripts/fuzz.sh [seconds per target, default 20] [target names...]
#
# CI runs it with the default; fuzz longer the same way, e.g. `scripts/fuzz.sh 600` or
# `scripts/fuzz.sh 3600 framefile_load`. Environment: ZV_FUZZ_JOBS (targets at once),
# ZV_FUZZ_RSS_MB (memory limit of one target, default 2048), ZV_FUZZ_TIMEOUT (seconds one
# input may take, default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
case "$seconds" in
  '' | *[!0-9]*) echo "usage: scripts/fuzz.sh [seconds per target] [targets...]" >&2; exit 2 ;;
esac
tree=build-fuzz
rss_mb=${ZV_FUZZ_RSS_MB:-2048}
input_timeout=${ZV_FUZZ_TIMEOUT:-20}

scripts/build.sh "$tree" -DZV_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DZV_BUILD_TESTS=OFF -DZV_BUILD_BENCH=OFF

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(find "$tree/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x -printf '%f\n' |
    sed 's/^fuzz_//' | sort)
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets built in $tree/fuzz" >&2
  exit 1
fi

# Half the cores (some targets start threads of their own), and one target at once per GiB of
# memory: the largest stay below 1 GB, most near 0.5 GB (94 targets of 20 s take some two
# minutes on 32 cores and 24 GB).
cores=$(nproc 2>/dev/null || echo 4)
mem_mb=$(( $(awk '/^MemTotal:/ {print $2}' /proc/meminfo 2>/dev/null || echo 8388608) / 1024 ))
jobs=$(( cores / 2 ))
by_mem=$(( mem_mb / 1024 ))
[ "$by_mem" -lt "$jobs" ] && jobs=$by_mem
[ "$jobs" -ge 1 ] || jobs=1
jobs=${ZV_FUZZ_JOBS:-$jobs}

runs=$PWD/$tree/fuzz-runs
findings=$PWD/$tree/fuzz-findings
rm -rf "$runs" "$findings"
mkdir -p "$runs" "$findings"

# run_target <name>: one target from a copy of its seeds; prints one result line, writes what
# it found to fuzz-runs/<name>/report and returns non-zero for any finding. Its log and corpus
# stay under fuzz-runs/<name>/.
run_target() {
  local name=$1 bin=$PWD/$tree/fuzz/fuzz_$1 dir=$runs/$1
  mkdir -p "$dir/corpus" "$dir/tmp" "$findings/$name"
  if [ ! -x "$bin" ]; then
    echo "FAIL $name: not built ($bin)" | tee "$dir/report"
    return 1
  fi
  if [ -d "fuzz/corpus/$name" ]; then
    cp -R "fuzz/corpus/$name/." "$dir/corpus/"
  fi
  local rc=0 start=$SECONDS
  # The outer bound only catches a fuzzer that stops answering; libFuzzer keeps its own.
  (cd "$dir" && TMPDIR="$dir/tmp" QT_QPA_PLATFORM=offscreen \
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    timeout -k 10 $(( seconds + 4 * input_timeout + 60 )) "$bin" -max_total_time="$seconds" \
      -timeout="$input_timeout" -rss_limit_mb="$rss_mb" -malloc_limit_mb="$rss_mb" \
      -print_final_stats=1 -artifact_prefix="$findings/$name/" "$dir/corpus" >"$dir/log" 2>&1) || rc=$?
  local took=$(( SECONDS - start )) cov what=""
  cov=$(sed -nE 's/^#[0-9]+[[:space:]]+(INITED|DONE|NEW|REDUCE|pulse).* cov: ([0-9]+).*/\2/p' "$dir/log" | tail -1)
  if grep -q "no interesting inputs were found" "$dir/log"; then
    what="finds no coverage"
  elif [ "$rc" -ne 0 ]; then
    what=$(grep -m1 -oE "ERROR: libFuzzer: [a-z -]+|ERROR: AddressSanitizer: [a-z-]+|runtime error: .*|ERROR: LeakSanitizer: [a-z ]+" \
      "$dir/log" || true)
    if [ -z "$what" ] && { [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; }; then
      what="stopped answering"
    fi
    [ -n "$what" ] || what="exit code $rc"
  elif [ -z "$cov" ] || [ "$cov" -eq 0 ]; then
    what="finds no coverage"
  fi
  if [ -n "$what" ]; then
    {
      echo "FAIL $name ($took s): $what"
      for f in "$findings/$name"/*; do
        [ -e "$f" ] && echo "       input: $f"
      done
      echo "       log: $dir/log"
      grep -m1 -A30 -E "^==[0-9]+==ERROR|ERROR: libFuzzer|runtime error|no interesting inputs" "$dir/log" | sed 's/^/       /'
    } >"$dir/report"
    echo "FAIL $name ($took s): $what"
    return 1
  fi
  rmdir "$findings/$name" 2>/dev/null || true
  rm -rf "$dir/tmp"
  echo "ok   $name ($took s, cov $cov)"
}
export -f run_target
export tree runs findings seconds rss_mb input_timeout

echo "Fuzzing ${#targets[@]} targets for $seconds s each, $jobs at once (memory limit $rss_mb MB each)"
start=$SECONDS
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_target "$@"' _ {} || true
failed=0
for name in "${targets[@]}"; do
  if [ -f "$runs/$name/report" ]; then
    cat "$runs/$name/report"
    failed=$(( failed + 1 ))
  fi
done
echo "Fuzzed ${#targets[@]} targets in $(( SECONDS - start )) s: $failed failed."
if [ "$failed" -ne 0 ]; then
  echo "Once a fault is mended, add its input to fuzz/corpus/<target>/ so that the test run replays it." >&2
  exit 1
fi
