#!/usr/bin/env bash
# Counts the user-space instructions and the heap allocations that koch
# spends on each keep-alive GET /pippo, by running it under callgrind on a
# fixed load: C connections, each sending N requests one after another (the
# next once the last reply is in), the request wrk sends. A count, not a
# time: it moves only when the code does.
#
# Prints, per request, the instructions of each phase and the allocations
# made in it:
#   head        reading the head into a request (the route's lookup left out)
#   route       the canonical-path check and the route's lookup
#   handler     the dispatch and the handler
#   completion  completing the reply: status, framing, sniffing, Date
#     sniffing  of which judging the body's type by its first bytes
#   allocator   malloc, free, operator new and delete, wherever called
#   rest        the rest: the connection's reads, writes, waits and loop
# Goals: at most 3,500 instructions and at most one allocation per request.
#
# usage: bench/instr_bench.sh [-b BUILD_DIR] [-c CONNECTIONS] [-n REQUESTS]
#                             [-C CPUS] [-k] [-t T] [-H]
#   -b  build tree holding Server/koch (default build/release)
#   -c  connections (default 4)
#   -n  requests on each connection (default 5000)
#   -C  the CPUs koch may use (taskset; default 0: one loop, so that the
#       count does not depend on how the kernel spreads the connections)
#   -k  keep callgrind's output file (its path is printed), for
#       callgrind_annotate
#   -t  also list the T functions of most instructions of their own
#   -H  allow running in the host's network namespace; by default the
#       script wants a private one, as it listens on 3000:
#         unshare -n bash -c 'ip link set lo up && bash bench/instr_bench.sh'
# INSTR_VALGRIND_ARGS in the environment adds options for valgrind (the
# summary reads only what callgrind writes by default).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
conns=4
requests=5000
cpus=0
keep=
top=0
host_netns=
while getopts 'b:c:n:C:kt:Hh' opt; do
  case $opt in
    b) build=$OPTARG ;;
    c) conns=$OPTARG ;;
    n) requests=$OPTARG ;;
    C) cpus=$OPTARG ;;
    k) keep=1 ;;
    t) top=$OPTARG ;;
    H) host_netns=1 ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
[[ $top =~ ^[0-9]+$ ]] || { echo "instr: -t takes a whole number" >&2; exit 2; }
for n in "$conns" "$requests"; do
  [[ $n =~ ^[0-9]+$ ]] && [ "$n" -ge 1 ] || { echo "instr: counts must be whole numbers >= 1" >&2; exit 2; }
done

