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
[ -x "$qlxd" ] || { echo "bench_events: $qlxd not found" >&2; exit 1; }

tree=$(mktemp -d /tmp/bench_events.XXXXXX)
qpid=
cpid=
cleanup() {
    if [ -n "$qpid" ]; then kill "$qpid" 2>/dev/null || true; wait "$qpid" 2>/dev/null || true; fi
    if [ -n "$cpid" ]; then kill "$cpid" 2>/dev/null || true; fi
    rm -rf "$tree"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$tree/bin" "$tree/config" "$tree/data" "$tree/temp" "$tree/update"
printf '#!/bin/sh\nexit 0\n' > "$tree/bin/stub.sh"
chmod 755 "$tree/bin/stub.sh"
for m in allmodcall parts prognosis diag; do echo "$m stub.sh $m 10"; done > "$tree/config/qlx_modules"
printf '[qlxd]\nport_no=%s\n' "$(free_port 1)" > "$tree/config/qlxd.conf"
printf '[qlxd]\nbound_ip_address=127.0.0.1\n' > "$tree/config/common.ini"
mkfifo "$tree/qlxpipe" "$tree/catpipe"
export QLX_bin="$tree/bin" QLX_config="$tree/config" QLX_data="$tree/data" QLX_log="$tree/log"
export QLX_temp="$tree/temp" QLX_update="$tree/update" QLX_PIPE="$tree/qlxpipe"

qlxd_ready() { grep -q 'qlx_pipe is ready now' "$tree/log/qlxd_log"; }

# run_qlxd <writers> <each>: ns = nanoseconds of one checked run through qlxd
run_qlxd() {
    rm -rf "$tree/log" "$tree/keep"
    mkdir "$tree/log" "$tree/keep"
    (cd "$tree/temp" && exec "$qlxd" -d A) > /dev/null 2>&1 &
    qpid=$!
    wait_for 20 qlxd_ready || { echo "bench_events: qlxd did not get ready" >&2; exit 1; }
    ns=$("$drivers/intake_drive" run "$tree/qlxpipe" "$tree/log/event_log" "$1" "$2" "$tree/keep") || exit 1
    "$drivers/intake_drive" check "$1" "$2" "$tree/keep" "$tree/log"/event_log* > /dev/null || exit 1
    kill "$qpid"
    wait "$qpid" 2>/dev/null || true
    qpid=
}

# run_cat <writers> <each>: ns = nanoseconds of one checked run through cat
run_cat() {
    rm -rf "$tree/log" "$tree/keep"
    mkdir "$tree/log" "$tree/keep"
    cat "$tree/catpipe" > "$tree/log/cat_out" &
    cpid=$!
    # the keeper watches here too, so that both sides carry its (small) load
    ns=$("$drivers/intake_drive" run "$tree/catpipe" "$tree/log/cat_out" "$1" "$2" "$tree/keep") || exit 1
    wait "$cpid" || { echo "bench_events: cat failed" >&2; exit 1; }
    cpid=
    "$drivers/intake_drive" check "$1" "$2" "$tree/keep" "$tree/log/cat_out" > /dev/null || exit 1
}

measure() {
    writers=$1
    each=$((events / writers))
    ratios=$tree/ratios.$writers
    : > "$ratios"
    echo "event intake, $writers writer(s) x $each events, each logged once (checked)"
    p=1
    while [ "$p" -le "$pairs" ]; do
        if ours_first "$p"; then
            run_qlxd "$writers" "$each"; q=$ns
            run_cat "$writers" "$each"; c=$ns
        else
            run_cat "$writers" "$each"; c=$ns
            run_qlxd "$writers" "$each"; q=$ns
        fi
        r=$(div "$c" "$q")
        echo "$r" >> "$ratios"
        echo "  pair $p: qlxd $(ms "$q") ms, cat $(ms "$c") ms, speed ratio qlxd/cat $r"
        p=$((p + 1))
    done
    summary "event intake, $writers writer(s) x $each" 'cat FIFO > file' "$ratios" "$2" \
        'speed ratio qlxd/cat'
}

measure 1 '>= 0.9'
measure 4 '>= 0.9'
