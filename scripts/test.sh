#!/usr/bin/env bash
# Builds the tree and runs the whole test suite, in four build trees: a
# release build with warnings as errors, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the concurrency tests
# under ThreadSanitizer and each fuzz target for a bounded time
# (FUZZ_SECONDS, default 60; built with clang). The install test and the
# browser test run in the release build only: they check what is installed
# and what a browser shows, which the sanitizers do not change. Ends with
# one summary line.
#
#   bash scripts/test.sh                  everything above
#   bash scripts/test.sh --quick [REGEX]  the release tree alone, and only the
#                                         tests whose names match REGEX
#
# JOBS (default: the CPUs) sets the build's and CTest's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: $0 [--quick [REGEX]]" >&2
  exit 2
}
quick=0
pattern=
case ${1:-} in
  '') ;;
  --quick)
    quick=1
    pattern=${2:-}
    [ $# -le 2 ] || usage
    ;;
  *) usage ;;
esac

jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-60}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
passed=0
failed=0

# run_ctest NAME BUILD_DIR [CTEST ARGS...]: runs ctest, counts its results.
run_ctest() {
  local name=$1 dir=$2
  shift 2
  echo "== $name (at ${SECONDS}s)"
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

# build DIR [CMAKE ARGS...]: configures with the tests (a tree that a plain
# build left without them gets them) and builds.
build() {
  local dir=$1
  shift
  echo "== build $dir (at ${SECONDS}s)"
  cmake -S . -B "$dir" -G Ninja -DKOCH_WERROR=ON -DBUILD_TESTING=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# The tests that serve on port 3000 get a network of their own where the
# kernel allows it; where it does not and the machine's port 3000 is taken,
# no test could pass, so the run stops here, with the line that names the
# holder.
cmake -S . -B build/release -G Ninja -DKOCH_WERROR=ON -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$jobs" --target private_network
if ! build/release/tests/private_network --check-port 3000; then
  echo "tests: 0 passed, 1 failed"
  exit 1
fi

build build/release -DCMAKE_BUILD_TYPE=Release
if [ "$quick" -eq 1 ]; then
  run_ctest release build/release --no-tests=error ${pattern:+-R "$pattern"}
  echo "== done in ${SECONDS}s"
  echo "tests: $passed passed, $failed failed"
  exit $((failed > 0))
fi
run_ctest release build/release

build build/asan -DCMAKE_BUILD_TYPE=Debug -DKOCH_SANITIZE='address;undefined' -DKOCH_BENCH=OFF \
  -DKOCH_BROWSER_TEST=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_ctest asan build/asan -LE install

build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOCH_SANITIZE=thread -DKOCH_BENCH=OFF \
  -DKOCH_BROWSER_TEST=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest tsan build/tsan -L concurrency

# run_fuzz TARGET: runs one fuzz target on a copy of its seed corpus for
# fuzz_seconds; a crash, a leak or a timeout fails it.
run_fuzz() {
  local target=$1 name=${1%_fuzz}
  local seeds=fuzz/corpus/$name
  [ -d "$seeds" ] || seeds=fuzz/corpus/${name%%_*}
  local corpus
  corpus=$(mktemp -d "$logs/$target.XXXX")
  [ -d "$seeds" ] && cp -r "$seeds/." "$corpus/"
  echo "== fuzz $target for ${fuzz_seconds}s (at ${SECONDS}s)"
  # A crashing input is kept in build/fuzz/artifacts for replaying.
  mkdir -p build/fuzz/artifacts
  if build/fuzz/fuzz/"$target" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -timeout=30 \
      -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/ "$corpus" >"$logs/$target.log" 2>&1; then
    passed=$((passed + 1))
    grep -E '^(Done|stat::number_of_executed_units)' "$logs/$target.log" || true
  else
    failed=$((failed + 1))
    tail -n 60 "$logs/$target.log"
  fi
}

fuzz_targets=()
for f in fuzz/*_fuzz.cc; do
  [ -e "$f" ] && fuzz_targets+=("$(basename "$f" .cc)")
done
if [ ${#fuzz_targets[@]} -gt 0 ]; then
  # Only the fuzz targets and what they link are built, by clang, with
  # warnings as errors as in the other trees.
  echo "== build build/fuzz (at ${SECONDS}s)"
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOCH_FUZZ=ON -DKOCH_WERROR=ON \
    -DBUILD_TESTING=OFF >/dev/null
  if cmake --build build/fuzz -j "$jobs" --target "${fuzz_targets[@]}"; then
    for t in "${fuzz_targets[@]}"; do run_fuzz "$t"; done
  else
    failed=$((failed + ${#fuzz_targets[@]}))
  fi
fi

echo "== done in ${SECONDS}s"
echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
