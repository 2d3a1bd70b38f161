#!/bin/sh
# trendshow on one full device (64 positions, every one of the 1500 slots of the ring
# filled, the ring wrapped) against awk over the same CSV: `awk -F, '{ $1 = $1 } 1'`, which
# splits every row into its cells and joins them again, on trendshow's own reply without
# its head line. Both write to a file; whole processes timed the same way (timeloop), in
# alternating pairs. Each trendshow run is checked: exit code 0 and the reply, but for the
# head line (it carries the time of the run), byte for byte the one of the first run, with
# the header row and 1500 rows.
#   bench_trendshow.sh
#   BENCH_PAIRS (default 7) pairs
set -eu

case "$0" in */*) . "${0%/*}/lib.sh" ;; *) . ./lib.sh ;; esac
bench_init
trendshow=$bin/trendshow
need "$trendshow"
need_cmd python3 "to build the files"

bench_tree
qlx_dirs
export TZ=UTC0
cat > "$tree/config/device_file" <<'INI'
[BIG]
CATEGORY=NONE
ERROR_TYPE=NONE
ABBREVIATION=BIG
STATDATAHEAD=%s statistics at %s (%s)
INI

# The device BIG: 64 positions, the ring wrapped (the oldest slot is 701), values with an
# "E" or a "C" now and then.
python3 - "$tree/data" <<'PY'
import struct, sys
d = sys.argv[1]
slots, positions, current = 1500, 64, 701
head = bytearray(10160)
name = b"BIG_statistics_head"
head[0:len(name)] = name
struct.pack_into("<8I", head, 32, 0x01010000, 6064, 64, positions, 64, positions + 1, current, 0)
for s in range(1, slots + 1):
    age = (s - current) % slots  # 0 for the oldest
    struct.pack_into("<I", head, 64 + (s - 1) * 4, 1767225600 + age * 600)
for i in range(positions):
    e = 6064 + i * 64
    struct.pack_into("<I", head, e, 0x80000000)
    head[e + 4:e + 7] = b"BIG"
    p = ("Sensor position %02d" % i).encode()
    head[e + 12:e + 12 + len(p)] = p
    struct.pack_into("<II", head, e + 56, 0, i)
data = bytearray(768000)
for i in range(positions):
    for s in range(1, slots + 1):
        k = (i * 7 + s) % 97
        if k == 0:
            kind, v = 0x40000000, 0
        elif k == 1:
            kind, v = 0x20000000, 0
        else:
            kind, v = 0x80000000, (i * 131 + s * 17) % 20000 - 500
        struct.pack_into("<Ii", data, i * 12000 + (s - 1) * 8, kind, v)
open(d + "/BIG_statistics_head", "wb").write(head)
open(d + "/BIG_statistics_data", "wb").write(data)
PY

run_show() {
    timed --out "$tree/show.out" "$trendshow" -olaunch -dBIG -lx
    tail -n +2 "$tree/show.out" > "$tree/show.csv"
    if [ ! -f "$tree/csv" ]; then
        [ "$(wc -l < "$tree/show.csv")" -eq 1501 ] && head -1 "$tree/show.csv" | grep -q '^item,Ixxxx:Sensor position 00,' ||
            fail "trendshow did not print the header row and 1500 rows"
        mv "$tree/show.csv" "$tree/csv"
    else
        cmp -s "$tree/show.csv" "$tree/csv" || fail "the reply changed between runs"
    fi
}
run_awk() {
    timed --out "$tree/awk.out" awk -F, -v OFS=, '{ $1 = $1 } 1' "$tree/csv"
    cmp -s "$tree/awk.out" "$tree/csv" || fail "awk did not copy the CSV"
}

run_show  # the reference reply, and warm caches
run_awk
echo "trendshow -dBIG (64 positions x 1500 slots, $(wc -c < "$tree/csv") bytes of CSV) against awk over the same CSV"
pairs trendshow run_show awk run_awk
row 'trendshow, one full device, 64 x 1500' "awk -F, '{ \$1 = \$1 } 1' > file" '>= 0.3'
