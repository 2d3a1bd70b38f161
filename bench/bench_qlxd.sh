#!/bin/sh
# qlxd throughput against simple yardsticks:
#   1. module runs through the runner (one connection, a module that is /bin/true)
#      against a shell loop that runs /bin/true itself;
#   2. round trips of "status" on one connection against a minimal loopback echo server
#      that answers each line with a reply of the same size;
#   3. connect + "status" + close against connect + echo + close on that server.
# Each line prints both rates and their ratio (qlxd / yardstick; 1.0 = as fast).
#   bench_qlxd.sh [bin-dir]     bin-dir holds the built qlxd (default: ../build/bin)
#   BENCH_N                     requests per measurement (default 500)
set -eu

case "$0" in */*) here=${0%/*} ;; *) here=. ;; esac
bindir=${1:-${QLX_BIN_DIR:-$here/../build/bin}}
qlxd=$(cd "$bindir" && pwd)/qlxd
n=${BENCH_N:-500}
[ -x "$qlxd" ] || { echo "bench_qlxd: $qlxd not found" >&2; exit 1; }
command -v python3 >/dev/null || { echo "bench_qlxd: python3 is needed" >&2; exit 1; }

tree=$(mktemp -d /tmp/bench_qlxd.XXXXXX)
qpid=""
epid=""
cleanup() {
    [ -n "$qpid" ] && kill "$qpid" 2>/dev/null || true
    [ -n "$epid" ] && kill "$epid" 2>/dev/null || true
    rm -rf "$tree"
}
trap cleanup EXIT INT TERM
mkdir -p "$tree/bin" "$tree/config" "$tree/data" "$tree/log" "$tree/temp" "$tree/update"
mkfifo "$tree/qlxpipe"
ln -s /bin/true "$tree/bin/true"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
eport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'status - status 0\ntrue true true 10\n' > "$tree/config/qlx_modules"
printf '[qlxd]\nport_no=%s\n' "$port" > "$tree/config/qlxd.conf"
printf '[qlxd]\nbound_ip_address=127.0.0.1\n' > "$tree/config/common.ini"

QLX_bin="$tree/bin" QLX_config="$tree/config" QLX_data="$tree/data" QLX_log="$tree/log" \
QLX_temp="$tree/temp" QLX_update="$tree/update" QLX_PIPE="$tree/qlxpipe" \
    "$qlxd" -d A -N 0 >/dev/null 2>&1 &
qpid=$!

# The yardstick server: reads CR LF lines and answers each with a reply of the size qlxd's
# status reply has on this tree (a confdate line and the terminating line).
python3 - "$eport" <<'PY' &
import socket, sys, threading
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", int(sys.argv[1])))
srv.listen(128)
reply = b"confdate  2024-01-01T00:00:00+00:00\r\n__over__ 0 0\r\n"
def serve(c):
    buf = b""
    while True:
        d = c.recv(4096)
        if not d:
            break
        buf += d
        while b"\r" in buf:
            _, buf = buf.split(b"\r", 1)
            buf = buf.lstrip(b"\n")
            c.sendall(reply)
    c.close()
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
PY
epid=$!

python3 - "$port" "$eport" "$n" <<'PY'
import socket, subprocess, sys, time
port, eport, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])

def wait_up(p):
    end = time.time() + 20
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", p), 1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("bench_qlxd: nothing answers on port %d" % p)

def ask(s, line):
    s.sendall(line + b"\r\n")
    buf = b""
    while True:
        d = s.recv(65536)
        if not d:
            raise SystemExit("connection closed")
        buf += d
        if b"\r\n__" in b"\r\n" + buf and buf.endswith(b"\r\n"):
            lines = buf.split(b"\r\n")
            if any(l.startswith(b"__") for l in lines):
                return buf

def rate(fn, count):
    t0 = time.perf_counter()
    fn(count)
    return count / (time.perf_counter() - t0)

wait_up(port)
wait_up(eport)

def runs_one_conn(p, line):
    def f(count):
        s = socket.create_connection(("127.0.0.1", p))
        for _ in range(count):
            ask(s, line)
        s.close()
    return f

def connect_each(p, line):
    def f(count):
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", p))
            ask(s, line)
            s.close()
    return f

def shell_true(count):
    subprocess.run(["sh", "-c", 'i=0; while [ $i -lt %d ]; do /bin/true; i=$((i+1)); done' % count],
                   check=True)

runs_one_conn(port, b"status")(20)  # warm up
results = [
    ("module runs (/bin/true) per s", rate(runs_one_conn(port, b"true"), n), "shell loop of /bin/true", rate(shell_true, n)),
    ("status round trips per s", rate(runs_one_conn(port, b"status"), n), "loopback echo", rate(runs_one_conn(eport, b"status"), n)),
    ("connect+status+close per s", rate(connect_each(port, b"status"), n), "connect+echo+close", rate(connect_each(eport, b"status"), n)),
]
for name, q, yname, y in results:
    print("%-30s qlxd %9.0f   %-24s %9.0f   ratio %.2f" % (name, q, yname, y, q / y))
PY
