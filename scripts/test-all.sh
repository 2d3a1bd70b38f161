#!/usr/bin/env bash
# Runs every test of QLX: the format check, the plain build, the AddressSanitizer+UBSan
# build, the ThreadSanitizer build of the threaded tests and the fuzzers; clang-tidy on the
# sources changed since scripts/lint-baseline.txt was taken (only new findings fail).
#
#   QLX_BUILD_JOBS   parallel compile jobs (default: number of CPUs)
#   QLX_TEST_JOBS    parallel ctest jobs (default: number of CPUs)
#   QLX_TEST_TIMEOUT seconds per test before ctest kills it (default 300)
#   QLX_SKIP_DEPS    set to skip scripts/install-deps.sh
#   FUZZ_SECONDS     seconds per fuzzer (default 10)
#
# Every stage runs even when an earlier one failed (a failed build skips only its own
# tests); the summary at the end lists each stage, and the exit status is non-zero when
# any stage failed.
set -uo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
cd "$src" || exit 1

cpus=$(nproc 2>/dev/null || echo 2)
build_jobs=${QLX_BUILD_JOBS:-$cpus}
test_jobs=${QLX_TEST_JOBS:-$cpus}
test_timeout=${QLX_TEST_TIMEOUT:-300}
export FUZZ_SECONDS=${FUZZ_SECONDS:-10}
export FUZZ_JOBS=${FUZZ_JOBS:-$build_jobs}

summary=()
failed=0
started=$(date +%s)

# stage NAME COMMAND...: runs one stage and records its result.
stage() {
    local name=$1
    shift
    local t0 rc
    t0=$(date +%s)
    echo
    echo "=== $name ==="
    "$@"
    rc=$?
    local took=$(($(date +%s) - t0))
    if [ "$rc" -eq 0 ]; then
        summary+=("PASS  $name (${took}s)")
    else
        summary+=("FAIL  $name (exit $rc, ${took}s)")
        failed=1
    fi
    return "$rc"
}

skip() {
    summary+=("SKIP  $1 ($2)")
    echo
    echo "=== $1: skipped, $2 ==="
}

# The sanitizer builds compile with -O1 and line tables only: quicker to build, and still
# stack traces with file and line.
sanitizer_flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")

configure_and_build() {
    local dir=$1
    shift
    cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" &&
        cmake --build "$dir" -j"$build_jobs"
}

run_ctest() {
    local dir=$1
    shift
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$test_jobs" \
        --timeout "$test_timeout" "$@"
}

# ThreadSanitizer of gcc 12 cannot map its shadow memory when the kernel randomises mmap
# with more than 28 bits; then lower the randomisation, or run without it.
tsan_prefix=()
# the threaded code: qlxd, and the child-process and trace units every program shares
tsan_tests_re='^(scheduler_|common_test_(subprocess|trace)\.)'
tsan_check() {
    local dir=$1/tsan-check
    mkdir -p "$dir"
    printf '#include <thread>\nint v;\nint main() { std::thread t([] { v = 1; }); t.join(); return v - 1; }\n' \
        >"$dir/probe.cpp"
    g++ -std=c++20 -fsanitize=thread -pthread "$dir/probe.cpp" -o "$dir/probe" || return 1
    "$dir/probe" >/dev/null 2>&1 && return 0
    if [ "$(id -u)" -eq 0 ] && [ -w /proc/sys/vm/mmap_rnd_bits ]; then
        echo "test-all: ThreadSanitizer fails with mmap_rnd_bits=$(cat /proc/sys/vm/mmap_rnd_bits); setting 28"
        sysctl -q -w vm.mmap_rnd_bits=28 && "$dir/probe" >/dev/null 2>&1 && return 0
    fi
    if setarch "$(uname -m)" -R "$dir/probe" >/dev/null 2>&1; then
        echo "test-all: running the ThreadSanitizer tests without address randomisation"
        tsan_prefix=(setarch "$(uname -m)" -R)
        return 0
    fi
    echo "test-all: ThreadSanitizer does not work on this machine" >&2
    return 1
}

