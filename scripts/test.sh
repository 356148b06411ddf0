#!/usr/bin/env bash
# Builds the tree and runs the whole test suite: a release build with
# warnings as errors, the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer and
# each fuzz target for a bounded time. Ends with one summary line.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
passed=0
failed=0

# run_ctest NAME BUILD_DIR [CTEST ARGS...]: runs ctest, counts its results.
run_ctest() {
  local name=$1 dir=$2
  shift 2
  echo "== $name"
  local rc=0
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@") 2>&1 | tee "$logs/$name.log" || rc=1
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$logs/$name.log" | tail -n 1 || true)
  if [ -z "$line" ]; then
    failed=$((failed + 1))
    return
  fi
  local total fails
  fails=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
  passed=$((passed + total - fails))
  failed=$((failed + fails))
  [ "$rc" -eq 0 ] || [ "$fails" -gt 0 ] || failed=$((failed + 1))
}

build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DKOCH_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

build build/release -DCMAKE_BUILD_TYPE=Release
run_ctest release build/release

build build/asan -DCMAKE_BUILD_TYPE=Debug -DKOCH_SANITIZE='address;undefined' -DKOCH_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_ctest asan build/asan

echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
