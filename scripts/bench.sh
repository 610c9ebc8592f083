#!/usr/bin/env bash
# Runs every benchmark whose figure bench/BENCHMARKS.md.in quotes and writes BENCHMARKS.md: that
# text with each figure the median over several runs (every run already times subject and
# baseline in turn and reports their medians), the range over the runs beside it, and the
# machine (cores, CPU model, load average) and the date above them. The README quotes no
# figure of its own: it links BENCHMARKS.md.
#
# Usage: scripts/bench.sh [--check] [build-dir]   (default build)
#   ZV_BENCH_RUNS   runs of each benchmark (default 3)
#   ZV_JOBS         compile jobs when the benchmarks are built first (default 4)
#   ZV_BENCH_TIMEOUT  seconds one program may take (default 3600; 300 with --check)
# --check runs every quoted benchmark once with a minimal time and builds nothing; it fails when
# one is missing or crashes, its JSON does not parse, it reports an error, a figure of
# BENCHMARKS.md.in has no benchmark or counter behind it, BENCHMARKS.md holds text the script
# does not write from BENCHMARKS.md.in, or README.md quotes a speed figure or benchmark itself.
# It writes nothing into the source tree and asserts no speed.
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
dir=${1:-build}
runs=${ZV_BENCH_RUNS:-3}
template=bench/BENCHMARKS.md.in
if [ ! -f "$dir/CMakeCache.txt" ]; then
  echo "no configured build in $dir: run scripts/build.sh $dir first" >&2
  exit 1
fi
if grep -q '^ZV_BUILD_BENCH:BOOL=OFF' "$dir/CMakeCache.txt"; then
  echo "$dir is configured with ZV_BUILD_BENCH=OFF: no benchmarks to run" >&2
  exit 1
fi

# The programs and benchmarks the template quotes: {{program:benchmark:counter[:scale]}}.
programs=$(grep -o '{{[^}]*}}' "$template" | sed 's/^{{\([^:]*\):.*/\1/' | sort -u)
if [ -z "$programs" ]; then
  echo "$template quotes no benchmark" >&2
  exit 1
fi
if [ "$check" = 0 ]; then
  # shellcheck disable=SC2086
  cmake --build "$dir" -j "${ZV_JOBS:-4}" --target $programs >/dev/null
else
  runs=1
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
load_before=$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo "?")
failed=0
for program in $programs; do
  exe="$dir/bench/$program"
  if [ ! -x "$exe" ]; then
    echo "FAILED $program: $exe is not built (its figures have no benchmark behind them)" >&2
    failed=1
    continue
  fi
  # Only the benchmarks the template quotes, by their names before "/iterations" or "/real_time".
  names=$(grep -o "{{$program:[^:}]*" "$template" | sed "s/^{{$program://" | sort -u | sed 's/[][().*+?^$|\\]/\\&/g' |
    paste -sd'|')
  extra=()
  limit=${ZV_BENCH_TIMEOUT:-3600}
  if [ "$check" = 1 ]; then
    extra=(--benchmark_min_time=0.001)
    limit=${ZV_BENCH_TIMEOUT:-300}
  fi
  for i in $(seq "$runs"); do
    # The JSON goes to its own file: whatever a program prints cannot spoil it.
    rc=0
    # Bounded: a check run that hangs fails with the program named (status 124).
    ZV_BENCH_CHECK=$check QT_QPA_PLATFORM=offscreen timeout -k 10 "$limit" "$exe" "--benchmark_filter=^($names)(/|\$)" \
      --benchmark_out="$out/$program.$i.json" --benchmark_out_format=json "${extra[@]}" \
      >"$out/$program.$i.log" 2>&1 || rc=$?
    if [ "$rc" != 0 ]; then
      echo "FAILED $program (run $i) exited with status $rc; its last lines:" >&2
      tail -n 20 "$out/$program.$i.log" >&2
      rm -f "$out/$program.$i.json"
      failed=1
    fi
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo "?")

cores=$(nproc 2>/dev/null || echo "?")
cpu=$(sed -n 's/^model name[[:space:]]*: *//p' /proc/cpuinfo 2>/dev/null | head -n 1)
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$dir/CMakeCache.txt")
commit=$(git rev-parse --short HEAD 2>/dev/null || echo "?")
# BENCHMARKS.md itself, written by an earlier run, is no change to what is measured.
if git status --porcelain -- . ':(exclude)BENCHMARKS.md' 2>/dev/null | grep -q .; then
  commit="$commit with local changes"
fi

/usr/bin/python3 - "$out" "$runs" "$check" "$failed" "$template" "BENCHMARKS.md" "README.md" \
  "$load_before" "$load_after" "$cores" "${cpu:-unknown CPU}" "${build_type:-default}" "$commit" <<'EOF'
import datetime, glob, json, os, re, statistics, sys

(out, runs, check, failed, template_path, bench_path, readme_path,
 load_before, load_after, cores, cpu, build_type, commit) = sys.argv[1:]
runs, check, failed = int(runs), check == "1", failed == "1"
problems = []

# (program, benchmark name before "/iterations" or "/real_time", counter) -> values over runs
values = {}
for path in sorted(glob.glob(os.path.join(out, "*.json"))):
    program = os.path.basename(path).split(".")[0]
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError) as e:
        problems.append(f"{program}: its JSON does not parse ({e})")
        continue
    for b in data.get("benchmarks", []):
        name = re.sub(r"/(iterations:\d+|real_time|min_time:[^/]*)", "", b["name"])
        if b.get("error_occurred"):
            problems.append(f"{program} {name}: {b.get('error_message', 'error')}")
            continue
        for key, v in b.items():
            if isinstance(v, (int, float)) and not isinstance(v, bool):
                values.setdefault((program, name, key), []).append(float(v))

