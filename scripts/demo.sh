#!/bin/sh
# Builds QLX, installs it into ./demo/qlx and starts qlxd on a demo tree:
#   demo/qlx/bin         the installed programs and demo stand-ins for the outside entries
#   demo/{config,data,log,temp,update} and the event FIFO demo/qlxpipe
# qlxd listens on 127.0.0.1, port $QLX_DEMO_PORT (default 9977).
#
#   scripts/demo.sh          (re)build, install and start (a running demo is stopped first)
#   scripts/demo.sh stop     stop the running demo
#   scripts/demo.sh hints    print how to talk to the demo (the lines printed after a start)
#   JOBS=n                   parallel build jobs (default 3)
set -eu

case "$0" in */*) here=${0%/*} ;; *) here=. ;; esac
src=$(cd "$here/.." && pwd)
demo=$src/demo
port=${QLX_DEMO_PORT:-9977}
jobs=${JOBS:-3}

# Ends the process named in a pid file when it is one of our qlxd processes.
stop_pidfile() {
    f=$1
    [ -s "$f" ] || return 0
    pid=$(cat "$f")
    case "$pid" in *[!0-9]* | "") return 0 ;; esac
    if [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' < "/proc/$pid/cmdline" | grep -q "/qlxd"; then
        kill "$pid" 2>/dev/null || true
        i=0
        while [ -d "/proc/$pid" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
        [ -d "/proc/$pid" ] && kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$f"
}

stop_demo() {
    # The supervisor first, so that it does not start the daemon again.
    stop_pidfile "$demo/log/alivechk.pid"
    stop_pidfile "$demo/log/qlxd.pid"
}

# The agent's line of the demo's hard-error road: tag ZNPKqag, error type ERROR, event id
# 4711 (an error in the sample classification dictionary), a source that names its unit, and
# a text holding the keyword "Hardware Error" of the demo's harderr_words.
road_logger="logger -p daemon.err -t ZNPKqag 'ERROR 4711 SB#0-CPU#3 Hardware Error: CPU 3 machine check (demo)'"

print_hints() {
    bin=$demo/qlx/bin
    cat <<EOF

QLX demo: qlxd on 127.0.0.1 port $port, tree in $demo
  supervisor pid $(cat "$demo/log/alivechk.pid" 2>/dev/null || echo -), daemon pid $(cat "$demo/log/qlxd.pid" 2>/dev/null || echo -)

Talk to it:
  $bin/qlxctl -p $port status
  $bin/qlxctl -p $port modcntl
  $bin/qlxctl -p $port parts status
  $bin/qlxctl -p $port debug hmi
Send an event (the error flag and a queued message for the next status):
  QLX_PIPE=$demo/qlxpipe $bin/qlxnotify 'E0601:hard error notification.(FRU=<<DEMO>>)'
The hard-error road (as root, with the rsyslog rule installed): a line of the server agent
reaches /var/log/messages; within a minute qlxd's log watcher finds its keyword, the
analysis entry runs logscan, logscan classifies the line with the sample dictionary and
hands it to parts, and "status" shows the error flag. (Kernel lines, such as the kernel's
own "Hardware Error" lines, are not the agent's and are never classified.)
  $road_logger
  $bin/qlxctl -p $port status
  $bin/qlxctl -p $port parts list
Run a configuration update (stand-in collector and tree creator; PkgLister, TreeAssembler
and cfgcompare are real), also as "qlxctl devconf update":
  QLX_bin=$bin QLX_config=$demo/config QLX_data=$demo/data QLX_log=$demo/log QLX_temp=$demo/temp \\
  QLX_update=$demo/update QLX_PIPE=$demo/qlxpipe $bin/devconf_refresh_all
  results: $demo/data/devconf_{new,cur,save}.xml, devconf_progress.csv, devconf_history.csv
Traces: $demo/log/qlxd_log (errors and notes also in qlxd_logerr), logscan's in
  $demo/log/ana_mb.trc, outside entries in $demo/log/demo-entries.log
Stop it:
  scripts/demo.sh stop
  (or: kill \$(cat $demo/log/alivechk.pid) \$(cat $demo/log/qlxd.pid))
EOF
}

case "${1-}" in
stop)
    stop_demo
    echo "QLX demo stopped."
    exit 0
    ;;
hints)
    print_hints
    exit 0
    ;;
esac
stop_demo

# ---- build and install ----
if [ -x "$src/scripts/install-deps.sh" ]; then
    if [ "$(id -u)" = 0 ] || command -v sudo >/dev/null 2>&1; then
        "$src/scripts/install-deps.sh"
    else
        echo "demo: not root and no sudo; skipping scripts/install-deps.sh" >&2
    fi
fi
# ---- the system log: an rsyslog rule that writes /var/log/messages ----
if [ "$(id -u)" = 0 ] && [ -d /etc/rsyslog.d ]; then
    install -m 0644 "$src/scripts/rsyslog-qlx.conf" /etc/rsyslog.d/qlx.conf
    systemctl restart rsyslog 2>/dev/null || service rsyslog restart 2>/dev/null || true
fi
cmake -S "$src" -B "$src/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLX_BENCH=OFF
# Only the programs (every qlx_program() of the tree): the demo needs no test binaries.
programs=$(grep -rhoE 'qlx_program\([A-Za-z0-9_]+' --include=CMakeLists.txt "$src" |
    sed 's/.*(//' | grep -vx name | sort -u)
# shellcheck disable=SC2086
cmake --build "$src/build" -j"$jobs" --target $programs
cmake --install "$src/build" --prefix "$demo/qlx"
bin=$demo/qlx/bin
for f in "$src"/scripts/demo-entries/*; do
    install -m 0755 "$f" "$bin/"
done
chmod 0644 "$bin/_demo_log.sh"

# ---- the demo tree ----
mkdir -p "$demo/config" "$demo/data" "$demo/log" "$demo/temp" "$demo/update"
# The configuration update: stand-in collector and tree creator, step table, master copies.
"$src/scripts/demo-devconf/install.sh" "$src" "$demo"
# Shipped files: the diagnostics menu into config, the message and env files of patrol and
# the test programs into data (kept when they are there already).
share=$demo/qlx/share/qlx
[ -e "$demo/config/diag.conf" ] || cp "$share/diag/diag.conf" "$demo/config/"
[ -e "$demo/config/mrx_set.ini" ] || cp "$share/monitor/mrx_set.ini" "$demo/config/"
[ -e "$demo/data/mrx_process_id" ] || cp "$share/monitor/mrx_process_id" "$demo/data/"
for f in "$share"/data/* "$share"/testprog/*; do
    [ -e "$f" ] && { [ -e "$demo/data/${f##*/}" ] || cp "$f" "$demo/data/"; }
