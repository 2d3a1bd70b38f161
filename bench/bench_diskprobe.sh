#!/bin/sh
# diskprobe's sector test against dd: `diskprobe -tp sector` in online mode (phase waits 0)
# over a page-cached 1 GiB emulated disk at -sc 128, 256 and 1, against
# `dd if=<image> of=/dev/null` with the same block size. The disk is served by the test-only
# preload library (build the tests first). Runs alternate ours and dd; the ratio printed is
# throughput ours / dd (dd time / our time), minimum and median over the runs.
# Targets: >= 0.7 at -sc 128 and 256, >= 0.5 at -sc 1 (dd bs=512).
#   bench_diskprobe.sh [build-dir]   build-dir holds bin/diskprobe and
#                                    tests/testprog/libqlx_scsi_preload.so (default: ../build)
#   IMAGE_MB (default 1024), BENCH_RUNS (default 5)
set -eu

case "$0" in */*) here=${0%/*} ;; *) here=. ;; esac
src=$(cd "$here/.." && pwd)
build=$(cd "${1:-${QLX_BUILD_DIR:-$here/../build}}" && pwd)
probe=$build/bin/diskprobe
preload=$build/tests/testprog/libqlx_scsi_preload.so
image_mb=${IMAGE_MB:-1024}
runs=${BENCH_RUNS:-5}
[ -x "$probe" ] || { echo "bench_diskprobe: $probe not found" >&2; exit 1; }
[ -f "$preload" ] || { echo "bench_diskprobe: $preload not found (build the tests)" >&2; exit 1; }

tree=$(mktemp -d /tmp/bench_diskprobe.XXXXXX)
trap 'rm -rf "$tree"' EXIT INT TERM
mkdir -p "$tree/data" "$tree/log"
cp "$src/testprog/files/"* "$tree/data/"
# Real pages (not a hole), so that both readers take them from the page cache.
head -c "$((image_mb * 1024 * 1024))" /dev/zero | tr '\0' 'D' > "$tree/image"
blocks=$((image_mb * 2048))
printf 'device sg=0 sd=0 addr=0:0:0:0 blocks=%s backing=%s\n' "$blocks" "$tree/image" > "$tree/emu.conf"
cat "$tree/image" > /dev/null

now_ns() { date +%s%N; }
run_ours() {
    rc=0
    QLX_data="$tree/data" QLX_log="$tree/log" QLX_SCSI_EMU="$tree/emu.conf" LD_PRELOAD="$preload" \
        "$probe" -tp sector -dev /dev/sda -lv 1 -sc "$1" > "$tree/out" 2>/dev/null || rc=$?
    [ "$rc" -eq 1 ] || { echo "bench_diskprobe: diskprobe ended with $rc" >&2; exit 1; }
    grep -q 'RESULT  : OK' "$tree/out" || { echo "bench_diskprobe: no OK report" >&2; exit 1; }
}
run_dd() { dd if="$tree/image" of=/dev/null bs="$1" 2>/dev/null; }
ms_of() {
    t0=$(now_ns)
    "$@"
    t1=$(now_ns)
    ms=$(( (t1 - t0) / 1000000 ))
    [ "$ms" -gt 0 ] || ms=1
    echo "$ms"
}

for sc in 128 256 1; do
    bs=$((sc * 512))
    ratios=
    i=0
    while [ "$i" -lt "$runs" ]; do
        rm -f "$tree/log/"* "$tree/data/lba_outfile.ini"*
        o=$(ms_of run_ours "$sc")
        d=$(ms_of run_dd "$bs")
        ratios="$ratios $(awk -v a="$d" -v b="$o" 'BEGIN { printf "%.3f", a / b }')"
        i=$((i + 1))
    done
    echo "$ratios" | tr ' ' '\n' | sed '/^$/d' | sort -n | awk -v sc="$sc" -v bs="$bs" -v mb="$image_mb" '
        { r[NR] = $1 }
        END { printf "diskprobe -sc %d vs dd bs=%d over %d MiB: min %.2f median %.2f (throughput ratio)\n",
                     sc, bs, mb, r[1], r[int((NR + 1) / 2)] }'
done
