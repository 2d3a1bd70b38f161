#!/bin/sh
# qlxd's event intake against the yardstick `cat FIFO > file`, with 1 writer of all the
# events and with 4 writers of a quarter each. Each writer is a process that writes one event
# line per write into the FIFO. A run is timed from the start of the writers until the
# closing line, written after all writers ended, is the last line of event_log (of cat's
# output file for the yardstick): the reader keeps FIFO order, so that is the moment every
# event is logged. After each run every event is checked to be logged exactly once and
# intact, across all event_log generations (intake_drive keeps each rotated file).
# qlxd starts afresh, with an empty log directory, for each run.
#   bench_events.sh
#   BENCH_EVENTS (default 100000) events per run; BENCH_PAIRS (default 7) pairs of runs
set -eu

case "$0" in */*) . "${0%/*}/lib.sh" ;; *) . ./lib.sh ;; esac
bench_init
events=${BENCH_EVENTS:-100000}
qlxd=$bin/qlxd
need "$qlxd" "$drivers/intake_drive"

bench_tree
qlx_dirs "$tree/qlxpipe"
printf '#!/bin/sh\nexit 0\n' > "$tree/bin/stub.sh"
chmod 755 "$tree/bin/stub.sh"
for m in allmodcall parts prognosis diag; do echo "$m stub.sh $m 10"; done > "$tree/config/qlx_modules"
printf '[qlxd]\nport_no=%s\n' "$(free_port 1)" > "$tree/config/qlxd.conf"
printf '[qlxd]\nbound_ip_address=127.0.0.1\n' > "$tree/config/common.ini"
mkfifo "$tree/qlxpipe" "$tree/catpipe"

qlxd_ready() { grep -q 'qlx_pipe is ready now' "$tree/log/qlxd_log"; }

# run_qlxd: ns = nanoseconds of one checked run of $writers x $each events through qlxd
run_qlxd() {
    rm -rf "$tree/log" "$tree/keep"
    mkdir "$tree/log" "$tree/keep"
    (cd "$tree/temp" && exec "$qlxd" -d A) > /dev/null 2>&1 &
    qpid=$!
    bench_bg "$qpid"
    wait_for 20 qlxd_ready || fail "qlxd did not get ready"
    ns=$("$drivers/intake_drive" run "$tree/qlxpipe" "$tree/log/event_log" "$writers" "$each" "$tree/keep") || exit 1
    "$drivers/intake_drive" check "$writers" "$each" "$tree/keep" "$tree/log"/event_log* > /dev/null || exit 1
    bench_stop "$qpid"
}

# run_cat: ns = nanoseconds of one checked run through cat
run_cat() {
    rm -rf "$tree/log" "$tree/keep"
    mkdir "$tree/log" "$tree/keep"
    cat "$tree/catpipe" > "$tree/log/cat_out" &
    cpid=$!
    bench_bg "$cpid"
    # the keeper watches here too, so that both sides carry its (small) load
    ns=$("$drivers/intake_drive" run "$tree/catpipe" "$tree/log/cat_out" "$writers" "$each" "$tree/keep") || exit 1
    bench_wait "$cpid" || fail "cat failed"
    "$drivers/intake_drive" check "$writers" "$each" "$tree/keep" "$tree/log/cat_out" > /dev/null || exit 1
}

measure() {  # <writers> <target>
    writers=$1
    each=$((events / writers))
    echo "event intake, $writers writer(s) x $each events, each logged once (checked)"
    pairs qlxd run_qlxd cat run_cat
    row "event intake, $writers writer(s) x $each" 'cat FIFO > file' "$2"
}

measure 1 '>= 0.9'
measure 4 '>= 0.9'