def digits(v):
    v = abs(v)
    return 0 if v >= 100 else 1 if v >= 10 else 2

def figure(got, scale):
    got = [v * scale for v in got]
    med = statistics.median(got)
    d = digits(med)
    if len(got) == 1:
        return f"{med:.{d}f}"
    return f"{med:.{d}f} ({min(got):.{d}f}-{max(got):.{d}f})"

placeholder = re.compile(r"\{\{([^:}]+):([^:}]+):([^:}]+)(?::([^}]+))?\}\}")
with open(template_path) as f:
    template = f.read()

def fill(m):
    program, name, counter, scale = m.group(1), m.group(2), m.group(3), float(m.group(4) or 1)
    got = values.get((program, name, counter))
    if not got:
        problems.append(f"{template_path} quotes {program} {name} {counter}, which no benchmark reported")
        return "n/a"
    return figure(got, scale)

def reflow(text, width=96):
    """Fills each list item and paragraph again once its figures are in; code blocks, headings
    and blank lines stay as they are."""
    import textwrap
    out, para, in_code = [], [], False
    def flush():
        if para:
            first = para[0]
            indent = "  " if first.startswith("- ") else ""
            words = " ".join(line.strip() for line in para)
            out.append(textwrap.fill(words, width, subsequent_indent=indent,
                                     break_long_words=False, break_on_hyphens=False))
            para.clear()
    for line in text.splitlines():
        if line.startswith("```"):
            flush()
            in_code = not in_code
            out.append(line)
        elif in_code or not line.strip() or line.startswith("#"):
            flush()
            out.append(line)
        else:
            if line.startswith("- "):
                flush()
            para.append(line)
    flush()
    return "\n".join(out) + "\n"

body = reflow(placeholder.sub(fill, template))
now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
header_form = (
    "# Benchmarks\n\n"
    "Written by `scripts/bench.sh` from `bench/BENCHMARKS.md.in`; do not edit by hand. Every figure\n"
    "is the median over {runs} runs of its benchmark, the range over the runs in brackets. Each run\n"
    "times the subject and its baseline in turn over rounds (`bench/bench_ratio.h`) and reports\n"
    "their ratio, so that other work on the machine slows both alike: \"N times\" a baseline is the\n"
    "baseline's time over ours (above 1: faster than the baseline). Figures taken while the\n"
    "machine is busy are lower and spread wider.\n\n"
    "- Date: {now}, commit {commit}, build type {build_type}\n"
    "- Machine: {cores} cores, {cpu}\n"
    "- Load average (1, 5, 15 min): {load_before} before the runs, {load_after} after\n\n"
)
fields = dict(runs=runs, now=now, commit=commit, build_type=build_type, cores=cores, cpu=cpu,
              load_before=load_before, load_after=load_after)
header = header_form.format(**fields)
# The header with any values in its fields.
head_shape = re.escape(header_form.format(**{k: "@@FIELD@@" for k in fields})).replace("@@FIELD@@", "[^\\n]*?")

# What the script writes from the template, with any figure and any header values.
fig = r"(?:n/a|-?[0-9]+(?:\.[0-9]+)?(?:\s+\(-?[0-9]+(?:\.[0-9]+)?--?[0-9]+(?:\.[0-9]+)?\))?)"
def words(text):
    # Literal text whose line breaks may fall anywhere: each run of blanks matches any other.
    return r"\s+".join(re.escape(w) for w in text.split(" ")) if text else ""

def shape(text):
    parts = placeholder.split(re.sub(r"\s+", " ", text))
    # split gives the text, then the 4 groups of each placeholder
    pattern = ""
    for i in range(0, len(parts), 5):
        pattern += words(parts[i])
        if i + 1 < len(parts):
            pattern += fig
    return pattern.strip() + r"\s*"

if check:
    try:
        with open(bench_path) as f:
            written = f.read()
    except OSError:
        written = None
        problems.append(f"{bench_path} is missing: run scripts/bench.sh")
    if written is not None and not re.fullmatch(head_shape + r"\s*" + shape(template), written, re.S):
        problems.append(f"{bench_path} is not what scripts/bench.sh writes from {template_path} "
                        "(a figure without a benchmark, or a stale file): run scripts/bench.sh")
    # The README quotes no speed of its own: no benchmark program, counter or speed figure.
    with open(readme_path) as f:
        readme = f.read()
    speed = re.compile(r"build/bench/|\bx_[a-z0-9_]+|[0-9][0-9.,]*\s*(?:-\s*[0-9.,]+\s*)?"
                       r"(?:[MG](?:hits?|pix|events?|packets)/s|frames/s|[MG]B/s|x (?:the|of|a)\b|"
                       r"times (?:as fast|as long|the speed|the bare))")
    for n, line in enumerate(readme.splitlines(), 1):
        m = speed.search(line)
        if m:
            problems.append(f"{readme_path} line {n} quotes a speed itself ({m.group(0)!r}): "
                            f"it belongs in {template_path}")
else:
    if not failed and not problems:
        with open(bench_path, "w") as f:
            f.write(header + body)
        print(f"wrote {bench_path}")
    sys.stdout.write(header + body)

for p in problems:
    print("FAILED " + p, file=sys.stderr)
if failed or problems:
    sys.exit(1)
if check:
    print(f"checked {len(set(k[0] for k in values))} benchmark programs: every quoted figure has a benchmark")
EOF
