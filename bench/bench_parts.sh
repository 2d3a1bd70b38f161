#!/bin/sh
# The cost of "parts set" per stored record against the yardstick `cat listfile` per record.
# A run is BENCH_SETS sets, one after the other under one clock (timeloop: no process is
# started for the clock), each with a request of a new FRU, on a store of SMALL and then of
# LARGE records; the yardstick run is as many `cat listfile` of the same store. The cost per
# stored record is (time on LARGE - time on SMALL) / (runs x (LARGE - SMALL)): what a set
# pays for each record already in the store, without the fixed start-up cost. The ratio is
# our cost / cat's cost (how many times costlier). Every set must exit 0 and store its
# record (the store grows by one record per set, checked after each run).
#   bench_parts.sh
#   BENCH_SETS (default 20) sets per run; BENCH_PARTS_SMALL (1000), BENCH_PARTS_LARGE (50000)
#   records; BENCH_PAIRS (default 7) pairs
set -eu

case "$0" in */*) . "${0%/*}/lib.sh" ;; *) . ./lib.sh ;; esac
bench_init
sets=${BENCH_SETS:-20}
small=${BENCH_PARTS_SMALL:-1000}
large=${BENCH_PARTS_LARGE:-50000}
parts=$bin/parts
need "$parts"
[ "$large" -gt "$small" ] || { echo "bench_parts: BENCH_PARTS_LARGE must exceed BENCH_PARTS_SMALL" >&2; exit 2; }
need_cmd python3 "to build the stores"
record_size=2480

bench_tree
qlx_dirs
mkdir "$tree/stores"
export TZ=UTC0
# no drop while measuring plain set runs
printf 'MAX_ERROR = 1000000\n' > "$tree/config/parts.conf"

# make_store <records> <file>: active records of the parts store layout
make_store() {
    python3 - "$1" "$2" "$record_size" <<'PY'
import struct, sys
n, path, size = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
def text(s, w):
    b = s.encode()[:w - 1]
    return b + b"\0" * (w - len(b))
with open(path, "wb") as f:
    for i in range(n):
        r = (text("eid20240101000000%05d" % i, 32) +
             struct.pack("=iiii", 1, 1, 1700000000 + i, 1700000000 + i) +
             text("FRU#%d" % i, 1024) + text("/SYSTEM/FRU#%d" % i, 1024) +
             text("analysis", 16) + text("bench error %d" % i, 256) + text("1st", 16) +
             text("error", 16) + text("messages", 64) + text("E3890", 16))
        assert len(r) == size
        f.write(r)
PY
}

make_store "$small" "$tree/stores/$small"
make_store "$large" "$tree/stores/$large"
sync "$tree/stores/$small" "$tree/stores/$large"
i=0
while [ "$i" -lt "$sets" ]; do
    printf 'TIME=2024-03-01T10:00:00+00:00\nLEVEL=1st\nTYPE=error\nFRU_NUM=1\nFRU1=NEW#%s\nFLAG=analysis\nSUMMARY=new %s\nDETAIL=bench\nOPERATION=E3890\n' \
        "$i" "$i" > "$tree/temp/req.$i"
    i=$((i + 1))
done

# fresh_store <records>: a copy of the store at data/listfile, written out first as a store
# that grew over time is (no set pays for flushing the copy); both sides read this copy
fresh_store() {
    cp "$tree/stores/$1" "$tree/data/listfile"
    sync "$tree/data/listfile"
    rm -rf "$tree/data/details"
}
# run_set <records>: ns of $sets sets on a fresh copy of the store, checked
run_set() {
    fresh_store "$1"
    timed --times "$sets" "$parts" set "$tree/temp/req.@N@"
    got=$(($(wc -c < "$tree/data/listfile") / record_size))
    [ "$got" -eq $(($1 + sets)) ] || fail "$sets sets on $1 records left $got records, not $(($1 + sets))"
}
# run_cat <records>: ns of $sets runs of cat on the store
run_cat() {
    fresh_store "$1"
    timed --times "$sets" cat "$tree/data/listfile"
}
# one side of a pair: its runs on the small and on the large store; ns = the difference
sets_both() { run_set "$small"; s1=$ns; run_set "$large"; s2=$ns; ns=$((s2 - s1)); }
cats_both() { run_cat "$small"; c1=$ns; run_cat "$large"; c2=$ns; ns=$((c2 - c1)); }
# the pair's times per run and per stored record
per_record() {
    awk -v s1="$s1" -v s2="$s2" -v c1="$c1" -v c2="$c2" -v n="$sets" -v d=$((large - small)) \
        -v small="$small" -v large="$large" 'BEGIN {
        printf "per run: set %.1f / %.1f ms, cat %.1f / %.1f ms on %d / %d records; ",
            s1 / n / 1e6, s2 / n / 1e6, c1 / n / 1e6, c2 / n / 1e6, small, large
        printf "per record: set %.1f ns, cat %.1f ns", (s2 - s1) / n / d, (c2 - c1) / n / d }'
}

echo "parts set cost per stored record: $sets sets per run on $small and on $large records"
echo "(the time of a side is that of its runs on $large records less that on $small)"
pairs --cost --note per_record set sets_both cat cats_both
row "parts set, cost per record ${small} -> ${large}" 'cat listfile per record' '<= 2'
