#!/bin/sh
# logscan over a synthetic system log of BENCH_LOG_MB megabytes (default 200) with a
# realistic share of server-agent lines (1 line in 40; one in 5000 of them a dictionary hit, each a run of parts),
# against the yardstick `grep -c` for the agent's tag on the same file. Prints both times,
# their ratio and logscan's peak resident memory, which must stay far below the log size
# (logscan streams the log; it never holds it whole).
#   bench_logscan.sh [bin-dir]   bin-dir holds the built logscan (default: ../build/bin)
# logscan reads /var/log/messages: the run happens in a private mount namespace (root and
# unshare -m needed; without them the script says so and exits 0).
set -eu

case "$0" in */*) here=${0%/*} ;; *) here=. ;; esac
bindir=${1:-${QLX_BIN_DIR:-$here/../build/bin}}
logscan=$(cd "$bindir" && pwd)/logscan
mb=${BENCH_LOG_MB:-200}
[ -x "$logscan" ] || { echo "bench_logscan: $logscan not found" >&2; exit 1; }
command -v python3 >/dev/null || { echo "bench_logscan: python3 is needed to build the dictionary" >&2; exit 1; }
if [ "$(id -u)" != 0 ] || ! unshare -m --propagation private /bin/true 2>/dev/null; then
    echo "bench_logscan: needs root and mount namespaces (unshare -m); nothing measured"
    exit 0
fi

tree=$(mktemp -d /tmp/bench_logscan.XXXXXX)
trap 'rm -rf "$tree"' EXIT INT TERM
mkdir -p "$tree/bin" "$tree/config" "$tree/data" "$tree/log" "$tree/temp" "$tree/update" "$tree/varlog"
export QLX_bin="$tree/bin" QLX_config="$tree/config" QLX_data="$tree/data" QLX_log="$tree/log"
export QLX_temp="$tree/temp" QLX_update="$tree/update" QLX_PIPE="$tree/nopipe" TZ=UTC0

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
agent_lines=$(grep -c 'ZNPKqag:' "$log" || true)

now_ns() { date +%s%N; }

t0=$(now_ns)
grep -c 'ZNPKqag:' "$log" > /dev/null || true
t1=$(now_ns)
grep_ms=$(( (t1 - t0) / 1000000 ))

timefile="$tree/time.txt"
t0=$(now_ns)
unshare -m --propagation private /bin/sh -c '
    mount --bind "$1" /var/log || exit 90
    shift
    exec "$@"' sh "$tree/varlog" /usr/bin/time -v -o "$timefile" "$logscan" -olaunch
rc=$?
t1=$(now_ns)
logscan_ms=$(( (t1 - t0) / 1000000 ))
[ "$rc" -eq 0 ] || { echo "bench_logscan: logscan ended with $rc" >&2; tail -20 "$tree/log/ana_mb.trc" >&2; exit 1; }
rss_kb=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$timefile")
findings=$(grep -o '[0-9]* finding(s)\.' "$tree/log/ana_mb.trc" | tail -1 | cut -d' ' -f1)

[ "$grep_ms" -gt 0 ] || grep_ms=1
echo "bench_logscan: log $((bytes / 1048576)) MB, $agent_lines agent lines, ${findings:-?} findings handed to parts"
echo "bench_logscan: logscan ${logscan_ms} ms, grep -c ${grep_ms} ms, ratio $(awk -v a="$logscan_ms" -v b="$grep_ms" 'BEGIN { printf "%.2f", a / b }')"
echo "bench_logscan: logscan peak RSS ${rss_kb} kB ($(awk -v r="$rss_kb" -v b="$bytes" 'BEGIN { printf "%.2f%%", r * 1024 * 100 / b }') of the log)"
