#!/usr/bin/env bash
# clang-tidy over QLX's C++ sources with the checks of .clang-tidy (bugprone, performance,
# naming, cognitive complexity). Run it before committing:
#
#   scripts/lint.sh                 every tracked .cpp file outside tests/, fuzz/ and bench/
#   scripts/lint.sh FILE...         just these files
#   scripts/lint.sh --changed       the .cpp files changed against origin/main (or main)
#
#   QLX_LINT_BUILD  build directory with compile_commands.json (default: build; configured
#                   when missing)
#   QLX_LINT_JOBS   parallel clang-tidy runs (default: number of CPUs)
#
# Exit status 1 when clang-tidy reports anything. It is too slow for a 2-core CI run, so CI
# leaves it to this script.
set -uo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
cd "$src" || exit 1
build=${QLX_LINT_BUILD:-build}
jobs=${QLX_LINT_JOBS:-$(nproc 2>/dev/null || echo 2)}

tidy=$(command -v clang-tidy || true)
if [ -z "$tidy" ]; then
    echo "lint: clang-tidy is not installed" >&2
    exit 2
fi
if [ ! -f "$build/compile_commands.json" ]; then
    cmake -S "$src" -B "$build" -DQLX_BENCH=OFF >/dev/null || exit 2
fi

files=()
if [ "${1:-}" = "--changed" ]; then
    base=$(git merge-base HEAD origin/main 2>/dev/null || git merge-base HEAD main)
    mapfile -t files < <(git diff --name-only --diff-filter=AM "$base" -- '*.cpp')
elif [ $# -gt 0 ]; then
    files=("$@")
else
    mapfile -t files < <(git ls-files '*.cpp' | grep -vE '^(tests|fuzz|bench)/')
fi
if [ ${#files[@]} -eq 0 ]; then
    echo "lint: nothing to check"
    exit 0
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
printf '%s\n' "${files[@]}" |
    xargs -P "$jobs" -n 4 "$tidy" -p "$build" --quiet 2>/dev/null >"$out"
if grep -qE '(warning|error):' "$out"; then
    cat "$out"
    echo "lint: $(grep -cE '(warning|error):' "$out") findings" >&2
    exit 1
fi
echo "lint: clean (${#files[@]} files)"
