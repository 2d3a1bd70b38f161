#!/bin/sh
# logscan over a synthetic system log of BENCH_LOG_MB megabytes (default 200) with a
# realistic share of server-agent lines (1 line in 40; one in 5000 of them a dictionary hit,
# each a run of parts), against the yardstick `grep -F -f words`, words being the agent's
# component tokens logscan looks for: the lines a pre-filter has to find. For reference also
# against `grep -F` of the one tag the log's agent lines carry (a single fixed string is what
# grep searches fastest). Both run in the same
# private mount namespace (the log bound at /var/log) and are timed the same way, in
# alternating pairs; logscan starts each run with an empty data directory, so it reads the
# whole log. Checked after each run: logscan read every line and found every dictionary hit;
# grep's output holds every agent line. At the end one more run of logscan reports its peak
# resident memory, which must stay far below the log size (logscan streams the log).
#   bench_logscan.sh
#   BENCH_LOG_MB (default 200), BENCH_PAIRS (default 7)
# logscan reads /var/log/messages: the runs happen in a private mount namespace (root and
# unshare -m needed; without them the script says so and exits 0).
set -eu

case "$0" in */*) . "${0%/*}/lib.sh" ;; *) . ./lib.sh ;; esac
bench_init
logscan=$bin/logscan
mb=${BENCH_LOG_MB:-200}
need "$logscan"
need_cmd python3 "to build the dictionary"
if [ "$(id -u)" != 0 ] || ! unshare -m --propagation private /bin/true 2>/dev/null; then
    echo "bench_logscan: needs root and mount namespaces (unshare -m); nothing measured"
    exit 0
fi

bench_tree
qlx_dirs
mkdir "$tree/varlog"
export TZ=UTC0

# parts and get stand-ins: every finding costs one run of parts
printf '#!/bin/sh\nexit 0\n' > "$tree/bin/parts"
printf '#!/bin/sh\necho QX-W3X-BENCH\n' > "$tree/bin/get"
chmod 755 "$tree/bin/parts" "$tree/bin/get"

# a dictionary of 500 event ids (1000..1499); one agent line in 5000 carries a known id
python3 - "$tree/update/sys_evtlog_classify_dic" <<'PY'
import struct, sys
n = 500
with open(sys.argv[1], "wb") as f:
    f.write(b"\0" * 44 + struct.pack("<i", n) + b"\0" * 16)
    for i in range(n):
        f.write(b"\0" * 8 + struct.pack("<i", 1000 + i) + b"\0" * 4 + struct.pack("<i", i % 2) +
                b"\0" * 16 + struct.pack("<i", i) + b"\0" * 24)
PY

log="$tree/varlog/messages"
echo "bench_logscan: writing a ${mb} MB log"
awk -v limit=$((mb * 1024 * 1024)) -v m="$(date -u +%b)" 'BEGIN {
    srand(7); size = 0; n = 0
    split("Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec", mon, " ")
    while (size < limit) {
        n++
        # all in the current month (UTC, as the bench runs), so no line counts as last year
        ts = sprintf("%s %2d %02d:%02d:%02d", m, 1 + n % 28, n % 24, n % 60, (n * 7) % 60)
        if (n % 40 == 0) {
            id = (n % 200000 == 0) ? 1000 + (n / 200000) % 500 : 2000 + n % 5000
            line = sprintf("%s host01 ZNPKqag: ERROR %d SB#%d-DISK#%d agent event text number %d", ts, id, n % 4, n % 16, n)
        } else if (n % 7 == 0) {
            line = sprintf("%s host01 kernel: [%d.%06d] sd 0:0:%d:0: [sd%c] attached SCSI disk", ts, n / 1000, n % 1000000, n % 8, 97 + n % 20)
        } else {
            line = sprintf("%s host01 systemd[1]: Started session %d of user root by the periodic job runner.", ts, n)
        }
        print line
        size += length(line) + 1
    }
}' > "$log"
bytes=$(wc -c < "$log")
lines=$(wc -l < "$log")
# the agent's component tokens (the fifth token of an agent line)
printf '%s\n' 'ZNPKqag:' 'znqagipm:' 'ssw' 'znqagssw' > "$tree/words"
agent_lines=$(grep -c 'ZNPKqag:' "$log" || true)
hits=$(awk '$5 == "ZNPKqag:" && $7 >= 1000 && $7 < 1500' "$log" | wc -l)
sync "$log"
echo "bench_logscan: log $((bytes / 1048576)) MB, $lines lines, $agent_lines agent lines, $hits dictionary hits"

# in_ns <command...>: the command in a private mount namespace with the log at /var/log
printf '#!/bin/sh\nmount --bind "%s" /var/log || exit 90\nexec "$@"\n' "$tree/varlog" > "$tree/in_ns"
chmod 755 "$tree/in_ns"
in_ns() { unshare -m --propagation private "$tree/in_ns" "$@"; }

run_logscan() {
    rm -rf "$tree/data" "$tree/log"
    mkdir "$tree/data" "$tree/log"
    ns=$(timed unshare -m --propagation private "$tree/in_ns" "$logscan" -olaunch && echo "$ns") ||
        { tail -20 "$tree/log/ana_mb.trc" >&2; exit 1; }
    got=$(grep -o '[0-9]* line(s) read, [0-9]* finding(s)\.' "$tree/log/ana_mb.trc" | tail -1)
    [ "$got" = "$lines line(s) read, $hits finding(s)." ] ||
        fail "logscan reported \"$got\", not $lines lines and $hits findings"
}

# run_grep <grep arguments...>
run_grep() {
    timed --out "$tree/grep.out" unshare -m --propagation private "$tree/in_ns" grep "$@" /var/log/messages
    got=$(wc -l < "$tree/grep.out")
    [ "$got" -eq "$agent_lines" ] || fail "grep found $got lines, not $agent_lines"
}

echo "logscan -olaunch over the whole log against grep -F -f words"
echo "(and, for reference, against grep -F of the agent's tag \"ZNPKqag:\" alone)"
pairs logscan run_logscan 'grep -F -f' 'run_grep -F -f "$tree/words"' 'grep -F tag' "run_grep -F 'ZNPKqag:'"
row "logscan, ${mb} MB log" 'grep -F -f words > file' '>= 0.8'
row --yard 2 "logscan, ${mb} MB log (reference)" "grep -F 'ZNPKqag:'" '-'

if [ -x /usr/bin/time ]; then
    rm -rf "$tree/data" "$tree/log"
    mkdir "$tree/data" "$tree/log"
    in_ns /usr/bin/time -v -o "$tree/time.txt" "$logscan" -olaunch || fail "logscan failed"
    rss_kb=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$tree/time.txt")
    echo "  logscan peak RSS ${rss_kb} kB ($(awk -v r="$rss_kb" -v b="$bytes" 'BEGIN { printf "%.2f%%", r * 1024 * 100 / b }') of the log)"
fi