tsan_tests() {
    TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
        "${tsan_prefix[@]}" ctest --test-dir build-tsan --output-on-failure --no-tests=error \
        -j"$test_jobs" --timeout "$test_timeout" -R "$tsan_tests_re"
}

asan_tests() {
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1} \
        UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1} \
        run_ctest build-asan
}

# --- dependencies ---
if [ -n "${QLX_SKIP_DEPS:-}" ]; then
    skip "dependencies" "QLX_SKIP_DEPS is set"
elif ! stage "dependencies" "$src/scripts/install-deps.sh"; then
    echo "test-all: cannot go on without the build dependencies" >&2
    printf '%s\n' "${summary[@]}"
    exit 1
fi

# --- formatting: every tracked C++ file as .clang-format says ---
format_check() {
    local files
    if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        files=$(git -C "$src" ls-files '*.cpp' '*.h')
    else
        files=$(find common runner scheduler tools devconf cfgcompare refresh parts modules logscan \
            trend agentpoll testprog patrol diag inventory monitor snapshot tests fuzz bench \
            -name '*.cpp' -o -name '*.h' 2>/dev/null)
    fi
    # shellcheck disable=SC2086
    [ -z "$files" ] || clang-format --dry-run --Werror $files
}
stage "format (clang-format)" format_check

# --- layers: no include runs back up the layers of HACKING.md ---
stage "layers" "$src/scripts/layers.sh"

# --- plain build ---
if stage "build (RelWithDebInfo)" configure_and_build build -DQLX_WERROR=ON; then
    stage "tests (RelWithDebInfo)" run_ctest build
else
    skip "tests (RelWithDebInfo)" "build failed"
fi

# --- clang-tidy: no finding beyond the checked-in baseline (uses the plain build's
# compile_commands.json) ---
if [ -f build/compile_commands.json ]; then
    stage "lint (clang-tidy, new findings)" env QLX_LINT_BUILD=build QLX_LINT_JOBS="$build_jobs" \
        "$src/scripts/lint.sh" --ci
else
    skip "lint (clang-tidy, new findings)" "no compile_commands.json"
fi

# --- AddressSanitizer + UndefinedBehaviorSanitizer ---
if stage "build (address,undefined)" configure_and_build build-asan -DQLX_SANITIZE=address -DQLX_BENCH=OFF \
    "${sanitizer_flags[@]}"; then
    stage "tests (address,undefined)" asan_tests
else
    skip "tests (address,undefined)" "build failed"
fi

# The ThreadSanitizer build needs only the threaded tests and the programs they run (their
# DEPENDS make the test targets build those first).
build_tsan() {
    cmake -S "$src" -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLX_SANITIZE=thread -DQLX_BENCH=OFF \
        "${sanitizer_flags[@]}" ||
        return 1
    local targets
    targets=$(cmake --build build-tsan --target help |
        sed -n 's/^\.\.\. \(scheduler_test_[^ ]*\|common_test_subprocess\|common_test_trace\)$/\1/p')
    if [ -z "${targets// /}" ]; then
        # a generator without the Makefile target listing: build everything
        cmake --build build-tsan -j"$build_jobs"
        return
    fi
    # shellcheck disable=SC2086
    cmake --build build-tsan -j"$build_jobs" --target $targets
}

# --- ThreadSanitizer, the threaded tests ---
if stage "build (thread)" build_tsan; then
    if stage "ThreadSanitizer check" tsan_check build-tsan; then
        stage "threaded tests (thread)" tsan_tests
    else
        skip "threaded tests (thread)" "ThreadSanitizer unusable"
    fi
else
    skip "threaded tests (thread)" "build failed"
fi

# --- fuzzers ---
if [ -x "$src/scripts/run-fuzz.sh" ] || [ -f "$src/scripts/run-fuzz.sh" ]; then
    stage "fuzzers (${FUZZ_SECONDS}s each)" sh "$src/scripts/run-fuzz.sh"
else
    skip "fuzzers" "scripts/run-fuzz.sh not present"
fi

echo
echo "=== summary ($(($(date +%s) - started))s) ==="
printf '%s\n' "${summary[@]}"
if [ "$failed" -ne 0 ]; then
    echo "test-all: FAILED"
    exit 1
fi
echo "test-all: all stages passed"
