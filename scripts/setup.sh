#!/usr/bin/env bash
# Installs the Debian packages that one or more tasks need:
#
#   bash scripts/setup.sh [run] [test] [bench] [package]
#
#   run      build koch and liste alone (-DBUILD_TESTING=OFF) and try koch
#            with curl
#   test     the whole suite: scripts/test.sh (sanitizers, fuzzing with clang,
#            the browser test in chromium driven from Node.js, systemd-analyze)
#   bench    the benchmarks under bench/, their chart and the tests that
#            build with them
#   package  the Debian package (cpack -G DEB)
#
# With no task it installs for all of them. Safe to run again: it installs
# only what is missing, and runs apt-get as root or through sudo.
set -euo pipefail

usage() {
  echo "usage: $0 [run] [test] [bench] [package]" >&2
  exit 2
}

run_packages=(
  g++ cmake ninja-build
  libboost1.81-dev libboost-stacktrace1.81-dev libdeflate-dev
  curl
)
# What a build with the tests and benchmarks adds (BUILD_TESTING=ON).
test_build_packages=(libgtest-dev libgmock-dev libpng-dev libbenchmark-dev)
test_packages=(
  "${test_build_packages[@]}"
  # g++'s ASan, UBSan and TSan runtimes; clang and its libFuzzer
  libasan8 libubsan1 libtsan2 clang libclang-rt-14-dev
  # the browser test
  chromium
  # systemd-analyze, for the install test's look at koch.service
  systemd
  # the test that draws the benchmark's chart
  python3-matplotlib
)
bench_packages=(
  "${test_build_packages[@]}"
  # the peers and the load generators; python3 counts idle connections
  wrk nginx-light h2o nghttp2-client python3
  # the chart of the figures
  python3-matplotlib
  # callgrind, which counts koch's instructions per request
  valgrind
)
# dpkg-shlibdeps finds the package's dependencies; cpack finds the
# programs to give it with file.
package_packages=(dpkg-dev file)

[ $# -gt 0 ] || set -- run test bench package
packages=("${run_packages[@]}")
for task in "$@"; do
  case $task in
    run) ;;
    test)
      packages+=("${test_packages[@]}")
      # The browser test runs on Node.js; a machine that already has node
      # (from any source) keeps it.
      command -v node >/dev/null || packages+=(nodejs)
      ;;
    bench) packages+=("${bench_packages[@]}") ;;
    package) packages+=("${package_packages[@]}") ;;
    *) usage ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    # Listed twice when two tasks share it; asked for once.
    [[ " ${missing[*]} " == *" $p "* ]] || missing+=("$p")
  fi
done
[ ${#missing[@]} -gt 0 ] || exit 0

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null; then
  sudo=(sudo)
else
  echo "setup: run as root or install sudo (missing: ${missing[*]})" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
