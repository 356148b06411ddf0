#!/usr/bin/env bash
# Installs the programs into a prefix of their own and runs them from there.
#
#   install_test.sh build SOURCE_DIR WORK_DIR GENERATOR BUILD_TYPE CXX
#     configures WORK_DIR/build with the install prefix WORK_DIR/prefix and
#     without the tests (what a user who only installs builds), builds it
#     and installs into a fresh prefix.
#   install_test.sh run SOURCE_DIR WORK_DIR BUILD_TREE_KOCH CURL SYSTEMD_ANALYZE
#     checks the installed files and the systemd unit, runs the installed
#     liste, and fetches /pluto from the installed koch on port 3000.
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
    -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$tree"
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
  local analyze=$5
  local prefix=$work/prefix

  # Exactly these files, and the picture is the bundled one.
  local expected found
  expected=$(printf '%s\n' bin/koch bin/liste lib/systemd/system/koch.service \
    share/doc/koch/changelog.gz share/doc/koch/copyright share/koch/neve.png \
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

  # The unit starts the installed koch, systemd finds nothing wrong in it and
  # rates its exposure at 2.0 at most (the threshold is in tenths); the
  # licence and changelog are the project's.
  local unit=$prefix/lib/systemd/system/koch.service
  grep -qxF "ExecStart=$prefix/bin/koch" "$unit" || fail "koch.service does not start $prefix/bin/koch"
  local said
  said=$("$analyze" verify --man=no "$unit" 2>&1) || fail "systemd-analyze verify: $said"
  [ -z "$said" ] || fail "systemd-analyze verify: $said"
  said=$("$analyze" security --offline=true --threshold=20 "$unit" 2>&1) ||
    fail "koch.service is too exposed: $(tail -n 1 <<<"$said")"
  cmp "$src/packaging/copyright" "$prefix/share/doc/koch/copyright" || fail "installed copyright differs"
  gzip -dc "$prefix/share/doc/koch/changelog.gz" | cmp - "$src/packaging/changelog" ||
    fail "installed changelog differs"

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
  run) [ $# -eq 5 ] || fail "usage: $0 run SOURCE_DIR WORK_DIR BUILD_TREE_KOCH CURL SYSTEMD_ANALYZE"; run "$@" ;;
  *) fail "usage: $0 build|run ..." ;;
esac
