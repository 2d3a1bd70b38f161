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
need "$qlxd" "$drivers/op_drive" "$drivers/line_server" "$drivers/module_server"

# the tree's QLX_ directories are in the environment of qlxd (and so of its modules), of
# module_server and of the sh loop alike
bench_tree
qlx_dirs "$tree/qlxpipe"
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

"$qlxd" -d A -N 0 > /dev/null 2>&1 &
bench_bg $!

client() { "$drivers/op_drive" --from 127.0.0.2 "$@"; }
ours() { client --login "$tree/data/password" "$port" "$@"; }
wait_for 20 ours 1 status > /dev/null || fail "qlxd does not answer on port $port"
client --login "$tree/data/password" --save "$tree/status_reply" "$port" 1 status > /dev/null

"$drivers/line_server" "$tree/status_reply" > "$tree/line_port" &
bench_bg $!
wait_for 10 test -s "$tree/line_port" || fail "line_server did not start"
lport=$(cat "$tree/line_port")
"$drivers/module_server" "$tree/bin/true" > "$tree/module_port" &
bench_bg $!
wait_for 10 test -s "$tree/module_port" || fail "module_server did not start"
mport=$(cat "$tree/module_port")

echo "operator round trip: login once, $n_status x status on one connection"
run_status() { ns=$(ours "$n_status" status) || exit 1; }
run_line_server() { ns=$(client "$lport" "$n_status" status) || exit 1; }
pairs qlxd run_status line_server run_line_server
row "operator round trip, $n_status status" 'C poll-loop line server' '>= 0.9'

echo "module start: $n_modules runs of module true (/bin/true) through the operator protocol"
run_modules() { ns=$(ours "$n_modules" true) || exit 1; }
run_sh_loop() {
    timed sh -c 'i=0; while [ "$i" -lt "$1" ]; do /bin/true || exit 1; i=$((i + 1)); done' sh "$n_modules"
}
pairs qlxd run_modules 'sh loop' run_sh_loop
row "module start, $n_modules x /bin/true" 'sh loop of /bin/true' '>= 0.8'

echo "module start (reference): $n_modules runs of /bin/true through module_server, the least possible process start (no time limit, trace, lock, CRLF conversion or disposition reset)"
run_module_server() { ns=$(client "$mport" "$n_modules" true) || exit 1; }
pairs module_server run_module_server 'sh loop' run_sh_loop
row "module_server: least possible start, no runner steps" 'sh loop of /bin/true' '-'
