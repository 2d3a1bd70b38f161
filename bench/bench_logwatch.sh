#!/bin/sh
# qlxd's system-log watcher: logwatch_scan (a process that makes the watcher scan a whole
# new file for the hard-error keywords, as qlxd's watcher does when the log is new) against
# `grep -F -f harderr_words` with its output to a file, on the same file of BENCH_LOG_MB
# megabytes whose only keyword is on its last line: both must read all of it, and both must
# find that line (checked on each run). Both sides are whole processes timed the same way
# (timeloop), in alternating pairs; ratio = our speed / grep's.
#   bench_logwatch.sh
#   BENCH_LOG_MB (default 200), BENCH_PAIRS (default 7)
set -eu

case "$0" in */*) . "${0%/*}/lib.sh" ;; *) . ./lib.sh ;; esac
bench_init
scan=$drivers/logwatch_scan
mb=${BENCH_LOG_MB:-200}
[ -x "$scan" ] || { echo "bench_logwatch: $scan not built (QLX_BENCH=ON)" >&2; exit 1; }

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
    ns=$("$drivers/timeloop" 1 "$scan" "$tree/harderr_words" "$tree/messages") ||
        { echo "bench_logwatch: the watcher did not find the keyword line" >&2; exit 1; }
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
summary "qlxd log watcher scan, ${mb} MB log" 'grep -F -f harderr_words > file' "$ratios" '-' \
    'speed ratio watcher/grep'
