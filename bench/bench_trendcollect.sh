#!/bin/sh
# trendcollect's statistics writer against a plain rewrite of the same bytes. A run is one
# process (statwrite write) that starts the module frame as trendcollect does and makes the
# writer calls of one trendcollect run of a two-board server, with the texts its group steps
# hand over: FAN (16 sensors), TEMP (24), VOLT (4 units of 8, one call each, all into the
# device VOLT), CPU (8), DIMM one-bit and two-bit per board (32 each), QRN per board (14
# counters), KWI per I/O unit (2 units, 10 counters): 15 calls on 12 devices whose files
# exist (the ring is in use). The yardstick is one process (statwrite rewrite) that reads
# the 12 devices' files and writes each back whole, the same bytes, through a new file that
# is synced and renamed over it, data file then head file, with one directory sync per
# device. Whole processes timed the same way (timeloop), in alternating pairs. Each writer
# run is checked: every call returned 0, and every device's current slot moved on as many
# slots as calls touched it.
#   bench_trendcollect.sh
#   BENCH_PAIRS (default 7) pairs
set -eu

case "$0" in */*) . "${0%/*}/lib.sh" ;; *) . ./lib.sh ;; esac
bench_init
statwrite=$drivers/statwrite
need "$statwrite"

bench_tree
qlx_dirs
mkdir "$tree/texts"
export TZ=UTC0

# device word, abbreviation, calls per run
devices='FAN FAN 1
TEMP TEMP 1
VOLT VOLT 4
CPU CPU 1
DIMM_1BIT_SB0 D1SB0 1
DIMM_1BIT_SB1 D1SB1 1
DIMM_2BIT_SB0 D2SB0 1
DIMM_2BIT_SB1 D2SB1 1
qrn_SB0 QRN0 1
qrn_SB1 QRN1 1
kwi_IOU0 KWI0 1
kwi_IOU1 KWI1 1'
echo "$devices" | while read -r dev abb calls; do
    printf '[%s]\nCATEGORY=NONE\nERROR_TYPE=NONE\nABBREVIATION=%s\n' "$dev" "$abb"
done > "$tree/config/device_file"

# text <file> <device> <first sensor> <sensors> <name format>
text() {
    awk -v dev="$2" -v first="$3" -v n="$4" -v fmt="$5" 'BEGIN {
        for (i = first; i < first + n; i++) printf "%s;" fmt ",%d\n", dev, i, 1000 + i * 37 }' > "$tree/texts/$1"
}
text 01 FAN 0 16 'FAN#%d Speed'
text 02 TEMP 0 24 'Temp sensor #%d'
text 03 VOLT 0 8 'Voltage %d'
text 04 VOLT 8 8 'Voltage %d'
text 05 VOLT 16 8 'Voltage %d'
text 06 VOLT 24 8 'Voltage %d'
awk 'BEGIN { for (b = 0; b < 2; b++) for (c = 0; c < 4; c++) printf "CPU;SB#%d-CPU#%d,%d\n", b, c, 0 }' > "$tree/texts/07"
text 08 DIMM_1BIT_SB0 0 32 'DIMM#%d'
text 09 DIMM_1BIT_SB1 0 32 'DIMM#%d'
text 10 DIMM_2BIT_SB0 0 32 'DIMM#%d'
text 11 DIMM_2BIT_SB1 0 32 'DIMM#%d'
text 12 qrn_SB0 0 14 'QRN counter %d error count'
text 13 qrn_SB1 0 14 'QRN counter %d error count'
text 14 kwi_IOU0 0 10 'KWI counter %d error count'
text 15 kwi_IOU1 0 10 'KWI counter %d error count'

files=
for dev in $(echo "$devices" | cut -d' ' -f1); do
    files="$files $tree/data/${dev}_statistics_data $tree/data/${dev}_statistics_head"
done
slot() { od -An -tu4 -j56 -N4 "$tree/data/$1_statistics_head" | tr -d ' '; }

runs=0
run_write() {
    timed "$statwrite" write $((1767225600 + runs * 600)) "$tree/texts/"*
    runs=$((runs + 1))
    echo "$devices" | while read -r dev abb calls; do
        [ "$(slot "$dev")" -eq $(((runs * calls) % 1500 + 1)) ] || fail "$dev is at slot $(slot "$dev") after $runs runs"
    done || exit 1  # the loop is a subshell of the pipe
}
run_rewrite() {
    # shellcheck disable=SC2086 # the file list is split on purpose (no blanks in it)
    timed "$statwrite" rewrite $files
}

echo "trendcollect's writer, one run (15 calls, 12 devices), against a plain rewrite of the same files"
# the warm-up's run of the writer makes the devices' files
pairs --warm writer run_write 'plain rewrite' run_rewrite
row "trendcollect's writer, one run, 12 devices" 'plain synced rewrite, same bytes' '-'
