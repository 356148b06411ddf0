#!/usr/bin/env bash
# Serves the same 220-byte greeting with koch, nginx and h2o in one run and
# prints, for each load, every server's figures side by side and koch's
# ratios to both peers, with a "!" on each ratio that misses its goal:
#
#   keepalive   wrk on keep-alive connections (1, 16, 64, 256, 512, 1024,
#               2048): req/s, p99 latency, server CPU time per request
#   close       wrk with "Connection: close", 64 clients: a new connection
#               per request
#   keepalive2, close2
#               the same with the servers held to 2 CPUs (taskset; nginx 2
#               workers, h2o 2 threads, koch sizes itself) and wrk on the
#               other CPUs
#   idle        RSS per idle keep-alive connection, 10,000 open (koch,
#               nginx, h2o)
#   stall       /pippo latency, on an open connection and on a new one per
#               request, while 500 connections load /pluto (koch)
#   flood       koch and nginx, each started afresh for each load: N
#               connections that write unfinished request heads of 1.04 MB
#               (bench/flood.py heads), then M that send GET /pluto and
#               never read (nginx serves koch's /pluto reply as a file):
#               RSS growth at the peak and after the close, /pippo latency
#               on a new connection per request while the flood is written
#               and while it is held open
#   png         the picture routes' codec against libpng (png_bench from
#               the build tree, with koch's allocator settings)
#   routes      koch's picture routes under wrk, 64 connections
#   instr       koch under callgrind on a fixed load: instructions and heap
#               allocations per keep-alive request, by phase
#               (bench/instr_bench.sh; needs valgrind)
#
# Goals, on keep-alive connections, with the servers on all CPUs and on 2:
# req/s >= 1.3 x nginx's and >= 1.0 x h2o's at every count from 16 to 2,048;
# from 64 connections up, p99 <= the lower of nginx's and h2o's and CPU per
# request <= 0.7 x nginx's and <= 0.85 x h2o's. With a new connection per
# request, req/s >= 1.2 x nginx's and >= h2o's. At most 1.0 KiB per idle
# connection. Flood: koch's RSS growth at most 1 GB (1,000 MB) at the peak,
# at 6,000 head flooders and at any larger count; /pippo p99 on a new
# connection at most 5 ms and at most nginx's. Picture codec: ours/libpng at
# most 0.25 encoding the Koch canvas, at most 0.15 drawing and encoding it
# (/koch.png), at most 0.30 decoding and encoding neve.png (/pluto). Ratios
# without a goal only inform.
#
# Rounds (-r N): the req/s parts run N times over, the servers taking turns
# in ABBA order: koch, nginx, h2o at each connection count of round 1, the
# reverse in round 2, and so on, so that a drift of the machine over the run
# weighs on every server alike. Each figure is then the median of the rounds,
# with the lowest and the highest round below it, and each ratio is the
# median of the rounds' own ratios (a server against another in the same
# round, measured next to each other); the "!" marks a median that misses.
#
# A before/after of a code change (-B OLD_BUILD_DIR): the koch of that tree
# runs beside the others as "koch-before" and takes its turn right after
# koch; it listens on koch's port in a network namespace of its own (wrk
# enters it with nsenter). Its ratios (koch/before) only inform.
#
# Record and chart: every req/s measurement becomes a line of DIR/bench.tsv
# (part, server CPUs, server, connections, round, req/s, p99 ms, CPU us per
# request, note), after "# key=value" lines naming the date, the commit and
# the settings; at the end bench/plot_bench.py draws DIR/bench.svg from the
# keep-alive lines (Debian's python3-matplotlib). DIR is -o, by default
# build/bench-runs/DATE-TIME.
#
# usage: bench/http_bench.sh [-b BUILD_DIR] [-d SECONDS] [-p PARTS]
#                            [-c CONNECTIONS] [-t WRK_THREADS] [-C CPUS]
#                            [-F FLOODERS] [-M NON_READERS] [-r ROUNDS]
#                            [-B OLD_BUILD_DIR] [-o DIR] [-H]
#                            [BUILD_DIR [SECONDS]]
#   -b  build tree holding Server/koch and bench/png_bench (default
#       build/release)
#   -d  seconds of each wrk and h2load load (default 10); the flood and png
#       parts keep their own bounds (here about 1.5 minutes for the flood
#       at 6,000, 3 at 6,000 and 12,000, and half a minute for png)
#   -p  comma-separated parts to run, from the list above (default: all but
#       routes and instr; "all" adds them)
#   -c  keep-alive connection counts, quoted (default "1 16 64 256 512 1024 2048")
#   -t  wrk and h2load threads (default: half the CPUs, at most 8; never
#       more than the connections)
#   -C  the 2 CPUs of the 2-CPU parts (default: the first two this shell may
#       use); the load generators get the rest
#   -F  head flooders of the flood part, quoted for more than one count
#       (default 6000; e.g. -F "6000 12000")
#   -M  clients of the flood part that do not read (default 400)
#   -r  rounds of the req/s parts (keepalive, close, keepalive2, close2),
#       in ABBA order (default 1)
#   -B  a second build tree whose koch runs beside the others as
#       koch-before
#   -o  the folder of the record and the chart (default
#       build/bench-runs/DATE-TIME)
#   -H  allow running in the host's network namespace; by default the
#       script wants a private one, as it listens on 3000, 3001 and 3002:
#         unshare -n bash -c 'ip link set lo up && bash bench/http_bench.sh'
#
# Every server gets as many workers as the CPUs it may run on; koch sizes
# its own threads, and the table shows how many it runs. nginx is set up as
# an operator would: reuseport, sendfile, open_file_cache, no access log.
# Server CPU per request is the utime+stime of the server's processes (from
# /proc/PID/stat, all of a process tree) over the load, divided by the
# requests wrk counted. Traffic goes to 127.0.0.1 only; every process the
# script starts is ended when it exits. Needs wrk, nginx (nginx-light), h2o,
# h2load (nghttp2-client), curl, python3 and python3-matplotlib (for the
# chart): scripts/setup.sh installs them.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
seconds=10
default_parts=keepalive,close,keepalive2,close2,idle,stall,flood,png
parts_arg=$default_parts
conn_list="1 16 64 256 512 1024 2048"
wrk_threads=
two_cpus=
flooders=6000
non_readers=400
host_netns=
rounds=1
before_build=
out_dir=
while getopts 'b:B:d:p:c:t:C:F:M:o:r:Hh' opt; do
  case $opt in
    b) build=$OPTARG ;;
    d) seconds=$OPTARG ;;
    p) parts_arg=$OPTARG ;;
    c) conn_list=$OPTARG ;;
    t) wrk_threads=$OPTARG ;;
    C) two_cpus=$OPTARG ;;
    F) flooders=$OPTARG ;;
    M) non_readers=$OPTARG ;;
    r) rounds=$OPTARG ;;
    B) before_build=$OPTARG ;;
    o) out_dir=$OPTARG ;;
    H) host_netns=1 ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
