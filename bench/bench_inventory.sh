#!/bin/sh
# HostInventory over an archive of BENCH_ITEMS (200,000) items against awk + sort. The
# archive holds 4 columns of a device table (an INTEGER column, three OCTET STRING columns),
# which the collect table takes whole ([Index] rows); the dump table writes every record.
# HostInventory runs as installed (the settings of its -g file, the trace log on), but
# without the throttle's sleeps (SLEEP_OPTN=0), with a kestrel stand-in that prints nothing
# and without the IO-unit table (no SCSI INQUIRY step): the archive, the records and their
# trace are what is measured. The yardstick is `awk | sort` making the same SysArchive.txt
# from the archive (pairing each OID line with its value line, the records sorted by name
# and numeric index), output to a file. Whole processes timed the same way (timeloop), in
# alternating pairs; each HostInventory run must exit 0 and write SysArchive.txt byte for
# byte as the yardstick does.
#   bench_inventory.sh
#   BENCH_ITEMS (default 200000, a multiple of 4); BENCH_PAIRS (default 7) pairs
set -eu

case "$0" in */*) . "${0%/*}/lib.sh" ;; *) . ./lib.sh ;; esac
bench_init
prog=$bin/HostInventory
items=${BENCH_ITEMS:-200000}
[ -x "$prog" ] || { echo "bench_inventory: $prog not found" >&2; exit 1; }

tree=$(mktemp -d /tmp/bench_inventory.XXXXXX)
trap 'rm -rf "$tree"' EXIT
trap 'exit 130' INT TERM
tables=$tree/config/collector_analyzer_tables
mkdir -p "$tree/bin" "$tables" "$tree/data" "$tree/log" "$tree/temp" "$tree/update"
export QLX_bin="$tree/bin" QLX_config="$tree/config" QLX_data="$tree/data" QLX_log="$tree/log"
export QLX_temp="$tree/temp" QLX_update="$tree/update" QLX_PIPE="$tree/nopipe"

awk -v n=$((items / 4)) 'BEGIN {
    for (c = 1; c <= 4; c++) for (i = 0; i < n; i++) {
        printf "Variable = 1.3.6.1.4.1.99.2.%d.%d\n", c, i
        if (c == 2) printf "INTEGER = %d\n", i * 7
        else printf "OCTET STRING = device %d column %d value text\n", i, c
    } }' > "$tree/data/MGarchive.txt"
printf 'Dev;name\t1.3.6.1.4.1.99.2.1.[Index]\nDev;size\t1.3.6.1.4.1.99.2.2.[Index]\nDev;model\t1.3.6.1.4.1.99.2.3.[Index]\nDev;path\t1.3.6.1.4.1.99.2.4.[Index]\n' \
    > "$tables/sysinfo_collect.def"
printf 'Dev\t-\n' > "$tables/sysinfo_dump_table.def"
printf '#!/bin/sh\nexit 0\n' > "$tree/bin/kestrel"
chmod 755 "$tree/bin/kestrel"
"$prog" -g "$tree/temp/generated.ini" > /dev/null
sed -e 's/^SLEEP_OPTN=1$/SLEEP_OPTN=0/' \
    -e "s|^KESTREL_COMMAND_NAME=.*|KESTREL_COMMAND_NAME=$tree/bin/kestrel info 2>\&1|" \
    -e "s|%QLX_log%|$tree/log|; s|%QLX_data%|$tree/data|; s|%QLX_config%|$tree/config|" \
    "$tree/temp/generated.ini" > "$tree/temp/HostInventory.ini"
grep -q '^SLEEP_OPTN=0$' "$tree/temp/HostInventory.ini" && grep -q '^TRC_OPTN=1$' "$tree/temp/HostInventory.ini" ||
    { echo "bench_inventory: the generated INI file is not as expected" >&2; exit 1; }

run_inventory() {
    rm -rf "$tree/log" "$tree/data/SysArchive.txt"
    mkdir "$tree/log"
    ns=$("$drivers/timeloop" 1 "$prog" -i "$tree/temp/HostInventory.ini") || exit 1
    cmp -s "$tree/data/SysArchive.txt" "$tree/reference" ||
        { echo "bench_inventory: SysArchive.txt is not the yardstick's" >&2; exit 1; }
}
run_awk() {
    rm -f "$tree/awk.out"
    ns=$(TIMELOOP_OUT="$tree/awk.out" "$drivers/timeloop" 1 sh -c '
        awk '\''BEGIN { split("name size model path", name, " ") }
            /^Variable = / { split(substr($0, 12), p, "."); c = p[9]; i = p[10]; next }
            { sub(/^[^=]*= /, ""); print "Dev;" name[c] "\t" i "\t" $0 }'\'' "$1" |
            LC_ALL=C sort -t "	" -k1,1 -k2,2n' sh "$tree/data/MGarchive.txt") || exit 1
    [ "$(wc -l < "$tree/awk.out")" -eq "$items" ] || { echo "bench_inventory: awk + sort lost records" >&2; exit 1; }
}

run_awk  # the reference, and warm caches
cp "$tree/awk.out" "$tree/reference"
run_inventory
echo "HostInventory over $items archive items against awk + sort"
ratios=$tree/ratios
: > "$ratios"
p=1
while [ "$p" -le "$pairs" ]; do
    if ours_first "$p"; then
        run_inventory; o=$ns; run_awk; a=$ns
    else
        run_awk; a=$ns; run_inventory; o=$ns
    fi
    r=$(div "$a" "$o")
    echo "$r" >> "$ratios"
    echo "  pair $p: HostInventory $(ms "$o") ms, awk + sort $(ms "$a") ms, speed ratio $r"
    p=$((p + 1))
done
summary "HostInventory, $items archive items" 'awk | sort > file' "$ratios" '>= 0.15' \
    'speed ratio HostInventory/awk+sort'
