#!/usr/bin/env bash
# Builds the project (build/, with benchmarks) and runs every benchmark in bench/:
# the shell scripts print ratios against a yardstick (cat, grep, cp, /bin/true, an echo
# server), the Google Benchmark programs their own tables.
#   scripts/bench.sh [name-filter]
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${QLX_BUILD_DIR:-$src/build}
filter=${1:-}

cmake -S "$src" -B "$build" -DQLX_BENCH=ON >/dev/null || exit 1
cmake --build "$build" -j"$(nproc)" >/dev/null || exit 1

rc=0
for script in "$src"/bench/bench_*.sh; do
    name=$(basename "$script" .sh)
    [ -n "$filter" ] && [[ $name != *$filter* ]] && continue
    echo "=== $name ==="
    QLX_BUILD_DIR="$build" QLX_BIN_DIR="$build/bin" sh "$script" || rc=1
done
for prog in "$build"/bench/bench_*; do
    [ -x "$prog" ] || continue
    name=$(basename "$prog")
    [ -n "$filter" ] && [[ $name != *$filter* ]] && continue
    echo "=== $name ==="
    "$prog" || rc=1
done
exit $rc
