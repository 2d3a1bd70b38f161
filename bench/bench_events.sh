#!/bin/sh
# qlxd's event intake and its system-log scan against plain tools:
#  1. FIFO intake: the time a writer needs to push EVENTS event lines through qlxd's FIFO,
#     against the same writer with cat draining a FIFO (ratio qlxd / cat).
#  2. Log scan: bench_logscan_scan (the log watcher's scan) over a log of LOG_MB megabytes
#     without any keyword, against grep -F -f harderr_words on the same file (ratio ours / grep).
#   bench_events.sh [build-dir]   build-dir holds bin/qlxd and bench/bench_logscan_scan
#                                 (default: ../build)
#   EVENTS (default 300000), LOG_MB (default 200), BENCH_RUNS (default 3, best run counts)
set -eu

case "$0" in */*) here=${0%/*} ;; *) here=. ;; esac
build=$(cd "${1:-${QLX_BUILD_DIR:-$here/../build}}" && pwd)
qlxd=$build/bin/qlxd
scan=$build/bench/bench_logscan_scan
events=${EVENTS:-300000}
log_mb=${LOG_MB:-200}
runs=${BENCH_RUNS:-3}
[ -x "$qlxd" ] || { echo "bench_events: $qlxd not found" >&2; exit 1; }

tree=$(mktemp -d /tmp/bench_events.XXXXXX)
qpid=
cleanup() {
    [ -n "$qpid" ] && kill "$qpid" 2>/dev/null || true
    rm -rf "$tree"
}
trap cleanup EXIT INT TERM

now_ns() { date +%s%N; }
# best_ms <command...>: the shortest of $runs runs in milliseconds
best_ms() {
    best=
    i=0
    while [ "$i" -lt "$runs" ]; do
        t0=$(now_ns)
        "$@" >/dev/null 2>&1 || true
        t1=$(now_ns)
        ms=$(( (t1 - t0) / 1000000 ))
        if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
        i=$((i + 1))
    done
    [ "$best" -gt 0 ] || best=1
    echo "$best"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# ---- 1. FIFO intake --------------------------------------------------------------------------
mkdir -p "$tree/bin" "$tree/config" "$tree/data" "$tree/log" "$tree/temp" "$tree/update"
printf '#!/bin/sh\nexit 0\n' > "$tree/bin/stub.sh"
chmod 755 "$tree/bin/stub.sh"
for m in allmodcall parts prognosis diag; do echo "$m stub.sh $m 10"; done > "$tree/config/qlx_modules"
port=$(( 20000 + $$ % 30000 ))
printf '[qlxd]\nport_no=%s\n' "$port" > "$tree/config/qlxd.conf"
mkfifo "$tree/qlxpipe" "$tree/catpipe"
awk -v n="$events" 'BEGIN { for (i = 0; i < n; i++) printf "I0000:bench event %08d with some text to carry along\n", i }' > "$tree/events"

export QLX_bin="$tree/bin" QLX_config="$tree/config" QLX_data="$tree/data" QLX_log="$tree/log"
export QLX_temp="$tree/temp" QLX_update="$tree/update" QLX_PIPE="$tree/qlxpipe"
(cd "$tree/temp" && exec "$qlxd" -d A) &
qpid=$!
i=0
until grep -q 'qlx_pipe is ready now' "$tree/log/qlxd_log" 2>/dev/null; do
    i=$((i + 1))
    [ "$i" -lt 200 ] || { echo "bench_events: qlxd did not get ready" >&2; exit 1; }
    sleep 0.05
done

into_qlxd() { cat "$tree/events" > "$tree/qlxpipe"; }
into_cat() {
    cat "$tree/catpipe" > /dev/null &
    cat "$tree/events" > "$tree/catpipe"
    wait
}
cat "$tree/events" > /dev/null
q_ms=$(best_ms into_qlxd)
c_ms=$(best_ms into_cat)
kill "$qpid" 2>/dev/null || true
wait "$qpid" 2>/dev/null || true
qpid=
bytes=$(wc -c < "$tree/events")
echo "fifo intake: $events events ($bytes bytes): qlxd ${q_ms} ms, cat ${c_ms} ms, ratio qlxd/cat $(ratio "$q_ms" "$c_ms")"

# ---- 2. Log scan -----------------------------------------------------------------------------
if [ ! -x "$scan" ]; then
    echo "log scan: $scan not built (needs Google Benchmark and QLX_BENCH=ON); skipped"
    exit 0
fi
rm -f "$tree/events"
cat > "$tree/harderr_words" <<'W'
# hard-error keywords
I/O error
Machine Check
Hardware Error
EXT4-fs error
Out of memory
Call Trace
kernel BUG
Medium Error
SCSI error
end_request
W
yes 'Dec 17 10:00:00 host kernel: [ 1234.567890] usb 1-1: new high-speed USB device number 3 using xhci_hcd' |
    head -c "$((log_mb * 1024 * 1024))" > "$tree/messages"
cat "$tree/messages" > /dev/null
g_ms=$(best_ms grep -F -f "$tree/harderr_words" "$tree/messages")
s_ms=$(BENCH_LOG="$tree/messages" BENCH_WORDS="$tree/harderr_words" "$scan" --benchmark_format=csv 2>/dev/null |
    awk -F, '/^"?BM_LogWatcherScan/ { printf "%d", $3 + 0.5 }')
[ -n "$s_ms" ] && [ "$s_ms" -gt 0 ] || s_ms=1
echo "log scan: ${log_mb} MB: watcher ${s_ms} ms, grep -F -f ${g_ms} ms, ratio watcher/grep $(ratio "$s_ms" "$g_ms")"
