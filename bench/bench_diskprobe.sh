#!/bin/sh
# diskprobe's sector test against dd: `diskprobe -tp sector` in online mode (phase waits 0)
# over a page-cached emulated disk of BENCH_DISK_MB (1 GiB) at -sc 128, 256 and 1, against
# `dd if=<image> of=/dev/null` with the same block size (bs = sc x 512). The disk is served
# by the test-only preload library (built with the tests). Both are whole processes timed
# the same way (timeloop), in alternating pairs; each diskprobe run is checked to end OK
# (exit code 1, OK report) having read the whole disk (its LBA file shows the disk's block
# count and the next LBA 0).
#   bench_diskprobe.sh
#   BENCH_DISK_MB (default 1024); BENCH_PAIRS (default 7) pairs of runs
set -eu

case "$0" in */*) . "${0%/*}/lib.sh" ;; *) . ./lib.sh ;; esac
bench_init
disk_mb=${BENCH_DISK_MB:-1024}
probe=$bin/diskprobe
preload=$build/tests/testprog/libqlx_scsi_preload.so
src=$(cd "$bench_here/.." && pwd)
need "$probe"
[ -f "$preload" ] || fail "$preload not built (QLX_TESTS=ON)"

bench_tree
mkdir -p "$tree/data" "$tree/log"
cp "$src/testprog/files/"* "$tree/data/"
# Real pages (not a hole), so that both readers take them from the page cache.
head -c "$((disk_mb * 1024 * 1024))" /dev/zero | tr '\0' 'D' > "$tree/image"
blocks=$((disk_mb * 2048))
printf 'device sg=0 sd=0 addr=0:0:0:0 blocks=%s backing=%s\n' "$blocks" "$tree/image" \
    > "$tree/emu.conf"
cat "$tree/image" > /dev/null
export QLX_data="$tree/data" QLX_log="$tree/log" QLX_SCSI_EMU="$tree/emu.conf"

# the sector test at -sc $sc; the preload library is loaded into timeloop too (before its
# clock starts) and so passes to diskprobe
run_ours() {
    rm -f "$tree/log/"* "$tree/data/lba_outfile.ini"*
    ns=$(
        export LD_PRELOAD="$preload"
        timed --out "$tree/out" --exit 1 "$probe" -tp sector -dev /dev/sda -lv 1 -sc "$sc"
        echo "$ns"
    ) || exit 1
    grep -q 'RESULT  : OK' "$tree/out" || fail "no OK report"
    want=$(printf '[HDD_MAX_LBA]\n/dev/sda=0x%08x\n[HDD_NEXT_LBA]\n/dev/sda=0x00000000' "$blocks")
    [ "$(cat "$tree/data/lba_outfile.ini")" = "$want" ] || fail "the LBA file does not show a whole pass"
}
run_dd() { timed dd if="$tree/image" of=/dev/null bs=$((sc * 512)) status=none; }

measure() {  # <sectors per command> <target>
    sc=$1
    echo "diskprobe -tp sector -sc $sc over $disk_mb MiB against dd bs=$((sc * 512))"
    pairs diskprobe run_ours dd run_dd
    row "diskprobe sector test, -sc $sc, $disk_mb MiB" "dd bs=$((sc * 512))" "$2"
}

# One unmeasured run of each warms the caches and the loader.
sc=128
run_ours
run_dd
measure 128 '>= 0.7'
measure 256 '>= 0.7'
measure 1 '>= 0.5'
