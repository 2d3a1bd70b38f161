#!/usr/bin/env bash
# clang-tidy over QLX's C++ sources with the checks of .clang-tidy (bugprone, performance,
# naming, cognitive complexity), headers included (.clang-tidy's HeaderFilterRegex).
#
#   scripts/lint.sh                   every tracked .cpp file outside tests/, fuzz/ and bench/
#   scripts/lint.sh FILE...           just these files
#   scripts/lint.sh --changed         the .cpp files changed against origin/main (or main)
#   scripts/lint.sh --ci              the .cpp files whose content changed since the baseline
#                                     was taken, compared with it: only new findings fail
#   scripts/lint.sh --update-baseline every file; writes scripts/lint-baseline.txt
#
#   QLX_LINT_BUILD  build directory with compile_commands.json (default: build; configured
#                   when missing)
#   QLX_LINT_JOBS   parallel clang-tidy runs (default: number of CPUs)
#
# The baseline (scripts/lint-baseline.txt) holds the findings of the whole tree when it was
# taken, one per line as "<file>: <check>: <message>" without line numbers, so that moving
# code does not make an old finding new; its first line names the commit it was taken at and
# its "# blob <hash> <file>" lines the content of each file it saw (so --ci needs no history).
# A finding of --ci that the baseline holds passes, and so does a function of the baseline
# whose complexity did not grow; any other fails. Exit status 1 when a finding fails, 2 when clang-tidy cannot run.
set -uo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
cd "$src" || exit 1
build=${QLX_LINT_BUILD:-build}
jobs=${QLX_LINT_JOBS:-$(nproc 2>/dev/null || echo 2)}
baseline=scripts/lint-baseline.txt

tidy=$(command -v clang-tidy || true)
if [ -z "$tidy" ]; then
    echo "lint: clang-tidy is not installed" >&2
    exit 2
fi
if [ ! -f "$build/compile_commands.json" ]; then
    cmake -S "$src" -B "$build" -DQLX_BENCH=OFF >/dev/null || exit 2
fi

all_files() { git ls-files '*.cpp' | grep -vE '^(tests|fuzz|bench)/'; }
# "<blob hash>\t<file>" of every file all_files names, as the work tree holds it.
blobs() { all_files | xargs git hash-object -- | paste - <(all_files); }

mode=files
files=()
case "${1:-}" in
--changed)
    mode=changed
    base=$(git merge-base HEAD origin/main 2>/dev/null || git merge-base HEAD main)
    mapfile -t files < <(git diff --name-only --diff-filter=AM "$base" -- '*.cpp' |
        grep -vE '^(tests|fuzz|bench)/')
    ;;
--ci)
    mode=ci
    if [ ! -f "$baseline" ]; then
        echo "lint: no $baseline" >&2
        exit 2
    fi
    # The files whose content differs from what the baseline saw (its "# blob" lines), so
    # that a checkout without history finds them as well as one with it.
    mapfile -t files < <(blobs |
        awk -F'\t' 'NR == FNR { if ($0 ~ /^# blob /) { split($0, a, " "); seen[a[4]] = a[3] } next }
                     seen[$2] != $1 { print $2 }' "$baseline" -)
    ;;
--update-baseline)
    mode=baseline
    mapfile -t files < <(all_files)
    ;;
"")
    mapfile -t files < <(all_files)
    ;;
*)
    files=("$@")
    ;;
esac

if [ ${#files[@]} -eq 0 ]; then
    echo "lint: nothing to check"
    exit 0
fi

out=$(mktemp)
findings=$(mktemp)
trap 'rm -f "$out" "$findings"' EXIT
printf '%s\n' "${files[@]}" |
    xargs -P "$jobs" -n 4 "$tidy" -p "$build" --quiet 2>/dev/null >"$out"

# One line per finding, "<file>: <check>: <message>", the file relative to the tree. A
# header's finding is reported once however many sources include it.
normalize() {
    sed -n -e "s#^$src/##" -e 's#^\([^:]*\):[0-9]*:[0-9]*: \(warning\|error\): \(.*\) \[\([^]]*\)\]$#\1: \4: \3#p' "$1" |
        sort -u
}
normalize "$out" >"$findings"

if [ "$mode" = baseline ]; then
    {
        echo "# base $(git rev-parse HEAD)"
        blobs | awk -F'\t' '{ print "# blob " $1 " " $2 }'
        cat "$findings"
    } >"$baseline"
    echo "lint: baseline of $(wc -l <"$findings") findings written to $baseline"
    exit 0
fi

if [ "$mode" = ci ]; then
    # A finding the baseline holds passes; so does a function the baseline names as too
    # complex, as long as it has not grown more complex.
    new=$(grep -v '^#' "$baseline" | awk '
        function key(l,   k) { k = l; sub(/ has cognitive complexity of [0-9]+.*/, "", k); return k }
        function num(l) { return match(l, /complexity of [0-9]+/) ? substr(l, RSTART + 14, RLENGTH - 14) + 0 : -1 }
        NR == FNR { known[$0] = 1; if ($0 ~ /cognitive-complexity/) cx[key($0)] = num($0); next }
        $0 in known { next }
        /cognitive-complexity/ && (key($0) in cx) && num($0) <= cx[key($0)] { next }
        { print }
    ' - "$findings")
    if [ -n "$new" ]; then
        echo "$new"
        echo "lint: $(echo "$new" | wc -l) findings not in $baseline (of ${#files[@]} files checked)" >&2
        exit 1
    fi
    echo "lint: no new findings (${#files[@]} files checked, $(wc -l <"$findings") known)"
    exit 0
fi

if [ -s "$findings" ]; then
    grep -E '(warning|error):' "$out"
    echo "lint: $(wc -l <"$findings") findings" >&2
    exit 1
fi
echo "lint: clean (${#files[@]} files)"
