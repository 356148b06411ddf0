#!/usr/bin/env bash
# Soaks koch with a mixed load for a while and prints requests served,
# errors and koch's resident memory over the run. It starts koch itself on
# port 3000 and stops it, by its PID, at the end.
#
# usage: bench/soak.sh [SECONDS] [BUILD_DIR]      (defaults: 60, build/release)
#
# The load: wrk on keep-alive connections asking for the three routes in
# turn (every tenth request with "Connection: close"), beside curl loops
# that send HEAD requests on kept-alive connections and HTTP/1.0 GETs that
# close. Needs wrk and curl (scripts/setup.sh installs both).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${2:-build/release}
koch="$build/Server/koch"
url=http://127.0.0.1:3000

[ -x "$koch" ] || { echo "soak: build koch first ($koch)" >&2; exit 1; }
for tool in wrk curl; do
  command -v "$tool" >/dev/null || { echo "soak: $tool is missing (bash scripts/setup.sh)" >&2; exit 1; }
done
if curl -s -o /dev/null "$url/"; then
  echo "soak: something already listens on port 3000" >&2
  exit 1
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$koch_pid/status"; }
fds() { ls "/proc/$koch_pid/fd" | wc -l; }

"$koch" >/dev/null 2>"$work/koch.err" &
koch_pid=$!
pids+=("$koch_pid")
for _ in $(seq 200); do curl -fs -o /dev/null "$url/pippo" && break; sleep 0.05; done
rss_start=$(rss)
fds_start=$(fds)
echo "soak: koch pid $koch_pid, ${seconds}s of load; resident ${rss_start} KiB, $fds_start descriptors"

# curl_loop NAME ARGS...: repeats one curl command until the deadline and
# counts each URL's outcome: a 200 is served, anything else an error.
deadline=$((SECONDS + seconds))
curl_loop() {
  local name=$1
  shift
  local ok=0 bad=0 out code
  while [ "$SECONDS" -lt "$deadline" ]; do
    out=$(curl -s -o /dev/null -w '%{http_code}\n' "$@" || true)
    while read -r code; do
      if [ "$code" = 200 ]; then ok=$((ok + 1)); else bad=$((bad + 1)); fi
    done <<<"$out"
  done
  echo "$ok $bad" >"$work/$name.count"
}

wrk_threads=$(( $(nproc) < 4 ? $(nproc) : 4 ))
wrk -t "$wrk_threads" -c 64 -d "${seconds}s" --timeout 10s -s bench/soak.lua "$url" >"$work/wrk.out" 2>&1 &
wrk_pid=$!
pids+=("$wrk_pid")
# HEAD on one kept-alive connection per call: curl reuses it for the URLs.
curl_loop head -I "$url/pippo" -o /dev/null "$url/pluto" -o /dev/null "$url/koch.png" &
pids+=($!)
curl_loop http10 -0 "$url/koch.png" &
pids+=($!)
curl_loop http10b -0 "$url/pippo" &
pids+=($!)

# Resident memory every tenth of the run.
step=$(( seconds / 10 > 0 ? seconds / 10 : 1 ))
samples=()
while kill -0 "$wrk_pid" 2>/dev/null; do
  sleep "$step"
  kill -0 "$koch_pid" 2>/dev/null || { echo "soak: koch died" >&2; break; }
  samples+=("$(rss)")
done
wait "$wrk_pid" || true
wait "${pids[@]:2}" 2>/dev/null || true
sleep 1  # the last connections close
rss_end=$(rss)
fds_end=$(fds)

cat "$work/wrk.out"
wrk_line=$(grep '^wrk: ' "$work/wrk.out" || echo "wrk: 0 requests, errors: connect 1")
wrk_requests=$(sed -E 's/^wrk: ([0-9]+) requests.*/\1/' <<<"$wrk_line")
wrk_errors=$(( $(grep -oE "[0-9]+" <<<"${wrk_line#*errors:}" | paste -sd+) ))
curl_ok=0
curl_bad=0
for name in head http10 http10b; do
  read -r ok bad <"$work/$name.count"
  echo "curl $name: $ok served, $bad errors"
  curl_ok=$((curl_ok + ok))
  curl_bad=$((curl_bad + bad))
done
log_lines=$(wc -l <"$work/koch.err")

echo "resident KiB every ${step}s: ${samples[*]}"
echo "requests served: $((wrk_requests + curl_ok))"
echo "errors: $((wrk_errors + curl_bad))"
echo "koch resident memory: start ${rss_start} KiB (idle), under load ${samples[0]:-?} KiB first and ${samples[-1]:-?} KiB last, end ${rss_end} KiB"
echo "koch descriptors: start $fds_start, end $fds_end; lines on standard error: $log_lines"
