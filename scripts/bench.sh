#!/usr/bin/env bash
# Runs the benchmarks whose figures the README quotes and prints those figures, each the
# median over several runs (every run already times subject and baseline in turn and reports
# their medians), with the range over the runs beside it.
# Usage: scripts/bench.sh [build-dir]   (default build; ZV_BENCH_RUNS runs of each, default 3)
# The benchmarks are built first when needed. Figures taken while the machine is busy are
# lower and spread wider: the load average is printed with them.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
runs=${ZV_BENCH_RUNS:-3}
if [ ! -f "$dir/CMakeCache.txt" ]; then
  echo "no configured build in $dir: run scripts/build.sh $dir first" >&2
  exit 1
fi
targets="t3clusterer tammet_tpx3 hw_boardformats proc_cluster_replay"
cmake --build "$dir" -j "${ZV_JOBS:-4}" --target $targets >/dev/null

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
load_before=$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo "?")
for i in $(seq "$runs"); do
  "$dir/bench/t3clusterer" --benchmark_filter='BM_T3cl_Stream|BM_T3cl_Workers/4' \
    --benchmark_format=json >"$out/t3clusterer.$i.json" 2>/dev/null
  "$dir/bench/tammet_tpx3" --benchmark_format=json >"$out/tammet_tpx3.$i.json" 2>/dev/null
  "$dir/bench/hw_boardformats" --benchmark_filter='BM_Tpx2|BM_Mpx3' \
    --benchmark_format=json >"$out/hw_boardformats.$i.json" 2>/dev/null
  "$dir/bench/proc_cluster_replay" --benchmark_format=json >"$out/proc_cluster_replay.$i.json" 2>/dev/null
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo "?")

python3 - "$out" "$runs" "$load_before" "$load_after" <<'EOF'
import glob, json, statistics, sys

out, runs, load_before, load_after = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
values = {}   # (program, benchmark prefix, counter) -> values over the runs
failed = []
for path in sorted(glob.glob(out + "/*.json")):
    program = path.rsplit("/", 1)[1].split(".")[0]
    with open(path) as f:
        data = json.load(f)
    for b in data["benchmarks"]:
        name = b["name"].split("/iterations")[0]
        if b.get("error_occurred"):
            failed.append(f"{program} {name}: {b.get('error_message', 'error')}")
            continue
        for key, v in b.items():
            if isinstance(v, (int, float)) and (key.startswith("x_") or key.endswith("Mhit_s") or
                                                key in ("Mhits_s", "hits_per_s")):
                values.setdefault((program, name, key), []).append(float(v))

def figure(program, name, key, scale=1.0, invert=False, digits=1):
    got = values.get((program, name, key))
    if not got:
        return "n/a"
    got = [(1.0 / v if invert else v) * scale for v in got if v > 0]
    med = statistics.median(got)
    return f"{med:.{digits}f} ({min(got):.{digits}f}-{max(got):.{digits}f})"

print(f"median (range) over {runs} runs; load average {load_before} before, {load_after} after")
print("t3clusterer:")
print(f"  one core clusters {figure('t3clusterer', 'BM_T3cl_Stream/2000', 'Mhits_s')} Mhit/s of a full-rate stream "
      f"in batches of 2000, {figure('t3clusterer', 'BM_T3cl_Stream/100000', 'Mhits_s')} in batches of 100000")
print(f"  four workers on consecutive time slices {figure('t3clusterer', 'BM_T3cl_Workers/4', 'Mhits_s')} Mhit/s "
      f"({figure('t3clusterer', 'BM_T3cl_Workers/4', 'x_one_core', digits=2)} times one core)")
print("tammet_tpx3:")
print(f"  one core decodes {figure('tammet_tpx3', 'BM_ProcessRawData4MB', 'hits_per_s', 1e-6)} Mhit/s of clustered "
      f"hits ({figure('tammet_tpx3', 'BM_ProcessRawData4MB', 'x_memcpy', digits=3)} of the speed of copying the bytes)")
print(f"  frame conversion takes {figure('tammet_tpx3', 'BM_ConvDataToFrame', 'x_memcpy', invert=True)} times as "
      f"long as copying its bytes")
print(f"  pixel-configuration packing takes {figure('tammet_tpx3', 'BM_PixCfgToBuffer', 'x_memcpy', invert=True)} "
      f"times as long as copying its bytes")
print("hw_boardformats:")
print(f"  Medipix3 decode and 12-bit conversion (two calls) take "
      f"{figure('hw_boardformats', 'BM_Mpx3Decode12Convert', 'x_memcpy', invert=True)} times as long as copying the "
      f"stream ({figure('hw_boardformats', 'BM_Mpx3Decode12Convert', 'x_perbit')} times as fast as a bit-by-bit reading)")
print(f"  Timepix2 decode and derandomisation (two calls) run at "
      f"{figure('hw_boardformats', 'BM_Tpx2DecodeDerandomise', 'x_memcpy', digits=3)} of the speed of copying the "
      f"stream (target 0.15; {figure('hw_boardformats', 'BM_Tpx2DecodeDerandomise', 'x_perbit')} times as fast as a "
      f"bit-by-bit reading)")
print("proc_cluster_replay (10^7 hits, records callback, against the bare clusterer on the hits in memory):")
for form, name in (("t3p", "BM_ProcClusterReplay"), ("t3pa", "BM_ProcClusterReplayT3pa")):
    aim = "0.8" if form == "t3p" else "0.6"
    print(f"  .{form} replay {figure('proc_cluster_replay', name, 'Mhit_s')} Mhit/s, "
          f"{figure('proc_cluster_replay', name, 'x_bare', digits=2)} times the bare clusterer's speed (aim {aim}); "
          f"alone: reader {figure('proc_cluster_replay', name, 'read_Mhit_s')}, bare clusterer "
          f"{figure('proc_cluster_replay', name, 'bare_Mhit_s')}, clusterer with the analysis of each batch's "
          f"list {figure('proc_cluster_replay', name, 'analysed_Mhit_s')} Mhit/s")
for line in failed:
    print("FAILED " + line)
sys.exit(1 if failed else 0)
EOF
