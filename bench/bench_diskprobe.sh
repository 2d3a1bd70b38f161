#!/bin/sh
# diskprobe's sector test against dd: `diskprobe -tp sector` in online mode (phase waits 0)
# over a page-cached emulated disk of BENCH_DISK_MB (1 GiB) at -sc 128, 256 and 1, against
# `dd if=<image> of=/dev/null` with the same block size (bs = sc x 512). The disk is served
# by the test-only preload library (built with the tests). A run is timed until the program
# ends; each diskprobe run is checked to end OK (exit code 1, OK report) having read the
# whole disk (its LBA file shows the disk's block count and the next LBA 0).
#   bench_diskprobe.sh
#   BENCH_DISK_MB (default 1024); BENCH_PAIRS (default 7) pairs of runs
set -eu

case "$0" in */*) . "${0%/*}/lib.sh" ;; *) . ./lib.sh ;; esac
bench_init
disk_mb=${BENCH_DISK_MB:-1024}
probe=$bin/diskprobe
preload=$build/tests/testprog/libqlx_scsi_preload.so
src=$(cd "$bench_here/.." && pwd)
[ -x "$probe" ] || { echo "bench_diskprobe: $probe not found" >&2; exit 1; }
[ -f "$preload" ] || { echo "bench_diskprobe: $preload not built (QLX_TESTS=ON)" >&2; exit 1; }

tree=$(mktemp -d /tmp/bench_diskprobe.XXXXXX)
trap 'rm -rf "$tree"' EXIT
trap 'exit 130' INT TERM
mkdir -p "$tree/data" "$tree/log"
cp "$src/testprog/files/"* "$tree/data/"
# Real pages (not a hole), so that both readers take them from the page cache.
head -c "$((disk_mb * 1024 * 1024))" /dev/zero | tr '\0' 'D' > "$tree/image"
blocks=$((disk_mb * 2048))
printf 'device sg=0 sd=0 addr=0:0:0:0 blocks=%s backing=%s\n' "$blocks" "$tree/image" \
    > "$tree/emu.conf"
cat "$tree/image" > /dev/null

run_ours() {
    rm -f "$tree/log/"* "$tree/data/lba_outfile.ini"*
    rc=0
    QLX_data="$tree/data" QLX_log="$tree/log" QLX_SCSI_EMU="$tree/emu.conf" \
        LD_PRELOAD="$preload" "$probe" -tp sector -dev /dev/sda -lv 1 -sc "$1" \
        > "$tree/out" 2>/dev/null || rc=$?
    [ "$rc" -eq 1 ] || { echo "bench_diskprobe: diskprobe ended with $rc" >&2; exit 1; }
    grep -q 'RESULT  : OK' "$tree/out" || { echo "bench_diskprobe: no OK report" >&2; exit 1; }
    want=$(printf '[HDD_MAX_LBA]\n/dev/sda=0x%08x\n[HDD_NEXT_LBA]\n/dev/sda=0x00000000' "$blocks")
    [ "$(cat "$tree/data/lba_outfile.ini")" = "$want" ] ||
        { echo "bench_diskprobe: the LBA file does not show a whole pass" >&2; exit 1; }
}
run_dd() { dd if="$tree/image" of=/dev/null bs="$1" 2>/dev/null; }
now_ns() { date +%s%N; }

measure() {
    sc=$1 target=$2
    bs=$((sc * 512))
    ratios=$tree/ratios.$sc
    : > "$ratios"
    p=1
    while [ "$p" -le "$pairs" ]; do
        if ours_first "$p"; then
            t0=$(now_ns); run_ours "$sc"; t1=$(now_ns); run_dd "$bs"; t2=$(now_ns)
            o=$((t1 - t0)) d=$((t2 - t1))
        else
            t0=$(now_ns); run_dd "$bs"; t1=$(now_ns); run_ours "$sc"; t2=$(now_ns)
            d=$((t1 - t0)) o=$((t2 - t1))
        fi
        r=$(div "$d" "$o")
        echo "$r" >> "$ratios"
        echo "  pair $p: diskprobe $(ms "$o") ms, dd $(ms "$d") ms, speed ratio diskprobe/dd $r"
        p=$((p + 1))
    done
    summary "diskprobe sector test, -sc $sc, $disk_mb MiB" "dd bs=$bs" "$ratios" "$target" \
        'speed ratio diskprobe/dd'
}

# One unmeasured run of each warms the caches and the loader.
run_ours 128
run_dd 65536
measure 128 '>= 0.7'
measure 256 '>= 0.7'
measure 1 '>= 0.5'
