#!/bin/sh
# qlxd's operator service against yardsticks, in alternating pairs:
#   1. round trip: one connection that logs in once (from 127.0.0.2, so that qlxd asks for
#      the login) and then sends BENCH_STATUS "status" requests, each after the whole reply
#      to the one before, against the same client on line_server, a poll-loop line server in
#      C that answers each line with the very bytes of qlxd's status reply;
#   2. module start: BENCH_MODULES runs of the module "true" (/bin/true) through the operator
#      protocol on one logged-in connection, against a sh loop running /bin/true as often;
#      for reference also module_server (the least possible process start behind the
#      protocol: session, pipe, /dev/null, the environment with REMOTEHOST; none of the
#      runner's steps: no time limit, trace, lock, CRLF conversion or disposition reset)
#      against the same sh loop.
# Every reply must end with "__over__ 0 0" (op_drive checks each), the sh loop must exit 0.
#   bench_qlxd.sh
#   BENCH_STATUS (default 20000), BENCH_MODULES (default 2000), BENCH_PAIRS (default 7)
set -eu

case "$0" in */*) . "${0%/*}/lib.sh" ;; *) . ./lib.sh ;; esac
bench_init
n_status=${BENCH_STATUS:-20000}
n_modules=${BENCH_MODULES:-2000}
qlxd=$bin/qlxd
[ -x "$qlxd" ] || { echo "bench_qlxd: $qlxd not found" >&2; exit 1; }

tree=$(mktemp -d /tmp/bench_qlxd.XXXXXX)
qpid=
lpid=
mpid=
cleanup() {
    if [ -n "$qpid" ]; then kill "$qpid" 2>/dev/null || true; wait "$qpid" 2>/dev/null || true; fi
    if [ -n "$lpid" ]; then kill "$lpid" 2>/dev/null || true; wait "$lpid" 2>/dev/null || true; fi
    if [ -n "$mpid" ]; then kill "$mpid" 2>/dev/null || true; wait "$mpid" 2>/dev/null || true; fi
    [ -n "${BENCH_KEEP_TREE:-}" ] && echo "kept $tree" >&2 || rm -rf "$tree"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$tree/bin" "$tree/config" "$tree/data" "$tree/log" "$tree/temp" "$tree/update"
mkfifo "$tree/qlxpipe"
ln -s /bin/true "$tree/bin/true"
port=$(free_port 2)
printf 'status - status 0\nlogin - login 0\nquit - quit 0\ntrue true true 10\n' > "$tree/config/qlx_modules"
printf '[qlxd]\nport_no=%s\n' "$port" > "$tree/config/qlxd.conf"
printf '[qlxd]\nbound_ip_address=127.0.0.1\n' > "$tree/config/common.ini"
# the password file: sha256("<password>:<salt>") and the salt
salt=benchslt
printf '%s %s\n' "$(printf '%s' "bench-password:$salt" | sha256sum | cut -d' ' -f1)" "$salt" \
    > "$tree/data/password"
chmod 600 "$tree/data/password"

# start_in_tree <command...>: starts the command in the background with the tree's QLX_
# directories in its environment (qlxd's, and so its modules'; the sh loop keeps the
# environment the script has); the background shell becomes the command, so $! is its pid
start_in_tree() {
    exec env QLX_bin="$tree/bin" QLX_config="$tree/config" QLX_data="$tree/data" \
        QLX_log="$tree/log" QLX_temp="$tree/temp" QLX_update="$tree/update" \
        QLX_PIPE="$tree/qlxpipe" "$@"
}
start_in_tree "$qlxd" -d A -N 0 > /dev/null 2>&1 &
qpid=$!

client() { "$drivers/op_drive" --from 127.0.0.2 "$@"; }
ours() { client --login "$tree/data/password" "$port" "$@"; }
wait_for 20 ours 1 status > /dev/null || { echo "bench_qlxd: qlxd does not answer on port $port" >&2; exit 1; }
client --login "$tree/data/password" --save "$tree/status_reply" "$port" 1 status > /dev/null

"$drivers/line_server" "$tree/status_reply" > "$tree/line_port" &
lpid=$!
wait_for 10 test -s "$tree/line_port" || { echo "bench_qlxd: line_server did not start" >&2; exit 1; }
lport=$(cat "$tree/line_port")
# The reference server runs with the environment qlxd's modules get (qlxd's own).
start_in_tree "$drivers/module_server" "$tree/bin/true" > "$tree/module_port" &
mpid=$!
wait_for 10 test -s "$tree/module_port" || { echo "bench_qlxd: module_server did not start" >&2; exit 1; }
mport=$(cat "$tree/module_port")

ours_name=qlxd
# pairs_of <hot path> <target> <yardstick short name> <yardstick>: runs ours_run and yard_run
# alternately (each leaves its nanoseconds in $ns); the ratio is yardstick time / our time
pairs_of() {
    ratios=$tree/ratios.$(echo "$1" | tr -c 'a-z0-9\n' _)
    : > "$ratios"
    p=1
    while [ "$p" -le "$pairs" ]; do
        if ours_first "$p"; then
            ours_run; o=$ns; yard_run; y=$ns
        else
            yard_run; y=$ns; ours_run; o=$ns
        fi
        r=$(div "$y" "$o")
        echo "$r" >> "$ratios"
        echo "  pair $p: $ours_name $(ms "$o") ms, $3 $(ms "$y") ms, speed ratio $r"
        p=$((p + 1))
    done
    summary "$1" "$4" "$ratios" "$2" "speed ratio $ours_name/$3"
}

echo "operator round trip: login once, $n_status x status on one connection"
ours_run() { ns=$(ours "$n_status" status) || exit 1; }
yard_run() { ns=$(client "$lport" "$n_status" status) || exit 1; }
pairs_of "operator round trip, $n_status status" '>= 0.9' line_server 'C poll-loop line server'

echo "module start: $n_modules runs of module true (/bin/true) through the operator protocol"
ours_run() { ns=$(ours "$n_modules" true) || exit 1; }
yard_run() {
    ns=$("$drivers/timeloop" 1 sh -c 'i=0; while [ "$i" -lt "$1" ]; do /bin/true || exit 1; i=$((i + 1)); done' \
        sh "$n_modules") || exit 1
}
pairs_of "module start, $n_modules x /bin/true" '>= 0.8' 'sh loop' 'sh loop of /bin/true'

echo "module start (reference): $n_modules runs of /bin/true through module_server, the least possible process start (no time limit, trace, lock, CRLF conversion or disposition reset)"
ours_name=module_server
ours_run() { ns=$(client "$mport" "$n_modules" true) || exit 1; }
pairs_of "module_server: least possible start, no runner steps" '-' 'sh loop' 'sh loop of /bin/true'
