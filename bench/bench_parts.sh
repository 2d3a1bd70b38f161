#!/bin/sh
# parts on large stores: set, list and status on a store of 10,000 records against the
# plain file tools (grep -c and cp of the same listfile), and the cost of one set on
# 1,000 and 10,000 records (it should grow no faster than the store).
#   bench_parts.sh [bin-dir]     bin-dir holds the built parts (default: ../build/bin)
#   BENCH_RUNS                   runs per measurement (default 20)
set -eu

case "$0" in */*) here=${0%/*} ;; *) here=. ;; esac
bindir=${1:-${QLX_BIN_DIR:-$here/../build/bin}}
parts=$(cd "$bindir" && pwd)/parts
runs=${BENCH_RUNS:-20}
[ -x "$parts" ] || { echo "bench_parts: $parts not found" >&2; exit 1; }
command -v python3 >/dev/null || { echo "bench_parts: python3 is needed to build the stores" >&2; exit 1; }

tree=$(mktemp -d /tmp/bench_parts.XXXXXX)
trap 'rm -rf "$tree"' EXIT INT TERM
mkdir -p "$tree/bin" "$tree/log" "$tree/data" "$tree/config" "$tree/temp"
export QLX_bin="$tree/bin" QLX_log="$tree/log" QLX_data="$tree/data" QLX_config="$tree/config"
export QLX_temp="$tree/temp" QLX_PIPE="$tree/nopipe" TZ=UTC0
# no drop while measuring plain set runs
printf 'MAX_ERROR = 1000000\n' > "$tree/config/parts.conf"

# make_store <records> <active 0|1> <file>: records of the parts store layout
make_store() {
    python3 - "$1" "$2" "$3" <<'PY'
import struct, sys
n, active, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def text(s, w):
    b = s.encode()[:w - 1]
    return b + b"\0" * (w - len(b))
with open(path, "wb") as f:
    for i in range(n):
        f.write(text("eid20240101000000%05d" % i, 32) +
                struct.pack("=iiii", active, 1, 1700000000 + i, 1700000000 + i) +
                text("FRU#%d" % i, 1024) + text("/SYSTEM/FRU#%d" % i, 1024) +
                text("analysis", 16) + text("bench error %d" % i, 256) + text("1st", 16) +
                text("error", 16) + text("messages", 64) + text("E3890", 16))
PY
}

now_ns() { date +%s%N; }

# per_run_us <command...>: mean microseconds of one run over $runs runs
per_run_us() {
    t0=$(now_ns)
    i=0
    while [ "$i" -lt "$runs" ]; do "$@" >/dev/null 2>&1 || true; i=$((i + 1)); done
    t1=$(now_ns)
    echo $(( (t1 - t0) / runs / 1000 ))
}

request() {
    printf 'TIME=2024-03-01T10:00:00+00:00\nLEVEL=1st\nTYPE=error\nFRU_NUM=1\nFRU1=NEW#%s\nFLAG=analysis\nSUMMARY=new %s\nDETAIL=bench\nOPERATION=E3890\n' "$1" "$1" > "$tree/temp/req"
}

set_once() {
    request "$(now_ns)"
    "$parts" set "$tree/temp/req"
}

measure_set() {
    make_store "$1" 1 "$tree/data/listfile"
    rm -rf "$tree/data/details"
    per_run_us set_once
}

set1k=$(measure_set 1000)
set10k=$(measure_set 10000)

make_store 10000 1 "$tree/data/listfile"
list10k=$(per_run_us "$parts" list)
grep10k=$(per_run_us grep -c bench "$tree/data/listfile")
cp10k=$(per_run_us cp "$tree/data/listfile" "$tree/temp/copy")
set10k_vs=$(measure_set 10000)
make_store 10000 0 "$tree/data/listfile"   # all cleared: status scans every record
status10k=$(per_run_us "$parts" status)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) b = 1; printf "%.2f", a / b }'; }

echo "bench_parts: $runs runs each, microseconds per run"
printf '  set    on  1,000 records: %8d us\n' "$set1k"
printf '  set    on 10,000 records: %8d us   ratio 10k/1k %s (store size ratio 10.00)\n' \
    "$set10k" "$(ratio "$set10k" "$set1k")"
printf '  list   on 10,000 records: %8d us   vs grep -c %8d us: ratio %s\n' \
    "$list10k" "$grep10k" "$(ratio "$list10k" "$grep10k")"
printf '  status on 10,000 records: %8d us   vs grep -c %8d us: ratio %s\n' \
    "$status10k" "$grep10k" "$(ratio "$status10k" "$grep10k")"
printf '  set    on 10,000 records: %8d us   vs cp      %8d us: ratio %s\n' \
    "$set10k_vs" "$cp10k" "$(ratio "$set10k_vs" "$cp10k")"