done
# The event FIFO belongs to the user running qlxd (root on a real install) with mode 0600:
# any writer can stop qlxd with I0199.
[ -p "$demo/qlxpipe" ] || { rm -f "$demo/qlxpipe"; mkfifo -m 0600 "$demo/qlxpipe"; }
chmod 0600 "$demo/qlxpipe"
[ "$(id -u)" = 0 ] && chown root:root "$demo/qlxpipe"

# The module list: the nine internal commands, the system's modules that are installed and
# the outside entries (demo stand-ins). Fields: name, entry below QLX_bin ("-": answered by
# qlxd itself), list word ("-..." hides it from modcntl), time limit in seconds.
{
    echo "# name        entry         list word   limit"
    for w in status modcntl lock unlock show; do printf '%-13s -             %-11s 0\n' "$w" "$w"; done
    for w in debug quit restart login; do printf '%-13s -             %-11s 0\n' "$w" "-$w"; done
    # module word, entry program, time limit
    while read -r word entry limit; do
        [ -x "$bin/$entry" ] && printf '%-13s %-13s %-11s %s\n' "$word" "$entry" "$word" "$limit"
    done <<'EOF'
parts parts 300
diag testgate 300
qlxsetup qlxsetup 300
logview logview 300
findingmark findingmark 300
trendshow trendshow 300
trendcollect trendcollect 600
patrol patrol 600
mrx mrx 300
capturectl capturectl 600
allmodcall allmodcall 600
analysis analysis 1800
prognosis prognosis 600
prognocheck prognocheck 600
devconf devconf 600
confchg confchg 600
padiag padiag 600
EOF
} > "$demo/config/qlx_modules"

printf '[qlxd]\nport_no=%s\nanalysis_interval=60\nsyslog_poll_interval=60\n' "$port" \
    > "$demo/config/qlxd.conf"
[ -e "$demo/config/common.ini" ] ||
    printf '[qlxd]\nbound_ip_address=127.0.0.1\n' > "$demo/config/common.ini"
# Timer jobs: minute hour day-of-month month day-of-week, then the module command (its fields
# separated by tabs).
[ -e "$demo/config/timer_jobs" ] || printf '%s\n' \
    '# minute hour mday month wday command' \
    "0 3 * * * prognosis	start" \
    "*/30 * * * * prognocheck	start" \
    "15 2 * * 0 devconf	update" > "$demo/config/timer_jobs"
[ -e "$demo/config/harderr_words" ] || cp "$src/scripts/demo-config/harderr_words" "$demo/config/"
# The classification dictionary that logscan needs (delivered from outside on a real host):
# the sample one.
[ -e "$demo/update/sys_evtlog_classify_dic" ] ||
    cp "$share/logscan/sys_evtlog_classify_dic" "$demo/update/"

# ---- start qlxd (the supervisor stays and restarts the daemon) ----
export QLX_bin="$bin" QLX_config="$demo/config" QLX_data="$demo/data" QLX_log="$demo/log"
export QLX_temp="$demo/temp" QLX_update="$demo/update" QLX_PIPE="$demo/qlxpipe"
nohup setsid "$bin/qlxd" > "$demo/log/qlxd.out" 2>&1 < /dev/null &

i=0
until "$bin/qlxctl" -p "$port" -q status >/dev/null 2>&1; do
    i=$((i + 1))
    if [ $i -ge 100 ]; then
        echo "demo: qlxd does not answer on port $port; see $demo/log/qlxd.out and $demo/log/qlxd_log" >&2
        cat "$demo/log/qlxd.out" >&2 || true
        exit 1
    fi
    sleep 0.2
done

print_hints
