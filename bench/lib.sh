# Shared by the bench_*.sh scripts (sourced, POSIX sh). A script calls bench_init and
# bench_tree, writes one function per side that runs it once as a whole process and leaves
# its nanoseconds in $ns (`timed` does so for a command run under timeloop) and checks its
# result, then per measurement calls `pairs` (the alternating runs) and `row` (min and
# median of the ratios, and the line of scripts/bench.sh's summary table).
#   BENCH_PAIRS     pairs of runs (ours, yardstick; the order alternates) per measurement (7)
#   BENCH_SUMMARY   file that collects one line per measured hot path for scripts/bench.sh
#   BENCH_CPUS      CPUs to pin the script to, and so both sides (a taskset list, e.g. 6,7)
#   BENCH_KEEP_TREE keep the temporary tree (its path is said at the end)
#   QLX_BUILD_DIR   the build directory (default: build/ next to bench/)
#   QLX_BIN_DIR     the installed programs (default: bin/ in the build directory)

# bench_init: $bench_name, $build, $bin, $drivers and $pairs; pins to $BENCH_CPUS
bench_init() {
    bench_name=$(basename "$0" .sh)
    case "$0" in */*) bench_here=${0%/*} ;; *) bench_here=. ;; esac
    build=$(cd "${QLX_BUILD_DIR:-$bench_here/../build}" && pwd) || exit 1
    bin=${QLX_BIN_DIR:-$build/bin}
    drivers=$build/bench
    pairs=${BENCH_PAIRS:-7}
    case "$pairs" in '' | *[!0-9]* | 0) echo "BENCH_PAIRS must be a positive number" >&2; exit 2 ;; esac
    if [ -n "${BENCH_CPUS:-}" ]; then
        # every process started from here on inherits the set
        taskset -pc "$BENCH_CPUS" $$ > /dev/null || fail "cannot pin to CPUs $BENCH_CPUS"
    fi
    need "$drivers/timeloop"
}

# fail <message>: says it, prefixed with the script's name, and ends the script
fail() { echo "$bench_name: $*" >&2; exit 1; }

# need <program...>: each must be there and executable
need() {
    for nd_prog; do
        [ -x "$nd_prog" ] && continue
        case "$nd_prog" in
        "$drivers"/*) fail "$nd_prog not built (QLX_BENCH=ON)" ;;
        *) fail "$nd_prog not found" ;;
        esac
    done
}

# need_cmd <command> [what for]: a command the script needs from the system
need_cmd() { command -v "$1" > /dev/null || fail "$1 is needed${2:+ $2}"; }

# bench_tree: a fresh temporary directory $tree; at the end of the script every process
# handed to bench_bg is stopped and the tree removed (kept with BENCH_KEEP_TREE)
bench_tree() {
    tree=$(mktemp -d "/tmp/$bench_name.XXXXXX") || exit 1
    bench_pids=
    trap bench_cleanup EXIT
    trap 'exit 130' INT TERM
}
bench_cleanup() {
    for bc_pid in $bench_pids; do
        kill "$bc_pid" 2> /dev/null || true
        wait "$bc_pid" 2> /dev/null || true
    done
    if [ -n "${BENCH_KEEP_TREE:-}" ]; then echo "kept $tree" >&2; else rm -rf "$tree"; fi
}

# bench_bg <pid>: a background process of ours, stopped at the end if still running
bench_bg() { bench_pids="$bench_pids $1"; }
# bench_stop <pid>: stops it now
bench_stop() {
    kill "$1" 2> /dev/null || true
    wait "$1" 2> /dev/null || true
    bench_forget "$1"
}
# bench_wait <pid>: waits for its end; its exit code is the function's
bench_wait() {
    bench_forget "$1"
    wait "$1"
}
bench_forget() {
    bf_left=
    for bf_pid in $bench_pids; do [ "$bf_pid" = "$1" ] || bf_left="$bf_left $bf_pid"; done
    bench_pids=$bf_left
}

# qlx_dirs [pipe]: the QLX_ directories (bin, config, data, log, temp, update) in $tree,
# exported with QLX_PIPE (default $tree/nopipe, which nobody reads)
qlx_dirs() {
    mkdir -p "$tree/bin" "$tree/config" "$tree/data" "$tree/log" "$tree/temp" "$tree/update"
    export QLX_bin="$tree/bin" QLX_config="$tree/config" QLX_data="$tree/data" QLX_log="$tree/log"
    export QLX_temp="$tree/temp" QLX_update="$tree/update" QLX_PIPE="${1:-$tree/nopipe}"
}

# timed [--out <file>] [--exit <code>] [--times <n>] [--clean-env] <command...>
# Runs the command under timeloop (the clock is read in timeloop, around the process only);
# ns = its nanoseconds. --out: the command's output goes to the file, made afresh (default
# /dev/null); --exit: the exit code every run must end with (default 0); --times: n runs one
# after the other ("@N@" in an argument is the run's number); --clean-env: the command sees
# only PATH and LANG=C. A run that ends otherwise ends the script (timeloop says which).
timed() {
    tm_out=/dev/null tm_exit=0 tm_times=1 tm_clean=''
    while :; do
        case "$1" in
        --out) rm -f "$2"; tm_out=$2; shift 2 ;;
        --exit) tm_exit=$2; shift 2 ;;
        --times) tm_times=$2; shift 2 ;;
        --clean-env) tm_clean=1; shift ;;
        *) break ;;
        esac
    done
    if [ -n "$tm_clean" ]; then
        ns=$(env -i PATH="$PATH" LANG=C TIMELOOP_OUT="$tm_out" TIMELOOP_EXIT="$tm_exit" \
            "$drivers/timeloop" "$tm_times" "$@") || exit 1
    else
        ns=$(TIMELOOP_OUT="$tm_out" TIMELOOP_EXIT="$tm_exit" "$drivers/timeloop" "$tm_times" "$@") || exit 1
    fi
}

# pairs [--warm] [--cost] [--note <command>] <our name> <our run> <yardstick name> <its run>
#       [<name> <run>...]
# $pairs pairs of runs: ours and each yardstick, ours first in odd pairs and last in even
# ones, so that a drift of the machine during the measurement weighs on both sides alike.
# A run is a command (evaluated as given: it uses the script's variables, never positional
# parameters) that leaves its nanoseconds in $ns and ends the script when its result is
# wrong. Per pair and yardstick the speed ratio is the yardstick's time / ours (higher is
# better for us), with --cost our time / the yardstick's (lower is better); `row` sums them
# up. --warm: one unmeasured run of each side first (caches, loader). --note: a command whose
# output ends each pair's line.
pairs() {
    pr_warm='' pr_kind=speed pr_note=''
    while :; do
        case "$1" in
        --warm) pr_warm=1; shift ;;
        --cost) pr_kind=cost; shift ;;
        --note) pr_note=$2; shift 2 ;;
        *) break ;;
        esac
    done
    [ $# -ge 4 ] && [ $(($# % 2)) -eq 0 ] || { echo "pairs: a name and a run for each side" >&2; exit 2; }
    pr_last=-1
    while [ $# -gt 0 ]; do
        pr_last=$((pr_last + 1))
        eval "pr_name_$pr_last=\$1 pr_run_$pr_last=\$2"
        shift 2
    done
    pr_i=1
    while [ "$pr_i" -le "$pr_last" ]; do : > "$tree/ratios.$pr_i"; pr_i=$((pr_i + 1)); done
    if [ -n "$pr_warm" ]; then
        pr_i=0
        while [ "$pr_i" -le "$pr_last" ]; do eval "eval \"\$pr_run_$pr_i\""; pr_i=$((pr_i + 1)); done
    fi
    pr_p=1
    while [ "$pr_p" -le "$pairs" ]; do
        if ours_first "$pr_p"; then pr_i=0 pr_step=1; else pr_i=$pr_last pr_step=-1; fi
        pr_k=0
        while [ "$pr_k" -le "$pr_last" ]; do
            eval "eval \"\$pr_run_$pr_i\""
            eval "pr_ns_$pr_i=\$ns"
            pr_i=$((pr_i + pr_step)) pr_k=$((pr_k + 1))
        done
        pr_line="  pair $pr_p: $pr_name_0 $(ms "$pr_ns_0") ms"
        pr_sep=,
        pr_i=1
        while [ "$pr_i" -le "$pr_last" ]; do
            eval "pr_y=\$pr_ns_$pr_i pr_yname=\$pr_name_$pr_i"
            if [ "$pr_kind" = cost ]; then pr_r=$(div "$pr_ns_0" "$pr_y"); else pr_r=$(div "$pr_y" "$pr_ns_0"); fi
            echo "$pr_r" >> "$tree/ratios.$pr_i"
            pr_line="$pr_line$pr_sep $pr_yname $(ms "$pr_y") ms, $pr_kind ratio $pr_r"
            pr_sep=';'
            pr_i=$((pr_i + 1))
        done
        [ -z "$pr_note" ] || pr_line="$pr_line; $(eval "$pr_note")"
        echo "$pr_line"
        pr_p=$((pr_p + 1))
    done
}

# row [--yard <n>] <hot path> <yardstick> <target, e.g. ">= 0.5", or "-" for none>
# Min and median of the last `pairs`' ratios against its n-th yardstick (default the first),
# printed and added to $BENCH_SUMMARY.
row() {
    rw_yard=1
    if [ "$1" = --yard ]; then rw_yard=$2; shift 2; fi
    eval "rw_name=\$pr_name_$rw_yard"
    summary "$1" "$2" "$tree/ratios.$rw_yard" "$3" "$pr_kind ratio $pr_name_0/$rw_name"
}

# ours_first <pair number>: true when ours runs first in this pair
ours_first() { [ $(($1 % 2)) -eq 1 ]; }

# ms <nanoseconds>
ms() { awk -v n="$1" 'BEGIN { printf "%.1f", n / 1e6 }'; }

# div <a> <b>: a / b with two decimals
div() { awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) { print "nan"; exit } printf "%.2f", a / b }'; }

# stats <file of numbers, one a line>: "min median"
stats() {
    sort -g "$1" | awk '{ v[NR] = $1 } END {
        if (NR == 0) { print "nan nan"; exit }
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%.2f %.2f\n", v[1], m }'
}

# summary <hot path> <yardstick> <ratio file> <target> <what the ratio is>
# prints min and median of the ratios and adds the line to $BENCH_SUMMARY
summary() {
    set -- "$1" "$2" "$3" "$4" "$5" "$(stats "$3")" "$(wc -l < "$3" | tr -d ' ')"
    echo "  $1: $5: min ${6% *}, median ${6#* } over $7 pairs (target $4)"
    if [ -n "${BENCH_SUMMARY:-}" ]; then
        printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "${6% *}" "${6#* }" "$4" "$7" >> "$BENCH_SUMMARY"
    fi
}

# free_port: a loopback TCP port nobody listens on, outside the ephemeral range
free_port() {
    fp_port=$(( 20000 + ($$ * 7 + ${1:-0} * 131) % 12000 ))
    while ss -Hltn "sport = :$fp_port" 2>/dev/null | grep -q .; do fp_port=$((fp_port + 1)); done
    echo "$fp_port"
}

# wait_for <seconds> <command...>: true once the command succeeds
wait_for() {
    wf_end=$(( $(date +%s) + $1 ))
    shift
    until "$@" 2>/dev/null; do
        [ "$(date +%s)" -lt "$wf_end" ] || return 1
        sleep 0.02
    done
}
