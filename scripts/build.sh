#!/usr/bin/env bash
# Configures and builds one tree. Usage: scripts/build.sh <build-dir> [cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}; shift || true
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# One compile job per core, but no more than one per GiB of memory: the heaviest jobs (test
# sources with GoogleTest in the sanitizer builds, and their links) take up to 1.5 GiB, most
# far less; twenty jobs of the AddressSanitizer tree peaked at 10.3 GiB together.
cores=$(nproc 2>/dev/null || echo 4)
mem_kib=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo 2>/dev/null || echo 8388608)
by_mem=$(( mem_kib / (1024 * 1024) ))
[ "$by_mem" -ge 1 ] || by_mem=1
jobs=${ZV_JOBS:-$(( cores < by_mem ? cores : by_mem ))}
cmake -S . -B "$dir" -G Ninja "$@"
cmake --build "$dir" -j "$jobs"
