# Shared by the bench_*.sh scripts (sourced, POSIX sh).
#   BENCH_PAIRS     pairs of runs (ours, yardstick; the order alternates) per measurement (7)
#   BENCH_SUMMARY   file that collects one line per measured hot path for scripts/bench.sh
#   QLX_BUILD_DIR   the build directory (default: build/ next to bench/)

bench_init() {
    case "$0" in */*) bench_here=${0%/*} ;; *) bench_here=. ;; esac
    build=$(cd "${QLX_BUILD_DIR:-$bench_here/../build}" && pwd) || exit 1
    bin=${QLX_BIN_DIR:-$build/bin}
    drivers=$build/bench
    pairs=${BENCH_PAIRS:-7}
    case "$pairs" in '' | *[!0-9]* | 0) echo "BENCH_PAIRS must be a positive number" >&2; exit 2 ;; esac
    for d in intake_drive op_drive timeloop line_server; do
        [ -x "$drivers/$d" ] || { echo "$(basename "$0"): $drivers/$d not built (QLX_BENCH=ON)" >&2; exit 1; }
    done
}

# ours_first <pair number>: true when ours runs first in this pair (the order alternates,
# so that a drift of the machine during the measurement weighs on both sides alike)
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

# summary <hot path> <yardstick> <ratio file> <target, e.g. ">= 0.5"> <what the ratio is>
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
    p=$(( 20000 + ($$ * 7 + ${1:-0} * 131) % 12000 ))
    while ss -Hltn "sport = :$p" 2>/dev/null | grep -q .; do p=$((p + 1)); done
    echo "$p"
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