koch="$build/Server/koch"
[ -x "$koch" ] || { echo "instr: build koch first ($koch)" >&2; exit 1; }
# valgrind runs in a directory of its own.
[[ $koch == /* ]] || koch="$PWD/$koch"
for tool in valgrind callgrind_control python3 curl taskset; do
  command -v "$tool" >/dev/null || { echo "instr: $tool is missing (bash scripts/setup.sh)" >&2; exit 1; }
done
if [ -z "$host_netns" ] && [ "$(awk -F: 'NR > 2 && $1 !~ /^ *lo$/' /proc/net/dev | wc -l)" -gt 0 ]; then
  echo "instr: run me in a private network namespace (or pass -H):" >&2
  echo "  unshare -n bash -c 'ip link set lo up && bash bench/instr_bench.sh $*'" >&2
  exit 1
fi
if (exec 3<>/dev/tcp/127.0.0.1/3000) 2>/dev/null; then
  echo "instr: something already listens on port 3000" >&2
  exit 1
fi

work=$(mktemp -d)
koch_pid=
cleanup() {
  if [ -n "$koch_pid" ]; then
    kill "$koch_pid" 2>/dev/null || true
    wait "$koch_pid" 2>/dev/null || true
  fi
  if [ -n "$keep" ] && [ -s "$work/cg.out.1" ]; then
    cp "$work/cg.out.1" "callgrind.instr.out"
    echo "callgrind output: $PWD/callgrind.instr.out"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The load: each connection sends its next request once its last reply is
# in; the replies are read by their Content-Length, and any other status
# than 200 fails the run.
cat >"$work/load.py" <<'PY'
import selectors, socket, sys

conns, per_conn = int(sys.argv[1]), int(sys.argv[2])
request = b"GET /pippo HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n"
sel = selectors.DefaultSelector()
state = {}
for _ in range(conns):
    s = socket.create_connection(("127.0.0.1", 3000))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.setblocking(False)
    state[s] = {"left": per_conn, "buf": b""}
    s.sendall(request)
    sel.register(s, selectors.EVENT_READ)
done = 0
while state:
    for key, _ in sel.select():
        s = key.fileobj
        st = state[s]
        data = s.recv(65536)
        if not data:
            sys.exit("load: koch closed a connection")
        st["buf"] += data
        while True:
            end = st["buf"].find(b"\r\n\r\n")
            if end < 0:
                break
            head = st["buf"][:end].decode("latin-1")
            if not head.startswith("HTTP/1.1 200 "):
                sys.exit("load: unexpected reply: " + head.splitlines()[0])
            length = 0
            for line in head.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.lower() == "content-length":
                    length = int(value)
            if len(st["buf"]) < end + 4 + length:
                break
            st["buf"] = st["buf"][end + 4 + length:]
            done += 1
            st["left"] -= 1
            if st["left"] > 0:
                s.sendall(request)
        if st["left"] == 0:
            sel.unregister(s)
            s.close()
            del state[s]
print(done)
PY

# Reads callgrind's output: each function's own cost, and each call's
# count and inclusive cost. A phase's cost is the inclusive cost of its
# functions less what they spend in the allocator; a callee shared by
# several callers is shared out in proportion to each one's calls of it.
cat >"$work/phases.py" <<'PY'
import collections, re, sys

path, served, top = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
names = {}
self_cost = collections.Counter()
edges = collections.defaultdict(lambda: [0, 0])  # (caller, callee) -> [calls, inclusive]
callees = collections.defaultdict(set)
fn = cfn = None
pending_calls = None
name_re = re.compile(r"\((\d+)\)(?: (.*))?")

def named(ref):
    m = name_re.match(ref)
    if not m:
        return ref
    if m.group(2) is not None:
        names[m.group(1)] = m.group(2)
    return names[m.group(1)]

for line in open(path, encoding="utf-8", errors="replace"):
    line = line.rstrip("\n")
    if not line:
        continue
    c = line[0]
    if c.isdigit() or c in "+-*":
        parts = line.split()
        cost = int(parts[1]) if len(parts) > 1 else 0
        if pending_calls is not None:
            e = edges[(fn, cfn)]
            e[0] += pending_calls
            e[1] += cost
            callees[fn].add(cfn)
            pending_calls = None
        else:
            self_cost[fn] += cost
    elif line.startswith("fn="):
        fn = named(line[3:])
    elif line.startswith("cfn="):
        cfn = named(line[4:])
    elif line.startswith("calls="):
        pending_calls = int(line[6:].split()[0])

incl = collections.Counter(self_cost)
calls_into = collections.Counter()
for (a, b), (n, cost) in edges.items():
    if a != b:
        incl[a] += cost
    calls_into[b] += n

ALLOC = re.compile(r"^(malloc|free|calloc|realloc|cfree|posix_memalign|aligned_alloc|memalign|valloc"
                   r"|_int_\w+|malloc_consolidate|tcache_\w+|__libc_\w*(alloc|free)\w*"
                   r"|operator new(\[\])?\(.*|operator delete(\[\])?\(.*)$")
ALLOCATES = re.compile(r"^(malloc|calloc|realloc|posix_memalign|aligned_alloc|memalign|valloc"
                       r"|operator new(\[\])?\(.*)$")

memo = {}
def in_alloc(f, stack=set()):
    """(allocator cost, allocations) inside all calls of f."""
    if f in memo:
        return memo[f]
    if f in stack:
        return (0, 0)
    stack.add(f)
    cost = count = 0.0
    for g in callees[f]:
        n, c = edges[(f, g)]
        if g == f:
            continue
        if ALLOC.match(g):
            cost += c
            if ALLOCATES.match(g):
                count += n
        else:
            gc, gn = in_alloc(g, stack)
            if incl[g]:
                cost += gc * c / incl[g]
            if calls_into[g]:
                count += gn * n / calls_into[g]
    stack.discard(f)
    memo[f] = (cost, count)
    return memo[f]

def matching(pattern):
    r = re.compile(pattern)
    return [f for f in incl if r.search(f)]

def phase(pattern):
    fs = matching(pattern)
    cost = sum(incl[f] - in_alloc(f)[0] for f in fs)
    count = sum(in_alloc(f)[1] for f in fs)
    return cost, count, bool(fs)

total = sum(self_cost.values())
alloc_cost = alloc_count = 0
for (a, b), (n, c) in edges.items():
    if ALLOC.match(b) and not ALLOC.match(a):
        alloc_cost += c
        if ALLOCATES.match(b):
            alloc_count += n

read_head = phase(r"^http::Session::readHead\(")
route = phase(r"^http::FindRoute\(")
rows = [
    ("head", (read_head[0] - route[0], read_head[1] - route[1], read_head[2])),
    ("route", route),
    ("handler", phase(r"^http::ServeRoute\(")),
    ("completion", phase(r"^http::Session::finish\(")),
    ("  sniffing", phase(r"^http::DetectContentType\(std::span")),
]
print(f"{served} requests, {total:,} instructions in all")
print(f"{'phase':<12} {'instr/req':>10} {'allocs/req':>11}")
shown = 0
for name, (cost, count, found) in rows:
    if not found:
        print(f"{name:<12} {'(no function found)':>22}")
        continue
    if not name.startswith(" "):
        shown += cost
    print(f"{name:<12} {cost / served:>10,.0f} {count / served:>11.2f}")
print(f"{'allocator':<12} {alloc_cost / served:>10,.0f} {alloc_count / served:>11.2f}")
rest = total - shown - alloc_cost
print(f"{'rest':<12} {rest / served:>10,.0f}")
per_req = total / served
allocs = alloc_count / served
print(f"{'total':<12} {per_req:>10,.0f}{'!' if per_req > 3500 else ' '}"
      f"{allocs:>10.2f}{'!' if allocs > 1 else ' '}  goals at most 3,500 and 1")
if top:
    print(f"functions of most instructions of their own, per request:")
    for f, cost in self_cost.most_common(top):
        print(f"{cost / served:>10,.0f}  {f[:150]}")
PY

# Under valgrind the server starts slowly; it is counted only from the
# moment the load begins (the counters are zeroed then) to its end.
(cd "$work" && exec taskset -c "$cpus" valgrind --tool=callgrind ${INSTR_VALGRIND_ARGS:-} --callgrind-out-file="$work/cg.out" \
  "$koch" >/dev/null 2>"$work/koch.err") &
koch_pid=$!
for _ in $(seq 600); do
  curl -fs -o /dev/null http://127.0.0.1:3000/pippo && break
  kill -0 "$koch_pid" 2>/dev/null || { echo "instr: koch did not start:" >&2; cat "$work/koch.err" >&2; exit 1; }
  sleep 0.1
done
# A first round warms up what the first requests make once (the route's
# timing, the date's text, the allocator's free lists).
python3 "$work/load.py" "$conns" 200 >/dev/null
callgrind_control -z "$koch_pid" >/dev/null 2>&1
served=$(python3 "$work/load.py" "$conns" "$requests")
callgrind_control -d "$koch_pid" >/dev/null 2>&1
for _ in $(seq 100); do [ -s "$work/cg.out.1" ] && break; sleep 0.1; done
kill "$koch_pid" 2>/dev/null || true
wait "$koch_pid" 2>/dev/null || true
koch_pid=
echo "== koch under callgrind, $conns keep-alive connections x $requests GET /pippo, CPUs $cpus"
python3 "$work/phases.py" "$work/cg.out.1" "$served" "$top"
