#!/usr/bin/env bash
# Installs the programs into a prefix of their own and runs them from there.
#
#   install_test.sh build SOURCE_DIR WORK_DIR GENERATOR BUILD_TYPE CXX
#     configures WORK_DIR/build with the install prefix WORK_DIR/prefix,
#     builds what the install rules need and installs into a fresh prefix.
#   install_test.sh run SOURCE_DIR WORK_DIR BUILD_TREE_KOCH CURL
#     checks the installed files, runs the installed liste, and fetches
#     /pluto from the installed koch on port 3000.
set -euo pipefail

fail() {
  echo "install test: $*" >&2
  exit 1
}

build() {
  local src=$1 work=$2 generator=$3 type=$4 cxx=$5
  local tree=$work/build prefix=$work/prefix
  cmake -S "$src" -B "$tree" -G "$generator" -DCMAKE_BUILD_TYPE="$type" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DKOCH_BENCH=OFF -DKOCH_BROWSER_TEST=OFF >/dev/null
  cmake --build "$tree" --target koch_installed liste man_pages
  rm -rf "$prefix"
  cmake --install "$tree"
}

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# start_koch PROGRAM: starts koch and waits until it answers on port 3000.
start_koch() {
  "$1" >"$work/koch.out" 2>"$work/koch.err" &
  koch_pid=$!
  pids+=("$koch_pid")
  for _ in $(seq 500); do
    kill -0 "$koch_pid" 2>/dev/null || fail "$1 ended: $(cat "$work/koch.err")"
    "$curl" -s -o /dev/null http://127.0.0.1:3000/pippo && return 0
    sleep 0.01
  done
  fail "$1 did not answer on port 3000"
}

stop_koch() {
  kill -0 "$koch_pid" 2>/dev/null || fail "koch ended while serving: $(cat "$work/koch.err")"
  kill "$koch_pid"
  wait "$koch_pid" 2>/dev/null || true
}

# fetch_pluto NAME: GET /pluto into NAME.head and NAME.body.
fetch_pluto() {
  "$curl" -s -D "$work/$1.head" -o "$work/$1.body" http://127.0.0.1:3000/pluto ||
    fail "GET /pluto failed"
}

# header NAME FIELD: the value of FIELD in NAME.head, empty when absent.
header() {
  tr -d '\r' <"$work/$1.head" | sed -n "s/^$2: //Ip" | head -n 1
}

run() {
  local src=$1
  work=$2
  local build_koch=$3
  curl=$4
  local prefix=$work/prefix

  # Exactly these files, and the picture is the bundled one.
  local expected found
  expected=$(printf '%s\n' bin/koch bin/liste share/koch/neve.png \
    share/man/man1/koch.1.gz share/man/man1/liste.1.gz)
  found=$(cd "$prefix" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
  [ "$found" = "$expected" ] || fail "installed files differ:"$'\n'"$found"
  [ -x "$prefix/bin/koch" ] && [ -x "$prefix/bin/liste" ] || fail "programs are not executable"
  cmp "$src/assets/neve.png" "$prefix/share/koch/neve.png" || fail "installed picture differs"
  for page in koch liste; do
    gzip -dc "$prefix/share/man/man1/$page.1.gz" | grep -q "^\.TH ${page^^} 1 " ||
      fail "$page.1.gz is not the $page(1) page"
  done
  # The installed koch(1) names the picture that the installed koch reads.
  local roff_picture=$prefix/share/koch/neve.png
  roff_picture=${roff_picture//-/\\-}
  gzip -dc "$prefix/share/man/man1/koch.1.gz" | grep -qxF ".I $roff_picture" ||
    fail "koch.1 does not name $prefix/share/koch/neve.png"

  # liste prints exactly "1" and a line feed.
  local status=0
  "$prefix/bin/liste" >"$work/liste.out" 2>"$work/liste.err" || status=$?
  [ "$status" -eq 0 ] || fail "liste exited with $status"
  [ "$(od -An -tx1 "$work/liste.out" | tr -d ' \n')" = 310a ] ||
    fail "liste printed: $(od -An -c "$work/liste.out")"
  [ ! -s "$work/liste.err" ] || fail "liste wrote on standard error: $(cat "$work/liste.err")"

  # The installed koch serves the installed picture as a PNG ...
  start_koch "$prefix/bin/koch"
  fetch_pluto installed
  stop_koch
  head -n 1 "$work/installed.head" | grep -q '^HTTP/1\.1 200 ' ||
    fail "installed koch: $(head -n 1 "$work/installed.head")"
  [ "$(header installed Content-Type)" = image/png ] ||
    fail "installed koch: Content-Type '$(header installed Content-Type)'"
  [ -s "$work/installed.body" ] || fail "installed koch sent an empty picture"

  # ... the same bytes as the koch of the build tree sends for its own copy ...
  start_koch "$build_koch"
  fetch_pluto build_tree
  stop_koch
  cmp "$work/installed.body" "$work/build_tree.body" ||
    fail "installed and build-tree koch send different pictures"

  # ... and it reads the picture from the prefix: without it, there is none.
  mv "$prefix/share/koch/neve.png" "$work/neve.png.away"
  start_koch "$prefix/bin/koch"
  fetch_pluto missing
  stop_koch
  mv "$work/neve.png.away" "$prefix/share/koch/neve.png"
  if [ "$(header missing Content-Type)" = image/png ] || cmp -s "$work/missing.body" "$work/installed.body"; then
    fail "installed koch served a picture that is not in its prefix"
  fi
  echo "install test: $prefix holds working koch and liste"
}

mode=${1:-}
shift || true
case "$mode" in
  build) [ $# -eq 5 ] || fail "usage: $0 build SOURCE_DIR WORK_DIR GENERATOR BUILD_TYPE CXX"; build "$@" ;;
  run) [ $# -eq 4 ] || fail "usage: $0 run SOURCE_DIR WORK_DIR BUILD_TREE_KOCH CURL"; run "$@" ;;
  *) fail "usage: $0 build|run ..." ;;
esac
