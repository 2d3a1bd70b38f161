#!/bin/sh
# The pipeline's copy steps on large input, whole processes timed the same way (timeloop) in
# alternating pairs:
#  - TreeAssembler over a 50 MB device-configuration XML against sed making one substitution
#    per line of the same file, output to a file (target: at least half of sed's speed);
#  - PkgLister with 3,000 packages against sed over the same input and package list.
# Each TreeAssembler run is checked to write the devices' paths, each PkgLister run to list
# every package.
#   bench_devconf.sh
#   BENCH_MB (default 50) size of the XML in MB; BENCH_PAIRS (default 7) pairs
set -eu

case "$0" in */*) . "${0%/*}/lib.sh" ;; *) . ./lib.sh ;; esac
bench_init
mb=${BENCH_MB:-50}
need "$bin/TreeAssembler" "$bin/PkgLister"
bench_tree
qlx_dirs
printf '#!/bin/sh\necho bench\n' > "$tree/bin/devconf"
chmod 755 "$tree/bin/devconf"
printf '[sleep]\nloop=1000000\ntime=0\n' > "$tree/config/treeassembler.ini"

# A SYSTEM device holding groups of devices with attributes, about $mb MB.
awk -v mb="$mb" 'BEGIN {
    print "<?xml version=\"1.0\" encoding=\"shift_jis\" ?>"
    print "<root date=\"x\" model=\"IA\">"
    print "    <dev type=\"SYSTEM\" label=\"bench system\">"
    size = 0; g = 0
    while (size < mb * 1048576) {
        l1 = "        <dev type=\"group\" id=\"" g "\" phypath=\"/dev/g" g "\" label=\"group " g "\">"
        print l1; size += length(l1) + 1
        for (d = 0; d < 8; d++) {
            l2 = "            <dev type=\"disk\" id=\"" d "\" phypath=\"/dev/sd" d "\" label=\"disk " d "\">"
            l3 = "                <attr name=\"capacity\" label=\"Capacity\">1000204886016</attr>"
            l4 = "            </dev>"
            print l2; print l3; print l4
            size += length(l2) + length(l3) + length(l4) + 3
        }
        print "        </dev>"; size += 15; g++
    }
    print "    </dev>"
    print "</root>"
}' > "$tree/data/big.xml"

size=$(wc -c < "$tree/data/big.xml")

echo "TreeAssembler over $((size / 1048576)) MB against sed"
run_tree() {
    rm -f "$tree/data/out.xml"
    timed "$bin/TreeAssembler" "$tree/data/big.xml" "$tree/data/out.xml"
    grep -q 'path="/SYSTEM/group#0/disk#7"' "$tree/data/out.xml" || fail "TreeAssembler output lacks the paths"
}
run_sed() { timed --out "$tree/data/sed.xml" sed 's/<dev /<dev /' "$tree/data/big.xml"; }
pairs --warm TreeAssembler run_tree sed run_sed
row "TreeAssembler, $((size / 1048576)) MB XML" "sed 's/<dev /<dev /' > file" '>= 0.5'

# ---- PkgLister with 3,000 packages ----
awk 'BEGIN { for (i = 0; i < 3000; i++) printf "pkg%d\t1.%d-2\tMaintainer Name <m%d@example.org>\tutils\n", i, i, i }' \
    > "$tree/data/pkgs.txt"
printf '<?xml version="1.0" encoding="shift_jis" ?>\n<root>\n    <dev type="SYSTEM">\n        <dev type="Package">\n        </dev>\n    </dev>\n</root>\n' \
    > "$tree/data/small.xml"
printf '[pkglister]\nKEYWORD=Package\nCOMMAND=cat %s\nINPUT_FILE=%s\nOUTPUT_FILE=%s\n' \
    "$tree/data/pkgs.txt" "$tree/data/small.xml" "$tree/data/pkg_out.xml" > "$tree/temp/pkglister.ini"
echo "PkgLister with 3,000 packages against sed"
run_pkg() {
    rm -f "$tree/data/pkg_out.xml"
    timed "$bin/PkgLister" -i "$tree/temp/pkglister.ini"
    n=$(grep -c 'name="rpm_license"' "$tree/data/pkg_out.xml")
    [ "$n" = 3000 ] || fail "PkgLister wrote $n packages, not 3000"
}
# the yardstick: one sh that runs sed over the package list and over the XML into one file
run_pkg_sed() {
    timed --out "$tree/data/pkg_sed.txt" sh -c \
        'sed "s/\t/ /g" "$1" && sed "s/<dev /<dev /" "$2"' sh "$tree/data/pkgs.txt" "$tree/data/small.xml"
}
pairs --warm PkgLister run_pkg sed run_pkg_sed
row 'PkgLister, 3000 packages' 'sh with two seds > file' '-'
