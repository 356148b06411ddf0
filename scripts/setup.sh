#!/usr/bin/env bash
# Installs every Debian package that building, running, testing and
# benchmarking need. Safe to run again; runs apt-get as root or through sudo.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-stacktrace1.81-dev libdeflate-dev
  # tests
  libgtest-dev libgmock-dev libpng-dev curl
  # sanitizer runtimes: g++'s ASan, UBSan and TSan; clang's libFuzzer
  libasan8 libubsan1 libtsan2 clang libclang-rt-14-dev
  chromium
  # benchmarks
  libbenchmark-dev wrk nginx-light
  # the Debian package's dependencies (dpkg-shlibdeps)
  dpkg-dev
)

# The browser test drives chromium from Node.js; a machine that already has
# node and npm (from any source) keeps them.
command -v npm >/dev/null || packages+=(nodejs npm)

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null; then
  sudo=(sudo)
else
  echo "setup: run as root or install sudo" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
