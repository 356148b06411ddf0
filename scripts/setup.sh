#!/usr/bin/env bash
# Installs the Debian packages that one or more tasks need, on the Debian
# release it runs on (Debian 12 "bookworm" and 13 "trixie" are supported;
# the next release is tried):
#
#   bash scripts/setup.sh [run] [test] [bench] [package]
#
#   run      build koch and liste alone (-DBUILD_TESTING=OFF) and try koch
#            with curl
#   test     the whole suite: scripts/test.sh (sanitizers, fuzzing with clang,
#            the browser test in chromium driven from Node.js, systemd-analyze)
#   bench    the benchmarks under bench/, their chart and the tests that
#            build with them
#   package  the Debian package (cpack -G DEB) and its check by lintian
#
# With no task it installs for all of them. Safe to run again: it installs
# only what is missing, and runs apt-get as root or through sudo. It never
# removes a package: where what it needs conflicts with what the machine
# has, it says so and stops.
set -euo pipefail

usage() {
  echo "usage: $0 [run] [test] [bench] [package]" >&2
  exit 2
}

# What differs between releases, all here; the lists below use these names.
release=unknown
release_name="this system"
if [ -r /etc/os-release ]; then
  # shellcheck disable=SC1091
  . /etc/os-release
  release=${VERSION_CODENAME:-unknown}
  release_name="${PRETTY_NAME:-$release}"
fi
case $release in
  bookworm)
    # Debian 12's default Boost (libboost-dev) is 1.74, older than the 1.81
    # that koch needs (http/CMakeLists.txt says why); 1.81 is Debian 12's
    # newer Boost. It conflicts with 1.74: a machine that has Boost 1.74's
    # development packages gets a message, not a removal.
    boost=(libboost1.81-dev libboost-stacktrace1.81-dev)
    ;;
  *)
    # Debian 13 and later: the release's default Boost (1.83 on Debian 13).
    boost=(libboost-dev libboost-stacktrace-dev)
    ;;
esac

run_packages=(
  g++ cmake ninja-build
  "${boost[@]}" libdeflate-dev
  curl
)
# What a build with the tests and benchmarks adds (BUILD_TESTING=ON).
test_build_packages=(libgtest-dev libgmock-dev libpng-dev libbenchmark-dev)
# matplotlib draws the benchmark's chart. Its fonttools takes scipy or
# munkres; named here, munkres keeps apt from choosing scipy, whose pythran
# wants the release's default Boost, which on Debian 12 conflicts with the
# Boost above.
chart_packages=(python3-matplotlib python3-munkres)
test_packages=(
  "${test_build_packages[@]}"
  # g++'s ASan, UBSan and TSan runtimes; clang and its libFuzzer, of the
  # release's default clang
  libasan8 libubsan1 libtsan2 clang libclang-rt-dev
  # the browser test
  chromium
  # systemd-analyze, for the install test's look at koch.service
  systemd
  # the test that draws the benchmark's chart
  "${chart_packages[@]}"
)
bench_packages=(
  "${test_build_packages[@]}"
  # the peers and the load generators; python3 runs the driver and counts
  # idle connections; ip brings up the loopback of the bench's own network
  wrk nginx-light h2o nghttp2-client python3 iproute2
  "${chart_packages[@]}"
  # callgrind, which counts koch's instructions per request
  valgrind
)
# dpkg-shlibdeps finds the package's dependencies; cpack finds the
# programs to give it with file; lintian checks the package.
package_packages=(dpkg-dev file lintian)
# Peers that the benchmark compares with where the release has them, and
# leaves out (saying so) where it does not: Debian 13 has no h2o.
optional_packages=(h2o)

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

installed() { [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]; }
missing=()
for p in "${packages[@]}"; do
  # Listed twice when two tasks share it; asked for once.
  installed "$p" || [[ " ${missing[*]} " == *" $p "* ]] || missing+=("$p")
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
apt() { "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive "$@"; }
apt apt-get update -q

# Each package the release does not have is named, before apt is asked.
wanted=()
unknown=()
for p in "${missing[@]}"; do
  policy=$(apt-cache policy "$p" 2>/dev/null)
  if grep -q 'Candidate: [^(]' <<<"$policy"; then
    wanted+=("$p")
  elif [[ " ${optional_packages[*]} " == *" $p "* ]]; then
    echo "setup: $release_name has no package $p; the benchmark leaves it out"
  else
    unknown+=("$p")
  fi
done
if [ ${#unknown[@]} -gt 0 ]; then
  echo "setup: $release_name has no package ${unknown[*]}, which koch's tasks ($*) need;" \
    "Debian 12 (bookworm) and 13 (trixie) are the supported releases" >&2
  exit 1
fi
[ ${#wanted[@]} -gt 0 ] || exit 0

echo "setup: installing ${wanted[*]}"
if ! apt apt-get install -y -q --no-install-recommends --no-remove "${wanted[@]}"; then
  echo "setup: apt could not install ${wanted[*]} on $release_name without removing" \
    "a package; apt's lines above say which packages conflict" >&2
  exit 1
fi
