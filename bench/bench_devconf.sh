#!/bin/sh
# The pipeline's copy steps on large input:
#  - TreeAssembler over a 50 MB device-configuration XML against sed making one substitution
#    per line of the same file (target: at least half of sed's speed, ratio <= 2.00);
#  - PkgLister with 3,000 packages against sed over the same input and package list.
# Runs alternate between ours and the yardstick; min and median seconds are printed.
#   bench_devconf.sh [bin-dir]   bin-dir holds the built programs (default: ../build/bin)
#   BENCH_RUNS                   runs per program (default 5)
#   BENCH_MB                     size of the XML in MB (default 50)
set -eu

case "$0" in */*) here=${0%/*} ;; *) here=. ;; esac
bindir=$(cd "${1:-${QLX_BIN_DIR:-$here/../build/bin}}" && pwd)
runs=${BENCH_RUNS:-5}
mb=${BENCH_MB:-50}
for p in TreeAssembler PkgLister; do
    [ -x "$bindir/$p" ] || { echo "bench_devconf: $bindir/$p not found" >&2; exit 1; }
done

tree=$(mktemp -d /tmp/bench_devconf.XXXXXX)
trap 'rm -rf "$tree"' EXIT INT TERM
mkdir -p "$tree/bin" "$tree/config" "$tree/data" "$tree/log" "$tree/temp"
export QLX_bin="$tree/bin" QLX_config="$tree/config" QLX_data="$tree/data" QLX_log="$tree/log"
export QLX_temp="$tree/temp" QLX_PIPE="$tree/nopipe"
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

now_ns() { date +%s%N; }
secs() { awk -v ns="$1" 'BEGIN { printf "%.3f", ns / 1e9 }'; }
# time_ns <command...>: nanoseconds of one run (the command must succeed)
time_ns() {
    t0=$(now_ns)
    "$@" > /dev/null
    t1=$(now_ns)
    echo $((t1 - t0))
}
stats() { sort -n | awk '{ v[NR] = $1 } END { printf "%d %d\n", v[1], v[int((NR + 1) / 2)] }'; }

run_tree() { "$bindir/TreeAssembler" "$tree/data/big.xml" "$tree/data/out.xml"; }
run_sed() { sed 's/<dev /<dev /' "$tree/data/big.xml" > "$tree/data/sed.xml"; }

: > "$tree/ours"; : > "$tree/yard"
i=0
while [ "$i" -lt "$runs" ]; do
    time_ns run_tree >> "$tree/ours"
    time_ns run_sed >> "$tree/yard"
    i=$((i + 1))
done
grep -q 'path="/SYSTEM/group#0/disk#7"' "$tree/data/out.xml" ||
    { echo "bench_devconf: TreeAssembler output lacks the paths" >&2; exit 1; }
set -- $(stats < "$tree/ours") $(stats < "$tree/yard")
size=$(wc -c < "$tree/data/big.xml")
echo "bench_devconf: TreeAssembler over $((size / 1048576)) MB, $runs runs each (seconds)"
printf '  TreeAssembler min %s median %s\n' "$(secs "$1")" "$(secs "$2")"
printf '  sed           min %s median %s\n' "$(secs "$3")" "$(secs "$4")"
awk -v a="$1" -v b="$3" -v c="$2" -v d="$4" 'BEGIN {
    printf "  time ratio ours/sed: min %.2f median %.2f (target <= 2.00)\n", a / b, c / d }'

# ---- PkgLister with 3,000 packages ----
awk 'BEGIN { for (i = 0; i < 3000; i++) printf "pkg%d\t1.%d-2\tMaintainer Name <m%d@example.org>\tutils\n", i, i, i }' \
    > "$tree/data/pkgs.txt"
printf '<?xml version="1.0" encoding="shift_jis" ?>\n<root>\n    <dev type="SYSTEM">\n        <dev type="Package">\n        </dev>\n    </dev>\n</root>\n' \
    > "$tree/data/small.xml"
printf '[pkglister]\nKEYWORD=Package\nCOMMAND=cat %s\nINPUT_FILE=%s\nOUTPUT_FILE=%s\n' \
    "$tree/data/pkgs.txt" "$tree/data/small.xml" "$tree/data/pkg_out.xml" > "$tree/temp/pkglister.ini"
run_pkg() { "$bindir/PkgLister" -i "$tree/temp/pkglister.ini"; }
run_pkg_sed() {
    sed 's/\t/ /g' "$tree/data/pkgs.txt" > "$tree/data/pkg_sed.txt"
    sed 's/<dev /<dev /' "$tree/data/small.xml" >> "$tree/data/pkg_sed.txt"
}
: > "$tree/ours"; : > "$tree/yard"
i=0
while [ "$i" -lt "$runs" ]; do
    time_ns run_pkg >> "$tree/ours"
    time_ns run_pkg_sed >> "$tree/yard"
    i=$((i + 1))
done
n=$(grep -c 'name="rpm_license"' "$tree/data/pkg_out.xml")
[ "$n" = 3000 ] || { echo "bench_devconf: PkgLister wrote $n packages, not 3000" >&2; exit 1; }
set -- $(stats < "$tree/ours") $(stats < "$tree/yard")
echo "bench_devconf: PkgLister with 3,000 packages, $runs runs each (seconds)"
printf '  PkgLister     min %s median %s\n' "$(secs "$1")" "$(secs "$2")"
printf '  sed           min %s median %s\n' "$(secs "$3")" "$(secs "$4")"
awk -v a="$1" -v b="$3" -v c="$2" -v d="$4" 'BEGIN {
    printf "  time ratio ours/sed: min %.2f median %.2f\n", a / b, c / d }'