# The older form: http_bench.sh BUILD_DIR SECONDS.
[ $# -ge 1 ] && build=$1
[ $# -ge 2 ] && seconds=$2
[[ $seconds =~ ^[0-9]+$ ]] && [ "$seconds" -ge 1 ] || { echo "bench: seconds must be a whole number >= 1" >&2; exit 2; }
[ -z "$wrk_threads" ] || { [[ $wrk_threads =~ ^[0-9]+$ ]] && [ "$wrk_threads" -ge 1 ]; } || { echo "bench: wrk threads must be >= 1" >&2; exit 2; }
[[ $rounds =~ ^[0-9]+$ ]] && [ "$rounds" -ge 1 ] || { echo "bench: rounds must be a whole number >= 1" >&2; exit 2; }
[ "$parts_arg" = all ] && parts_arg=$default_parts,routes,instr
declare -A want=()
for p in ${parts_arg//,/ }; do
  case $p in
    keepalive|close|keepalive2|close2|idle|stall|flood|png|routes|instr) want[$p]=1 ;;
    *) echo "bench: unknown part '$p'" >&2; exit 2 ;;
  esac
done
for c in $conn_list; do
  [[ $c =~ ^[0-9]+$ ]] && [ "$c" -ge 1 ] && [ "$c" -le 10000 ] || { echo "bench: bad connection count '$c'" >&2; exit 2; }
done

# Each flood connection and each probe takes a descriptor here and one in
# the server; the script raises its limit to the hard one below.
max_fd=$(ulimit -Hn)
[[ $max_fd =~ ^[0-9]+$ ]] || max_fd=1048576
for n in $flooders $non_readers; do
  [[ $n =~ ^[0-9]+$ ]] && [ "$n" -ge 1 ] && [ "$n" -le $((max_fd - 200)) ] ||
    { echo "bench: bad flood connection count '$n' (1 to $((max_fd - 200)) with this descriptor limit)" >&2; exit 2; }
done

koch="$build/Server/koch"
[ -x "$koch" ] || { echo "bench: build koch first ($koch)" >&2; exit 1; }
koch_before=
if [ -n "$before_build" ]; then
  koch_before="$before_build/Server/koch"
  [ -x "$koch_before" ] || { echo "bench: no koch in the tree of -B ($koch_before)" >&2; exit 1; }
fi
png_bench="$build/bench/png_bench"
if [ -n "${want[png]:-}" ] && [ ! -x "$png_bench" ]; then
  echo "bench: build $png_bench first (BUILD_TESTING and KOCH_BENCH on), or leave out the png part" >&2
  exit 1
fi
tools=(wrk nginx h2o h2load curl python3 taskset timeout)
[ -z "$koch_before" ] || tools+=(unshare nsenter ip)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (bash scripts/setup.sh)" >&2; exit 1; }
done
# The chart comes at the end of the req/s parts: say now if it cannot.
if [ -n "${want[keepalive]:-}${want[keepalive2]:-}" ] &&
   ! { python3 -c 'import matplotlib' || /usr/bin/python3 -c 'import matplotlib'; } 2>/dev/null; then
  echo "bench: note: no python3 here has matplotlib, so the run draws no chart (bash scripts/setup.sh bench)" >&2
fi
# /proc/net/dev lists the interfaces of this process's network namespace.
if [ -z "$host_netns" ] && [ "$(awk -F: 'NR > 2 && $1 !~ /^ *lo$/' /proc/net/dev | wc -l)" -gt 0 ]; then
  echo "bench: run me in a private network namespace (or pass -H):" >&2
  echo "  unshare -n bash -c 'ip link set lo up && bash bench/http_bench.sh $*'" >&2
  exit 1
fi
for port in 3000 3001 3002; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "bench: something already listens on port $port" >&2
    exit 1
  fi
done

# The CPUs this shell may use, one number a line.
expand_cpus() {
  local part lo hi
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then lo=${part%-*}; hi=${part#*-}; seq "$lo" "$hi"; else echo "$part"; fi
  done
}
mapfile -t cpus < <(expand_cpus "$(taskset -pc $$ | sed 's/.*: //')")
ncpus=${#cpus[@]}
# Half the CPUs, at most 8: with 4 threads wrk itself held nginx near
# 220k req/s at 64 connections on 15 CPUs, where 8 let it reach 340k.
[ -n "$wrk_threads" ] || wrk_threads=$(( ncpus < 16 ? (ncpus + 1) / 2 : 8 ))
if [ -z "$two_cpus" ] && [ "$ncpus" -ge 3 ]; then two_cpus="${cpus[0]},${cpus[1]}"; fi
client_cpus=
server2=()
if [ -n "$two_cpus" ]; then
  mapfile -t server2 < <(expand_cpus "$two_cpus")
  rest=()
  for c in "${cpus[@]}"; do
    [[ " ${server2[*]} " == *" $c "* ]] || rest+=("$c")
  done
  client_cpus=$(IFS=,; echo "${rest[*]}")
fi
if [ -n "${want[keepalive2]:-}${want[close2]:-}" ] && [ -z "$client_cpus" ]; then
  # On a machine of 2 CPUs the parts on all CPUs are already that case.
  echo "bench: skipping keepalive2 and close2: they need a CPU left for wrk beside the servers' (-C)" >&2
  unset 'want[keepalive2]' 'want[close2]'
fi

# 10,000 idle connections and 2,048 busy ones need descriptors on both sides.
ulimit -n "$(ulimit -Hn)"
clk_tck=$(getconf CLK_TCK)

work=$(mktemp -d)
declare -A server_pid=()
extra_pids=()
cleanup() {
  local p
  for p in "${extra_pids[@]}" "${server_pid[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${extra_pids[@]}" "${server_pid[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Runs a command in the background and waits for it: bash runs a trap
# only once a foreground command has ended, and not at all if that command
# did not die of the signal itself, while `wait` gives way to the trap at
# once. Returns the command's status.
run() {
  "$@" &
  local p=$! rc=0
  extra_pids+=("$p")
  wait "$p" || rc=$?
  unset 'extra_pids[-1]'
  return "$rc"
}
[ -n "${BENCH_DEBUG:-}" ] && set -x

declare -A port=([koch]=3000 [koch-before]=3000 [nginx]=3001 [h2o]=3002)
servers=(koch nginx h2o)
# The servers of the req/s parts, in the order of their turns in a round:
# koch-before right after koch, for the closest comparison of the two.
grid_servers=(koch nginx h2o)
[ -z "$koch_before" ] || grid_servers=(koch koch-before nginx h2o)

# in_net NAME COMMAND...: runs COMMAND where it reaches NAME's port. Until
# unshare has made koch-before's namespace, its process is still in ours,
# where koch holds the port: that counts as not up yet.
in_net() {
  local name=$1
  shift
  [ "$name" = koch-before ] || { "$@"; return; }
  local pid=${server_pid[koch-before]}
  [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" != "$(readlink /proc/self/ns/net)" ] || return 1
  nsenter -t "$pid" -n "$@"
}

wait_up() {  # wait_up NAME: until the server answers /pippo
  local i
  for i in $(seq 200); do
    in_net "$1" curl -fs -o /dev/null "http://127.0.0.1:${port[$1]}/pippo" && return 0
    kill -0 "${server_pid[$1]}" 2>/dev/null || break
    sleep 0.05
  done
  echo "bench: $1 did not come up; its log:" >&2
  cat "$work/$1.err" >&2 || true
  exit 1
}

# The greeting, as koch serves it, is the static file of the peers.
mkdir -p "$work/www" "$work/logs"
start_koch() {  # start_koch CPUS
  taskset -c "$1" "$koch" >/dev/null 2>"$work/koch.err" &
  server_pid[koch]=$!
  wait_up koch
}

start_koch_before() {  # start_koch_before CPUS: koch-before in a network of its own
  # taskset, unshare and sh each exec the next: the PID is koch's.
  taskset -c "$1" unshare -n sh -c 'ip link set lo up && exec "$0"' "$koch_before" \
    >/dev/null 2>"$work/koch-before.err" &
  server_pid[koch-before]=$!
  wait_up koch-before
}

start_nginx() {  # start_nginx CPUS WORKERS
  cat >"$work/nginx.conf" <<CONF
worker_processes $2;
worker_rlimit_nofile 20000;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 20000; }
http {
  access_log off;
  keepalive_requests 1000000;
  sendfile on;
  open_file_cache max=16;
  open_file_cache_valid 60s;
  types { text/html html; }
  default_type "text/html; charset=utf-8";
  server {
    # One listening socket per worker: the kernel spreads the connections.
    listen 127.0.0.1:${port[nginx]} backlog=4096 reuseport;
    root $work/www;
    location = /pluto { default_type image/png; }
  }
}
CONF
  taskset -c "$1" nginx -c "$work/nginx.conf" -p "$work" -g 'daemon off;' 2>"$work/nginx.err" &
  server_pid[nginx]=$!
  wait_up nginx
}

start_h2o() {  # start_h2o CPUS WORKERS
  # Started as root, h2o serves as nobody, which cannot write a pid file
  # here; the script knows the pid anyway.
  cat >"$work/h2o.conf" <<CONF
num-threads: $2
max-connections: 20000
error-log: $work/logs/h2o-error.log
file.mime.setdefaulttype: "text/html; charset=utf-8"
listen:
  host: 127.0.0.1
  port: ${port[h2o]}
hosts:
  default:
    paths:
      /:
        file.dir: $work/www
CONF
  taskset -c "$1" h2o -c "$work/h2o.conf" >/dev/null 2>"$work/h2o.err" &
  server_pid[h2o]=$!
  wait_up h2o
}

start_servers() {  # start_servers CPUS WORKERS NAME...
  local cpus_=$1 workers=$2 name
  shift 2
  for name in "$@"; do
    case $name in
      koch) start_koch "$cpus_" ;;
      koch-before) start_koch_before "$cpus_" ;;
      *) "start_$name" "$cpus_" "$workers" ;;
    esac
    if [ "$name" != koch ] && ! cmp -s <(in_net "$name" curl -fs "http://127.0.0.1:${port[$name]}/pippo") "$work/www/pippo"; then
      echo "bench: $name serves other bytes than koch" >&2
      exit 1
    fi
  done
}

stop_servers() {
  local name
  for name in "${!server_pid[@]}"; do kill "${server_pid[$name]}" 2>/dev/null || true; done
  for name in "${!server_pid[@]}"; do wait "${server_pid[$name]}" 2>/dev/null || true; done
  server_pid=()
}

# Take the greeting and the picture reply from koch, then stop it.
start_koch "$(IFS=,; echo "${cpus[*]}")"
curl -fs "http://127.0.0.1:${port[koch]}/pippo" -o "$work/www/pippo"
curl -fs "http://127.0.0.1:${port[koch]}/pluto" -o "$work/www/pluto"
stop_servers
# Workers started by root run as another user: they must reach the files.
chmod 755 "$work" "$work/www" && chmod 644 "$work/www/pippo" "$work/www/pluto"
[ "$(stat -c %s "$work/www/pippo")" -eq 220 ] || echo "bench: note: the greeting is $(stat -c %s "$work/www/pippo") bytes, not 220" >&2

tree_pids() {  # tree_pids ROOT: ROOT and every process below it
  local todo=("$1") p
  while [ ${#todo[@]} -gt 0 ]; do
    p=${todo[0]}
    todo=("${todo[@]:1}")
    echo "$p"
    todo+=($(ps -o pid= --ppid "$p" 2>/dev/null || true))
  done
}

cpu_ticks() {  # cpu_ticks ROOT: utime+stime of the tree, in clock ticks
  local total=0 p t
  for p in $(tree_pids "$1"); do
    # Fields after the parenthesised name: state is the 1st, utime the 12th.
    t=$(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null | awk '{print $12 + $13}') || t=0
    total=$((total + ${t:-0}))
  done
  echo "$total"
}

# Sets rps, p99 (ms), cpu_us (per request), errors ("" when none).
measure() {  # measure NAME CONNECTIONS CLIENT_CPUS [WRK_ARGS...]
  local name=$1 conns=$2 client=$3
  shift 3
  local threads=$(( wrk_threads < conns ? wrk_threads : conns ))
  local pin=()
  [ -n "$client" ] && pin=(taskset -c "$client")
  [ "$name" = koch-before ] && pin+=(nsenter -t "${server_pid[$name]}" -n)
  local before after
  before=$(cpu_ticks "${server_pid[$name]}")
  run timeout $((seconds + 30)) "${pin[@]}" wrk -t "$threads" -c "$conns" -d "${seconds}s" --timeout 10s \
    --latency "$@" "http://127.0.0.1:${port[$name]}/pippo" >"$work/wrk.out" 2>&1 || true
  if ! kill -0 "${server_pid[$name]}" 2>/dev/null; then
    errors="$name exited during the load"
    rps=; p99=; cpu_us=
    return
  fi
  after=$(cpu_ticks "${server_pid[$name]}")
  local requests
  requests=$(awk '/ requests in / {print $1}' "$work/wrk.out")
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")
  # wrk prints latencies as 812.00us, 1.23ms, 2.01s or 1.50m.
  p99=$(awk '$1 == "99%" {
      v = $2 + 0
      if ($2 ~ /us$/) v /= 1000; else if ($2 ~ /ms$/) v = v; else if ($2 ~ /m$/) v *= 60000; else if ($2 ~ /s$/) v *= 1000
      printf "%.2f", v }' "$work/wrk.out")
  errors=$(awk '/Socket errors:/ {gsub(",", ""); if ($4 + $6 + $8 + $10)
                  printf "socket errors: connect %s, read %s, write %s, timeout %s; ", $4, $6, $8, $10}
                /Non-2xx/ {printf "%s non-2xx replies; ", $NF}' "$work/wrk.out")
  errors=${errors%; }
  if [ -z "$rps" ] || [ -z "$requests" ] || [ "$requests" -eq 0 ]; then
    errors="wrk: $(grep -v '^ *$' "$work/wrk.out" | tail -1)"
    rps=; p99=; cpu_us=
    return
  fi
  cpu_us=$(awk -v t=$((after - before)) -v hz="$clk_tck" -v n="$requests" 'BEGIN {printf "%.1f", t / hz * 1e6 / n}')
}

fmt() {  # fmt VALUE DECIMALS: "-" for a missing value
  [ -n "$1" ] && printf "%.${2}f" "$1" || printf -- "-"
}

load_note() { awk '{printf "load average %s %s %s", $1, $2, $3}' /proc/loadavg; }

server_threads() { awk '/^Threads:/ {print $2}' "/proc/${server_pid[$1]}/status"; }

# grid_tables KIND LIST RECORD: the tables of one grid from its lines of the
# record: for req/s, p99 and CPU per request, each server's median over the
# rounds and koch's ratios to the others (medians of the rounds' ratios),
# each with the lowest and highest round below it when there are rounds.
grid_tables() {
  awk -F'\t' -v kind="$1" -v conns="$2" -v rounds="$rounds" -v servers="${grid_servers[*]}" '
    function sortv(a, n,   i, j, t) {
      for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    }
    # stats KEY: sets med, lo and hi of the values held under KEY.
    function stats(key,   n, i, a) {
      n = nv[key]; med = lo = hi = ""
      if (n == 0) return
      for (i = 1; i <= n; i++) a[i] = vals[key, i]
      sortv(a, n)
      med = (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
      lo = a[1]; hi = a[n]
    }
    function add(key, x) { if (x != "") vals[key, ++nv[key]] = x + 0 }
    # The goal of koch/PEER for a metric at C connections: at least g for
    # g > 0, at most -g for g < 0, none for "". With a new connection per
    # request only req/s has goals; koch-before has none.
    function goal(m, peer, c) {
      if (peer == "koch-before") return ""
      if (kind == "close") return m == "rps" ? (peer == "nginx" ? 1.2 : 1.0) : ""
      if (m == "rps") return (c >= 16 && c <= 2048) ? (peer == "nginx" ? 1.3 : 1.0) : ""
      if (m == "p99") return c >= 64 ? -1.0 : ""
      return c >= 64 ? (peer == "nginx" ? -0.7 : -0.85) : ""
    }
    function num(x, d) { return x == "" ? "-" : sprintf("%." d "f", x) }
    function range(d) { return lo == "" ? "-" : sprintf("%." d "f-%." d "f", lo, hi) }
    # part cpus server connections round req/s p99 cpu note
    {
      v["rps"] = $6; v["p99"] = $7; v["cpu"] = $8
      for (m in v) { add(m SUBSEP $3 SUBSEP $4, v[m]); at[m, $3, $4, $5] = v[m] }
      if ($9 != "") notes = notes sprintf("   round %s, %s connections, %s: %s\n", $5, $4, $3, $9)
    }
    END {
      ns = split(servers, S, " "); nc = split(conns, C, " ")
      # Columns: koch, the peers, koch-before last.
      nk = 0
      for (i = 1; i <= ns; i++) if (S[i] != "koch" && S[i] != "koch-before") O[++nk] = S[i]
      for (i = 1; i <= ns; i++) if (S[i] == "koch-before") O[++nk] = S[i]
      split("rps p99 cpu", M, " ")
      name["rps"] = "requests per second"; name["p99"] = "p99 latency, ms"; name["cpu"] = "server CPU time per request, us"
      dec["rps"] = 0; dec["p99"] = 2; dec["cpu"] = 1
      for (mi = 1; mi <= 3; mi++) {
        m = M[mi]
        print name[m] ((rounds > 1) ? " (medians of " rounds " rounds; below each, the lowest and the highest round)" : "")
        line = sprintf("%6s | %15s", "conns", "koch")
        for (i = 1; i <= nk; i++) line = line sprintf(" %15s", O[i])
        line = line " |"
        for (i = 1; i <= nk; i++) line = line sprintf(" %12s", "koch/" (O[i] == "koch-before" ? "before" : O[i]))
        print line
        for (ci = 1; ci <= nc; ci++) {
          c = C[ci]
          stats(m SUBSEP "koch" SUBSEP c); row = sprintf("%6s | %15s", c, num(med, dec[m])); spread = sprintf("%6s | %15s", "", range(dec[m]))
          for (i = 1; i <= nk; i++) {
            stats(m SUBSEP O[i] SUBSEP c); row = row sprintf(" %15s", num(med, dec[m])); spread = spread sprintf(" %15s", range(dec[m]))
          }
          row = row " |"; spread = spread " |"
          for (i = 1; i <= nk; i++) {
            key = "r" m SUBSEP O[i] SUBSEP c
            for (r = 1; r <= rounds; r++) {
              ka = at[m, "koch", c, r]; kb = at[m, O[i], c, r]
              if (ka != "" && kb != "" && kb + 0 > 0) add(key, ka / kb)
            }
            stats(key); g = goal(m, O[i], c)
            mark = (med != "" && g != "" && ((g > 0 && med < g) || (g < 0 && med > -g))) ? "!" : " "
            row = row sprintf(" %11s%s", num(med, 2), med == "" ? " " : mark); spread = spread sprintf(" %11s ", range(2))
          }
          sub(/ +$/, "", row); sub(/ +$/, "", spread)
          print row
          if (rounds > 1) print spread
        }
      }
      printf "%s", notes
    }' "$3"
}

# A grid of req/s parts: keep-alive over the connection counts, or "close"
# at 64, for every round in ABBA order. Appends its lines to the record and
# prints its tables at the end; a line per load on stderr shows the way.
grid() {  # grid KIND PART SERVER_CPUS WORKERS CLIENT_CPUS TITLE
  local kind=$1 part=$2 scpus=$3 workers=$4 client=$5 title=$6
  start_servers "$scpus" "$workers" "${grid_servers[@]}"
  echo
  echo "== $title"
  echo "   servers on CPUs $scpus: nginx $workers workers, h2o $workers threads, koch $(server_threads koch) threads${koch_before:+, koch-before $(server_threads koch-before) threads};" \
       "wrk ${wrk_threads} threads${client:+ on CPUs $client}, ${seconds}s per load, $rounds round(s); $(load_note)"
  local list=$conn_list wrk_args=()
  if [ "$kind" = close ]; then list=64; wrk_args=(-H 'Connection: close'); fi
  local r c i name order=() figures
  : >"$work/grid.tsv"
  for r in $(seq "$rounds"); do
    # ABBA: the order of the turns reversed in every other round.
    order=()
    for name in "${grid_servers[@]}"; do
      if [ $((r % 2)) -eq 1 ]; then order+=("$name"); else order=("$name" "${order[@]}"); fi
    done
    for c in $list; do
      figures=
      for name in "${order[@]}"; do
        measure "$name" "$c" "$client" "${wrk_args[@]}"
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' \
          "$part" "$workers" "$name" "$c" "$r" "$rps" "$p99" "$cpu_us" "$errors" >>"$work/grid.tsv"
        figures+=", $name $(fmt "$rps" 0)"
      done
      echo "   $part round $r/$rounds, $c connections, req/s: ${figures#, }" >&2
    done
  done
  stop_servers
  cat "$work/grid.tsv" >>"$record"
  grid_tables "$kind" "$list" "$work/grid.tsv"
}

all_cpus=$(IFS=,; echo "${cpus[*]}")
echo "http_bench: koch $koch, $ncpus CPUs ($all_cpus), $(nginx -v 2>&1 | sed 's/.*: //'), $(h2o --version | head -1), $(wrk -v 2>&1 | head -1 | cut -d' ' -f1-2)"
# Other work on the machine moves every figure: say so up front.
awk -v n="$ncpus" '$1 > n / 4 {printf "note: load average %s on %d CPUs before the run: other work shares the machine, figures will be noisy\n", $1, n}' /proc/loadavg
grid_parts="${want[keepalive]:-}${want[close]:-}${want[keepalive2]:-}${want[close2]:-}"
if [ -n "$grid_parts" ]; then
  echo "goals (marked ! where the median misses): keep-alive req/s koch/nginx >= 1.3, koch/h2o >= 1.0 from 16 to 2,048" \
       "connections; from 64 up, p99 koch/nginx and koch/h2o <= 1.0, CPU per request koch/nginx <= 0.7, koch/h2o <= 0.85;" \
       "Connection: close req/s koch/nginx >= 1.2, koch/h2o >= 1.0 (its p99 and CPU ratios only inform)"
  # The record: what was measured, and on which code. The commit is that of
  # the work tree the script is in ("-dirty" with changes not committed).
  [ -n "$out_dir" ] || out_dir=build/bench-runs/$(date -u +%Y%m%d-%H%M%S)
  mkdir -p "$out_dir"
  record=$out_dir/bench.tsv
  commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
  [ -z "$(git status --porcelain --untracked-files=no 2>/dev/null)" ] || commit+=-dirty
  {
    echo "# date=$(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "# commit=$commit"
    echo "# koch=$koch"
    [ -z "$koch_before" ] || echo "# koch-before=$koch_before"
    echo "# cpus=$ncpus ($all_cpus); 2-CPU parts: servers on ${two_cpus:-none}, wrk on ${client_cpus:-none}"
    echo "# rounds=$rounds"
    echo "# seconds=$seconds"
    echo "# wrk_threads=$wrk_threads"
    echo "# page=/pippo ($(stat -c %s "$work/www/pippo") bytes)"
    printf 'part\tcpus\tserver\tconnections\tround\treq_s\tp99_ms\tcpu_us_per_req\tnote\n'
  } >"$record"
  echo "record: $record"
fi
[ -n "${want[keepalive]:-}" ] && grid keepalive keepalive "$all_cpus" "$ncpus" "" "keep-alive, servers on all $ncpus CPUs"
[ -n "${want[close]:-}" ] && grid close close "$all_cpus" "$ncpus" "" "a new connection per request (Connection: close), 64 clients, all $ncpus CPUs"
n2=${#server2[@]}
[ -n "${want[keepalive2]:-}" ] && grid keepalive keepalive2 "$two_cpus" "$n2" "$client_cpus" "keep-alive, servers on $n2 CPUs"
[ -n "${want[close2]:-}" ] && grid close close2 "$two_cpus" "$n2" "$client_cpus" "a new connection per request (Connection: close), 64 clients, servers on $n2 CPUs"
if [ -n "${want[keepalive]:-}${want[keepalive2]:-}" ]; then
  # The figures stand without the chart: a chart that fails is reported
  # and the run goes on.
  if run python3 bench/plot_bench.py "$record" -o "$out_dir/bench.svg" >/dev/null; then
    echo "chart: $out_dir/bench.svg"
  else
    echo "bench: no chart (python3 bench/plot_bench.py $record failed)" >&2
  fi
fi

if [ -n "${want[idle]:-}" ]; then
  echo
  echo "== memory per idle keep-alive connection, 10,000 open (goal: koch at most 1.0 KiB); $(load_note)"
  declare -A idle_kib=()
  for name in "${servers[@]}"; do
    start_servers "$all_cpus" "$ncpus" "$name"
    if run python3 bench/idle_connections.py "${server_pid[$name]}" "${port[$name]}" 10000 "$name" >"$work/idle.out"; then
      cat "$work/idle.out"
      idle_kib[$name]=$(sed -n 's/.*, \([0-9.]*\) KiB per idle connection.*/\1/p' "$work/idle.out")
    else
      echo "$name: idle connections failed"
    fi
    stop_servers
  done
  awk -v k="${idle_kib[koch]:-}" -v n="${idle_kib[nginx]:-}" -v h="${idle_kib[h2o]:-}" 'BEGIN {
    if (k == "") { print "koch: no figure"; exit }
    printf "koch %.2f KiB per idle connection%s", k, (k + 0 > 1.0 ? "! (goal at most 1.0 KiB)" : " (goal at most 1.0 KiB: met)")
    if (n + 0 > 0) printf ", koch/nginx %.2f", k / n
    if (h + 0 > 0) printf ", koch/h2o %.2f", k / h
    printf "\n" }'
  unset idle_kib
fi

if [ -n "${want[stall]:-}" ]; then
  echo
  echo "== /pippo while 500 connections load /pluto (h2load --h1 -c 500), koch on all $ncpus CPUs; $(load_note)"
  start_servers "$all_cpus" "$ncpus" koch
  # A probe every 10 ms on each kind; one that has no reply within 5 s
  # counts as failed. The open connection is opened before the load; the
  # load starts 1 s ahead of the probing and lasts until the last probe
  # has ended either way, so that every probe meets it.
  probe=(python3 bench/latency_probe.py "${port[koch]}" /pippo --gap-ms 10 --timeout 5)
  run "${probe[@]}" "$(( seconds < 3 ? seconds : 3 ))" >"$work/probe-idle.out" || echo "probe ended with status $?"
  "${probe[@]}" "$seconds" --ready-file "$work/probe.ready" --lead 1 >"$work/probe-load.out" &
  probe_pid=$!
  extra_pids+=("$probe_pid")
  for _ in $(seq 100); do [ -e "$work/probe.ready" ] && break; sleep 0.05; done
  timeout $((seconds + 60)) h2load --h1 -c 500 -t "$wrk_threads" -D $((seconds + 7)) \
    "http://127.0.0.1:${port[koch]}/pluto" >"$work/h2load.out" 2>&1 &
  h2load_pid=$!
  extra_pids+=("$h2load_pid")
  wait "$probe_pid" || echo "probe ended with status $?"
  wait "$h2load_pid" || echo "h2load ended with status $?"
  extra_pids=()
  stop_servers
  printf '%-34s %8s %7s %9s %9s %9s  %s\n' "/pippo" requests failed "p50 ms" "p99 ms" "max ms" "goal p99"
  probe_row() {  # probe_row LABEL FILE KIND GOAL
    awk -v label="$1" -v kind="$3" -v goal="$4" 'END { if (!seen) printf "%-34s no figures\n", label }
      $1 == kind {
      seen = 1
      for (i = 2; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
      mark = ""
      if (goal != "") mark = (f["p99_ms"] != "inf" && f["p99_ms"] + 0 <= goal + 0) ? "<= " goal " ms: met" : "<= " goal " ms: MISSED"
      printf "%-34s %8s %7s %9s %9s %9s  %s%s\n", label, f["n"], f["failed"], f["p50_ms"], f["p99_ms"], f["max_ms"], mark,
        (f["errors"] != "" ? "  (" f["errors"] (f["reopened"] != "" ? ", reopened " f["reopened"] : "") ")" : "") }' "$2"
  }
  probe_row "idle, open connection" "$work/probe-idle.out" open ""
  probe_row "idle, new connection" "$work/probe-idle.out" new ""
  probe_row "under load, open connection" "$work/probe-load.out" open 20
  probe_row "under load, new connection" "$work/probe-load.out" new 50
  echo "/pluto load (h2load):"
  grep -E '^(finished in|requests:|status codes:)' "$work/h2load.out" | sed 's/^/  /' || tail -3 "$work/h2load.out"
fi

if [ -n "${want[flood]:-}" ]; then
  echo
  echo "== flood: koch and nginx, each started afresh for each load, on all $ncpus CPUs; $(load_note)"
  echo "   heads: each connection writes an unfinished 1.04 MB head (a:<LF> lines) until all is out, 2 s pass with no" \
       "progress or 20 s in all; noread: each sends GET /pluto ($(stat -c %s "$work/www/pluto") bytes of body) and never reads."
  echo "   /pippo on a new connection per request, 10 ms apart, 1 s to answer: while the flood is written and taken in," \
       "then 200 probes while it is held open."
  echo "   open/closed/replied: the flood connections just before they close (statuses: the replies' codes);" \
       "sent MB: what their sockets took; write s: how long the writing took, and why it stopped."
  echo "   RSS of the server's process tree in MB (10^6 bytes): at the start, growth at the peak and after every connection closed."
  echo "   goals: koch's growth at the peak at most 1000 MB with head flooders; /pippo p99 at most 5 ms and at most nginx's"
  flood_fmt='%-14s %-6s %6s %6s %6s %7s %-9s %8s %7s %-6s | %7s %8s %8s | %15s %9s | %15s %9s\n'
  printf '%-86s| %-25s | %-25s | %s\n' "" "RSS MB" "/pippo while written" "/pippo held open"
  printf "$flood_fmt" load server conns open closed replied statuses "sent MB" "write s" stop \
    start "peak +" "after +" "p50/p99 ms" "no reply" "p50/p99 ms" "no reply"
  # flood_run NAME MODE N: one fresh server, one flood; its line in $work/flood-NAME.out
  flood_run() {
    start_servers "$all_cpus" "$ncpus" "$1"
    run timeout 600 python3 bench/flood.py "${server_pid[$1]}" "${port[$1]}" "$2" "$3" >"$work/flood-$1.out" ||
      echo "$1: flood ended with status $?" >>"$work/flood-$1.out"
    kill -0 "${server_pid[$1]}" 2>/dev/null || echo "$1 exited during the flood" >>"$work/flood-$1.out"
    stop_servers
  }
  flood_row() {  # flood_row LABEL NAME
    awk -v label="$1" -v name="$2" -v fmt="$flood_fmt" '
      $1 != "flood" { notes = notes "  " $0 "\n"; next }
      { seen = 1; for (i = 2; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] } }
      END {
        if (!seen) { printf "%-14s %-6s no figures\n", label, name; printf "%s", notes; exit }
        mb = 1024 / 1e6
        printf fmt, label, name, f["n"], f["open"], f["closed"], f["replied"], f["statuses"], f["sent_mb"], f["write_s"], f["stop"],
          sprintf("%.1f", f["start_kib"] * mb), sprintf("%.1f", (f["peak_kib"] - f["start_kib"]) * mb),
          sprintf("%.1f", (f["after_kib"] - f["start_kib"]) * mb),
          f["w_p50_ms"] "/" f["w_p99_ms"], f["w_failed"] "/" f["w_probes"],
          f["p50_ms"] "/" f["p99_ms"], f["failed"] "/" f["probes"]
        printf "%s", notes }' "$work/flood-$2.out"
  }
  # flood_ratios LABEL RSS_GOAL_MB: koch/nginx of the growth at the peak and
  # after, and of each p99, with "!" on a miss.
  flood_ratios() {
    awk -v label="$1" -v goal="$2" '
      function r(x, y) { return (x != "" && y + 0 > 0) ? sprintf("%.2f", x / y) : "-" }
      # koch/nginx of a p99, "!" when koch is over 5 ms or over nginx.
      function p99(k, n) {
        if (k == "" || n == "") return "-"
        if (k == "inf") return (n == "inf" ? "inf/inf" : "inf") "!"
        if (n == "inf") return "0.00" (k + 0 > 5 ? "!" : "")
        return r(k, n) ((k + 0 > 5 || k + 0 > n + 0) ? "!" : "")
      }
      $1 == "flood" {
        name = FILENAME; sub(/.*flood-/, "", name); sub(/[.]out$/, "", name)
        for (i = 2; i <= NF; i++) { split($i, kv, "="); f[name, kv[1]] = kv[2] }
        seen[name] = 1 }
      END {
        mb = 1024 / 1e6
        for (s in seen) { g[s] = f[s, "peak_kib"] - f[s, "start_kib"]; a[s] = f[s, "after_kib"] - f[s, "start_kib"] }
        rss = r(g["koch"], g["nginx"])
        if (goal != "" && seen["koch"])
          rss = rss (g["koch"] * mb > goal ? "!" : "") " (koch " sprintf("%.0f", g["koch"] * mb) " MB, goal at most " goal " MB)"
        else rss = rss " (no goal)"
        printf "%-14s koch/nginx: RSS growth at the peak %s, after the close %s; /pippo p99 while written %s, held open %s\n",
          label, rss, r(a["koch"], a["nginx"]), p99(f["koch", "w_p99_ms"], f["nginx", "w_p99_ms"]),
          p99(f["koch", "p99_ms"], f["nginx", "p99_ms"]) }' "$work/flood-koch.out" "$work/flood-nginx.out"
  }
  for n in $flooders; do
    for name in koch nginx; do flood_run "$name" heads "$n"; done
    for name in koch nginx; do flood_row "heads x $n" "$name"; done
    flood_ratios "heads x $n" 1000
  done
  for name in koch nginx; do flood_run "$name" noread "$non_readers"; done
  for name in koch nginx; do flood_row "noread x $non_readers" "$name"; done
  flood_ratios "noread x $non_readers" ""
fi

if [ -n "${want[png]:-}" ]; then
  echo
  echo "== the picture routes' codec against libpng ($png_bench, medians of 7, koch's allocator settings); $(load_note)"
  # koch sets these allocator thresholds for itself at start; the benchmark
  # gets them from the environment.
  if GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4194304:glibc.malloc.trim_threshold=33554432 \
      run timeout 600 "$png_bench" --benchmark_repetitions=7 --benchmark_report_aggregates_only=true \
      --benchmark_color=false \
      >"$work/png.out" 2>&1; then
    printf '%-32s %10s %10s %12s\n' "" "ours ms" "libpng ms" "ours/libpng"
    png_row() {  # png_row LABEL PREFIX GOAL
      awk -v label="$1" -v prefix="$2" -v goal="$3" 'index($0, prefix ": ours ") {
          seen = 1
          ours = $0; sub(/.*: ours /, "", ours); ours += 0
          peer = $0; sub(/.*, libpng /, "", peer); peer += 0
          r = ours / peer
          printf "%-32s %10.2f %10.2f %11.3f%s  goal at most %s\n", label, ours / 1e6, peer / 1e6, r, (r > goal ? "!" : " "), goal }
        END { if (!seen) printf "%-32s no figures\n", label }' "$work/png.out"
    }
    png_row "encoding the Koch canvas" "koch encode" 0.25
    png_row "drawing and encoding /koch.png" "/koch.png draw+encode" 0.15
    # An older png_bench (a before/after of the codec) names /pluto's pair
    # by its file.
    if grep -q '^/pluto decode+encode: ' "$work/png.out"; then
      png_row "decoding and encoding /pluto" "/pluto decode+encode" 0.30
    else
      png_row "decoding and encoding /pluto" "neve decode+encode" 0.30
    fi
    # Each route's own work: all but libdeflate's compression of it.
    grep ' own work' "$work/png.out" || true
  else
    echo "png_bench failed:"
    tail -5 "$work/png.out"
  fi
fi

if [ -n "${want[routes]:-}" ]; then
  echo
  echo "== koch's picture routes, wrk 64 keep-alive connections, ${seconds}s; $(load_note)"
  start_servers "$all_cpus" "$ncpus" koch
  for path in /koch.png /pluto; do
    threads=$(( wrk_threads < 64 ? wrk_threads : 64 ))
    run timeout $((seconds + 30)) wrk -t "$threads" -c 64 -d "${seconds}s" --timeout 10s \
      "http://127.0.0.1:${port[koch]}$path" >"$work/wrk.out" 2>&1 || true
    printf '%-10s koch %10s req/s\n' "$path" "$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")"
  done
  stop_servers
fi

if [ -n "${want[instr]:-}" ]; then
  echo
  bash bench/instr_bench.sh -b "$build" -H || echo "instr_bench failed"
fi
