#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS seconds.
#   FUZZ_SECONDS  seconds per fuzzer (default 30)
#   FUZZ_BUILD    build directory (default <source>/build-fuzz), or the first argument
#   FUZZ_JOBS     parallel build jobs (default 3)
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

failed=0
found=0
for bin in "$build"/fuzz/fuzz_*; do
    [ -x "$bin" ] || continue
    found=1
    name=$(basename "$bin")
    corpus="$build/fuzz-corpus/$name"
    artifacts="$build/fuzz-artifacts/$name/"
    mkdir -p "$corpus" "$artifacts"
    echo "run-fuzz: $name for ${seconds}s"
    if "$bin" -max_total_time="$seconds" -print_final_stats=1 \
            -artifact_prefix="$artifacts" "$corpus" >"$build/fuzz-$name.log" 2>&1; then
        tail -n 3 "$build/fuzz-$name.log"
    else
        echo "run-fuzz: $name FAILED (log $build/fuzz-$name.log, inputs in $artifacts)"
        tail -n 40 "$build/fuzz-$name.log"
        failed=1
    fi
done
if [ "$found" -eq 0 ]; then
    echo "run-fuzz: no fuzz_* binaries were built" >&2
    exit 1
fi
exit "$failed"
