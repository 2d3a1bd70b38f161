#!/bin/sh
# qlxd's system-log watcher: bench_logscan_scan (the watcher's scan of a whole new file for
# the hard-error keywords, timed per scan by Google Benchmark over at least 2 seconds)
# against `grep -F -f harderr_words` on the same file of BENCH_LOG_MB megabytes, whose only
# keyword is on its last line: both must read all of it, and both must find that line
# (checked on each run). Alternating pairs; ratio = our speed / grep's.
#   bench_logwatch.sh
#   BENCH_LOG_MB (default 200), BENCH_PAIRS (default 7)
set -eu

case "$0" in */*) . "${0%/*}/lib.sh" ;; *) . ./lib.sh ;; esac
bench_init
scan=$drivers/bench_logscan_scan
mb=${BENCH_LOG_MB:-200}
if [ ! -x "$scan" ]; then
    echo "bench_logwatch: $scan not built (needs Google Benchmark and QLX_BENCH=ON); nothing measured"
    exit 0
fi

tree=$(mktemp -d /tmp/bench_logwatch.XXXXXX)
trap 'rm -rf "$tree"' EXIT
trap 'exit 130' INT TERM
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
    head -c "$((mb * 1024 * 1024))" > "$tree/messages"
echo 'Dec 17 10:00:01 host kernel: [ 1235.000000] mce: [Hardware Error]: Machine check events logged' >> "$tree/messages"
sync "$tree/messages"

run_scan() {
    out=$(BENCH_LOG="$tree/messages" BENCH_WORDS="$tree/harderr_words" "$scan" --benchmark_format=csv 2>/dev/null) ||
        { echo "bench_logwatch: $scan failed" >&2; exit 1; }
    # name,iterations,real_time,cpu_time,time_unit,...,found
    ns=$(echo "$out" | awk -F, '/^"?BM_LogWatcherScan/ { printf "%d", $3 * 1e6 }')
    found=$(echo "$out" | awk -F, '/^"?BM_LogWatcherScan/ { print $NF + 0 }')
    [ -n "$ns" ] && [ "$found" = 1 ] || { echo "bench_logwatch: the scan did not find the keyword line" >&2; exit 1; }
}
run_grep() {
    rm -f "$tree/grep.out"
    ns=$(TIMELOOP_OUT="$tree/grep.out" "$drivers/timeloop" 1 grep -F -f "$tree/harderr_words" "$tree/messages") || exit 1
    [ "$(wc -l < "$tree/grep.out")" -eq 1 ] || { echo "bench_logwatch: grep did not find the keyword line once" >&2; exit 1; }
}

echo "log watcher scan of a ${mb} MB log against grep -F -f harderr_words"
ratios=$tree/ratios
: > "$ratios"
p=1
while [ "$p" -le "$pairs" ]; do
    if ours_first "$p"; then
        run_scan; o=$ns; run_grep; g=$ns
    else
        run_grep; g=$ns; run_scan; o=$ns
    fi
    r=$(div "$g" "$o")
    echo "$r" >> "$ratios"
    echo "  pair $p: watcher scan $(ms "$o") ms, grep -F -f $(ms "$g") ms, speed ratio $r"
    p=$((p + 1))
done
summary "qlxd log watcher scan, ${mb} MB log" 'grep -F -f harderr_words' "$ratios" '-' \
    'speed ratio watcher/grep'
