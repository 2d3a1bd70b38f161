#!/usr/bin/env bash
# Builds the project (build/, with benchmarks) and runs every benchmark in bench/: each
# bench_*.sh times our program and its yardstick in alternating pairs, until the work is
# done, checks the result and prints min/median ratios; Google Benchmark programs that no
# script drives print their own tables. Ends with one summary table: every measured hot path
# with its ratios beside its target.
#   scripts/bench.sh [name-filter]
#   BENCH_PAIRS (default 7) pairs per measurement; each script's sizes are set by its own
#   variables (see the head of each bench/bench_*.sh), e.g. for a quick run:
#   BENCH_PAIRS=2 BENCH_EVENTS=20000 BENCH_STATUS=2000 BENCH_MODULES=200 BENCH_SETS=5 \
#   BENCH_PARTS_LARGE=10000 BENCH_LOG_MB=20 BENCH_DEVICES=3000 BENCH_MB=5 BENCH_ITEMS=20000 \
#   BENCH_DISK_MB=128 scripts/bench.sh
#   BENCH_CPUS       CPUs the benchmarks run on (a taskset list, e.g. 6,7; the build is not
#                    pinned); default: wherever this script may run
#   QLX_BUILD_JOBS   parallel compile jobs (default: number of CPUs)
# Every ratio is of whole processes on both sides, timed the same way; pin the run to the
# cores you want it on (BENCH_CPUS=2,3, or taskset -c 2,3 scripts/bench.sh for the build
# too); the summary says which cores and how loaded the machine was.
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${QLX_BUILD_DIR:-$src/build}
build_jobs=${QLX_BUILD_JOBS:-$(nproc 2>/dev/null || echo 2)}
filter=${1:-}

cmake -S "$src" -B "$build" -DQLX_BENCH=ON >/dev/null || exit 1
cmake --build "$build" -j"$build_jobs" >/dev/null || exit 1

if [ -n "${BENCH_CPUS:-}" ]; then
    # from here on every benchmark inherits the set (bench/lib.sh pins a script run alone)
    taskset -pc "$BENCH_CPUS" $$ >/dev/null || { echo "bench.sh: cannot pin to CPUs $BENCH_CPUS" >&2; exit 1; }
fi
cpus=$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

summary=$(mktemp /tmp/bench_summary.XXXXXX)
trap 'rm -f "$summary"' EXIT
export BENCH_SUMMARY=$summary

rc=0
failed=()
for script in "$src"/bench/bench_*.sh; do
    name=$(basename "$script" .sh)
    [ -n "$filter" ] && [[ $name != *$filter* ]] && continue
    echo "=== $name ==="
    if ! QLX_BUILD_DIR="$build" QLX_BIN_DIR="$build/bin" sh "$script"; then
        rc=1
        failed+=("$name")
    fi
done
# Google Benchmark programs (bench/bench_*.cpp), if any: they print their own tables.
for prog in "$build"/bench/bench_*; do
    [ -x "$prog" ] || continue
    name=$(basename "$prog")
    [ -n "$filter" ] && [[ $name != *$filter* ]] && continue
    echo "=== $name ==="
    "$prog" || { rc=1; failed+=("$name"); }
done

echo
echo "=== summary: ours against the yardstick, ratios over alternating pairs ==="
awk -F'\t' '
    function met(m, t,   op, v) {
        split(t, a, " "); op = a[1]; v = a[2] + 0
        if (t == "-") return "-"
        if (m == "nan") return "?"
        return (op == ">=" ? m + 0 >= v : m + 0 <= v) ? "yes" : "NO"
    }
    BEGIN {
        f = "%-52s %-34s %5s %6s %7s %8s  %s\n"
        printf f, "hot path", "yardstick", "pairs", "min", "median", "target", "met"
    }
    { printf f, $1, $2, $6, $3, $4, $5, met($4, $5) }
' "$summary"
echo "(ratios are speed ours/yardstick, higher is better, except parts: cost ours/yardstick;"
echo " module_server is the least possible process start, without the runner's steps)"
echo "(on CPUs $cpus; load average over 1, 5 and 15 minutes: $load_start at the start," \
    "$(cut -d' ' -f1-3 /proc/loadavg) at the end)"
for f in "${failed[@]}"; do echo "FAILED: $f (no result)"; done
exit $rc
