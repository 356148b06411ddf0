#!/usr/bin/env bash
# Loads koch and nginx with wrk in the same run and prints requests per
# second for each and their ratio; then loads koch's picture routes and
# measures koch's memory per idle keep-alive connection.
#
# usage: bench/http_bench.sh [BUILD_DIR] [SECONDS]
# Needs wrk, nginx and python3 (scripts/setup.sh installs the first two).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
seconds=${2:-10}
koch="$build/Server/koch"
threads=$(nproc)
wrk_threads=$(( threads < 4 ? threads : 4 ))
connections=64
nginx_port=3001

[ -x "$koch" ] || { echo "bench: build koch first ($koch)" >&2; exit 1; }
for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (bash scripts/setup.sh)" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
[ -n "${BENCH_DEBUG:-}" ] && set -x

# nginx serving the same 220 bytes as a static file, one worker per koch thread.
mkdir -p "$work/www" "$work/logs"
"$koch" >/dev/null 2>"$work/koch.err" &
pids+=($!)
koch_pid=$!
for _ in $(seq 100); do curl -fs -o /dev/null http://127.0.0.1:3000/pippo && break; sleep 0.05; done
curl -fs http://127.0.0.1:3000/pippo -o "$work/www/pippo"
# Workers started by root run as another user: they must reach the file.
chmod 755 "$work" "$work/www" && chmod 644 "$work/www/pippo"
cat >"$work/nginx.conf" <<CONF
worker_processes $threads;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  sendfile on;
  open_file_cache max=16;
  open_file_cache_valid 60s;
  types { text/html html; }
  default_type "text/html; charset=utf-8";
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" -g 'daemon off;' &
pids+=($!)
for _ in $(seq 100); do curl -fs -o /dev/null http://127.0.0.1:$nginx_port/pippo && break; sleep 0.05; done
cmp -s <(curl -fs http://127.0.0.1:$nginx_port/pippo) "$work/www/pippo" || { echo "bench: nginx serves other bytes" >&2; exit 1; }

rps() {  # rps URL: requests per second wrk measured
  wrk -t "$wrk_threads" -c "$connections" -d "${seconds}s" --latency "$1" >"$work/wrk.out"
  if grep -q 'Non-2xx\|Socket errors' "$work/wrk.out"; then grep 'Non-2xx\|Socket errors' "$work/wrk.out" >&2; fi
  awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out"
}

echo "wrk: $wrk_threads threads, $connections keep-alive connections, ${seconds}s each; koch and nginx with $threads threads/workers"
koch_rps=$(rps http://127.0.0.1:3000/pippo)
nginx_rps=$(rps http://127.0.0.1:$nginx_port/pippo)
printf '/pippo     koch %10.0f req/s   nginx %10.0f req/s   koch/nginx %.2f (target >= 1.0)\n' \
  "$koch_rps" "$nginx_rps" "$(awk -v a="$koch_rps" -v b="$nginx_rps" 'BEGIN {print a / b}')"
printf '/koch.png  koch %10.0f req/s\n' "$(rps http://127.0.0.1:3000/koch.png)"
printf '/pluto     koch %10.0f req/s\n' "$(rps http://127.0.0.1:3000/pluto)"

python3 bench/idle_connections.py "$koch_pid" 3000 10000
