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
need "$prog"

bench_tree
qlx_dirs
tables=$tree/config/collector_analyzer_tables
mkdir "$tables"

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
    fail "the generated INI file is not as expected"

run_inventory() {
    rm -rf "$tree/log" "$tree/data/SysArchive.txt"
    mkdir "$tree/log"
    timed "$prog" -i "$tree/temp/HostInventory.ini"
    cmp -s "$tree/data/SysArchive.txt" "$tree/reference" || fail "SysArchive.txt is not the yardstick's"
}
run_awk() {
    timed --out "$tree/awk.out" sh -c '
        awk '\''BEGIN { split("name size model path", name, " ") }
            /^Variable = / { split(substr($0, 12), p, "."); c = p[9]; i = p[10]; next }
            { sub(/^[^=]*= /, ""); print "Dev;" name[c] "\t" i "\t" $0 }'\'' "$1" |
            LC_ALL=C sort -t "	" -k1,1 -k2,2n' sh "$tree/data/MGarchive.txt"
    [ "$(wc -l < "$tree/awk.out")" -eq "$items" ] || fail "awk + sort lost records"
}

run_awk  # the reference, and warm caches
cp "$tree/awk.out" "$tree/reference"
run_inventory
echo "HostInventory over $items archive items against awk + sort"
pairs HostInventory run_inventory 'awk + sort' run_awk
row "HostInventory, $items archive items" 'awk | sort > file' '>= 0.15'
