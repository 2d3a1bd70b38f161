#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS seconds.
#   FUZZ_SECONDS  seconds per fuzzer (default 30)
#   FUZZ_BUILD    build directory (default <source>/build-fuzz), or the first argument
#   FUZZ_JOBS     parallel build jobs, and fuzzers run at once (default 3)
# Exits non-zero when the build fails or any fuzzer finds a crash; exits 0 with a note
# when clang++ is not installed.
set -eu

case "$0" in */*) here=${0%/*} ;; *) here=. ;; esac
src=$(cd "$here/.." && pwd)
build=${1:-${FUZZ_BUILD:-$src/build-fuzz}}
seconds=${FUZZ_SECONDS:-30}
jobs=${FUZZ_JOBS:-3}

clangxx=$(command -v clang++ || true)
clangc=$(command -v clang || true)
if [ -z "$clangxx" ] || [ -z "$clangc" ]; then
    echo "run-fuzz: clang/clang++ not found; libFuzzer needs clang, nothing to do"
    exit 0
fi

cmake -S "$src" -B "$build" \
    -DCMAKE_C_COMPILER="$clangc" -DCMAKE_CXX_COMPILER="$clangxx" \
    -DQLX_FUZZ=ON -DQLX_TESTS=OFF -DQLX_BENCH=OFF -DQLX_SANITIZE=address
cmake --build "$build" -j"$jobs" --target qlx_fuzz

# Runs one fuzzer; its summary (or its failure with the log's end) goes to <log>.summary and
# the file <log>.failed marks a failure.
run_one() {
    bin=$1
    name=$(basename "$bin")
    corpus="$build/fuzz-corpus/$name"
    artifacts="$build/fuzz-artifacts/$name/"
    log="$build/fuzz-$name.log"
    rm -f "$log.failed" "$log.summary"
    mkdir -p "$corpus" "$artifacts"
    if "$bin" -max_total_time="$seconds" -print_final_stats=1 \
            -artifact_prefix="$artifacts" "$corpus" >"$log" 2>&1; then
        { echo "run-fuzz: $name for ${seconds}s"; tail -n 3 "$log"; } >"$log.summary"
    else
        {
            echo "run-fuzz: $name FAILED (log $log, inputs in $artifacts)"
            tail -n 40 "$log"
        } >"$log.summary"
        : >"$log.failed"
    fi
}

# The fuzzers run FUZZ_JOBS at a time (each is one process on one core).
running=0
set --
for bin in "$build"/fuzz/fuzz_*; do
    [ -x "$bin" ] || continue
    set -- "$@" "$bin"
    run_one "$bin" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait
        running=0
    fi
done
wait
if [ "$#" -eq 0 ]; then
    echo "run-fuzz: no fuzz_* binaries were built" >&2
    exit 1
fi
failed=0
for bin in "$@"; do
    log="$build/fuzz-$(basename "$bin").log"
    cat "$log.summary" 2>/dev/null || { echo "run-fuzz: $(basename "$bin") left no result"; failed=1; }
    [ -e "$log.failed" ] && failed=1
done
exit "$failed"
