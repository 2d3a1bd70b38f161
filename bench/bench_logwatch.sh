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
need "$scan"

bench_tree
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
    ns=$(timed "$scan" "$tree/harderr_words" "$tree/messages" && echo "$ns") ||
        fail "the watcher did not find the keyword line"
}
run_grep() {
    timed --out "$tree/grep.out" grep -F -f "$tree/harderr_words" "$tree/messages"
    [ "$(wc -l < "$tree/grep.out")" -eq 1 ] || fail "grep did not find the keyword line once"
}

echo "log watcher scan of a ${mb} MB log against grep -F -f harderr_words"
pairs 'watcher scan' run_scan 'grep -F -f' run_grep
row "qlxd log watcher scan, ${mb} MB log" 'grep -F -f harderr_words > file' '-'
