#!/usr/bin/python3
"""Serves the same 220-byte greeting with koch, nginx and h2o in one run and
prints, for each load, every server's figures side by side and koch's
ratios to the peers, with a "!" on each ratio that misses its goal:

  keepalive   wrk on keep-alive connections (1, 16, 64, 256, 512, 1024,
              2048): req/s, p99 latency, server CPU time per request
  close       wrk with "Connection: close", 64 clients: a new connection
              per request
  keepalive2, close2
              the same with the servers held to 2 CPUs (taskset; nginx 2
              workers, h2o 2 threads, koch sizes itself) and wrk on the
              other CPUs
  idle        RSS per idle keep-alive connection, 10,000 open (koch,
              nginx, h2o)
  stall       /pippo latency, on an open connection and on a new one per
              request, while 500 connections load /pluto (koch)
  flood       koch and nginx, each started afresh for each load: N
              connections that write unfinished request heads of 1.04 MB
              (bench/flood.py heads), then M that send GET /pluto and
              never read (nginx serves koch's /pluto reply as a file):
              RSS growth at the peak and after the close, /pippo latency
              on a new connection per request while the flood is written
              and while it is held open
  png         the picture routes' codec against libpng (png_bench from
              the build tree, with koch's allocator settings)
  routes      koch's picture routes under wrk, 64 connections
  instr       koch under callgrind on a fixed load: instructions and heap
              allocations per keep-alive request, by phase
              (bench/instr_bench.py; needs valgrind)

A peer that is not installed (Debian 13 has no h2o package) is named once
at the start, and koch is compared with the peers that are there.

The goals are in bench/figures.py: on keep-alive connections, with the
servers on all CPUs and on 2, req/s >= 1.3 x nginx's and >= 1.0 x h2o's at
every count from 16 to 2,048; from 64 connections up, p99 <= the lower of
nginx's and h2o's and CPU per request <= 0.7 x nginx's and <= 0.85 x h2o's.
With a new connection per request, req/s >= 1.2 x nginx's and >= h2o's. At
most 1.0 KiB per idle connection. Flood: koch's RSS growth at most 1 GB
(1,000 MB) at the peak, at 6,000 head flooders and at any larger count;
/pippo p99 on a new connection at most 5 ms and at most nginx's. Picture
codec: ours/libpng at most 0.25 encoding the Koch canvas, at most 0.15
drawing and encoding it (/koch.png), at most 0.30 decoding and encoding
neve.png (/pluto). Ratios without a goal only inform.

Rounds (-r N): the req/s parts run N times over, the servers taking turns
in ABBA order: koch, nginx, h2o at each connection count of round 1, the
reverse in round 2, and so on, so that a drift of the machine over the run
weighs on every server alike. Each figure is then the median of the rounds,
with the lowest and the highest round below it, and each ratio is the
median of the rounds' own ratios (a server against another in the same
round, measured next to each other); the "!" marks a median that misses.

A before/after of a code change (-B OLD_BUILD_DIR): the koch of that tree
runs beside the others as "koch-before" and takes its turn right after
koch; it listens on koch's port in a network namespace of its own (wrk
enters it with nsenter). Its ratios (koch/before) only inform.

Record and chart: every req/s measurement becomes a line of DIR/bench.tsv
(part, server CPUs, server, connections, round, req/s, p99 ms, CPU us per
request, note), after "# key=value" lines naming the date, the commit and
the settings; at the end bench/plot_bench.py draws DIR/bench.svg from the
keep-alive lines (Debian's python3-matplotlib). DIR is -o, by default
build/bench-runs/DATE-TIME.

usage: bench/http_bench.py [-b BUILD_DIR] [-d SECONDS] [-p PARTS]
                           [-c CONNECTIONS] [-t WRK_THREADS] [-C CPUS]
                           [-F FLOODERS] [-M NON_READERS] [-K BYTES]
                           [-W SECONDS] [-r ROUNDS]
                           [-B OLD_BUILD_DIR] [-o DIR] [-H]
                           [BUILD_DIR [SECONDS]]
  -b  build tree holding Server/koch and bench/png_bench (default
      build/release)
  -d  seconds of each wrk and h2load load (default 10); the flood and png
      parts keep their own bounds (here about 1.5 minutes for the flood
      at 6,000, 3 at 6,000 and 12,000, and half a minute for png)
  -p  comma-separated parts to run, from the list above (default: all but
      routes and instr; "all" adds them)
  -c  keep-alive connection counts, quoted (default "1 16 64 256 512 1024 2048")
  -t  wrk and h2load threads (default: half the CPUs, at most 8; never
      more than the connections)
  -C  the 2 CPUs of the 2-CPU parts (default: the first two this process
      may use); the load generators get the rest
  -F  head flooders of the flood part, quoted for more than one count
      (default 6000; e.g. -F "6000 12000")
  -M  clients of the flood part that do not read (default 400)
  -K  with each head flood, one more connection that keeps an unfinished
      head of this many bytes open throughout (default 0: none; e.g.
      -K 500000)
  -W  after each head flood's close, the RSS every 2 s for this many
      seconds, and /pippo meanwhile, rather than until it settles (default
      0: until it settles); with -W, koch's growth at the end is held to
      at most 64 MB
  -r  rounds of the req/s parts (keepalive, close, keepalive2, close2),
      in ABBA order (default 1)
  -B  a second build tree whose koch runs beside the others as
      koch-before
  -o  the folder of the record and the chart (default
      build/bench-runs/DATE-TIME)
  -H  allow running in the host's network namespace; by default the
      program wants a private one, as it listens on 3000, 3001 and 3002:
        unshare -n bash -c 'ip link set lo up && bash bench/http_bench.sh'

Every server gets as many workers as the CPUs it may run on; koch sizes
its own threads, and the table shows how many it runs. nginx is set up as
an operator would: reuseport, sendfile, open_file_cache, no access log.
Server CPU per request is the utime+stime of the server's processes (from
/proc/PID/stat, all of a process tree) over the load, divided by the
requests wrk counted. Traffic goes to 127.0.0.1 only; every process the
program starts is ended when it exits. Needs wrk, curl and taskset; nginx
(nginx-light) and h2o as peers where the release has them; h2load
(nghttp2-client) for the stall part; python3-matplotlib for the chart:
scripts/setup.sh installs them. bench/http_bench.sh runs this with
Debian's python3.
"""
import collections
import getopt
import os
import re
import resource
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench_env  # noqa: E402
import figures  # noqa: E402
from bench_parts import Parts, load_note  # noqa: E402
from servers import NO_PACKAGE, PORTS, Servers, cpu_ticks, die  # noqa: E402

DEBIAN_PYTHON = "/usr/bin/python3"


# The parts, in the order they run. A grid part measures req/s over the
# servers in rounds: kind "keepalive" over the connection counts, "close" a
# new connection per request at 64; "all" or "two" are the CPUs the
# servers get. Other parts name their method of Bench.
class Part(collections.namedtuple("Part", "name default grid cpus title")):
    pass


PARTS = (
    Part("keepalive", True, "keepalive", "all", "keep-alive, servers on all {n} CPUs"),
    Part("close", True, "close", "all",
         "a new connection per request (Connection: close), 64 clients, all {n} CPUs"),
    Part("keepalive2", True, "keepalive", "two", "keep-alive, servers on {n} CPUs"),
    Part("close2", True, "close", "two",
         "a new connection per request (Connection: close), 64 clients, servers on {n} CPUs"),
    Part("idle", True, None, "all", None),
    Part("stall", True, None, "all", None),
    Part("flood", True, None, "all", None),
    Part("png", True, None, "all", None),
    Part("routes", False, None, "all", None),
    Part("instr", False, None, "all", None),
)
PART_NAMES = [p.name for p in PARTS]
# Connections of the "close" grid.
CLOSE_CONNECTIONS = 64


class Usage(Exception):
    pass


def whole(text, what, lowest=1, highest=None):
    if not re.fullmatch(r"[0-9]+", text or "") or int(text) < lowest or (highest is not None and int(text) > highest):
        raise Usage(what)
    return int(text)


def expand_cpus(text):
    """"0,1" or "0-3,8" as a list of CPU numbers."""
    out = []
    for part in text.replace(" ", ",").split(","):
        if not part:
            continue
        lo, sep, hi = part.partition("-")
        out += list(range(int(lo), int(hi) + 1)) if sep else [int(lo)]
    return out


def cpu_list(cpus):
    return ",".join(str(c) for c in cpus)


def parse_args(argv):
    try:
        opts, rest = getopt.getopt(argv, "b:B:d:p:c:t:C:F:M:K:W:o:r:Hh")
    except getopt.GetoptError as e:
        print(f"bench: {e}", file=sys.stderr)
        opts, rest = [("-h", "")], []
    a = dict(build="build/release", seconds="10", parts=",".join(p.name for p in PARTS if p.default),
             conns="1 16 64 256 512 1024 2048", wrk_threads=None, two_cpus=None, flooders="6000",
             non_readers="400", hold_head="0", watch="0", rounds="1", before=None, out_dir=None, host_netns=False)
    keys = {"-b": "build", "-d": "seconds", "-p": "parts", "-c": "conns", "-t": "wrk_threads",
            "-C": "two_cpus", "-F": "flooders", "-M": "non_readers", "-K": "hold_head", "-W": "watch",
            "-r": "rounds", "-B": "before",
            "-o": "out_dir"}
    for o, v in opts:
        if o == "-H":
            a["host_netns"] = True
        elif o in keys:
            a[keys[o]] = v
        else:
            sys.stderr.write(bench_env.usage(__doc__))
            sys.exit(2)
    # The older form: http_bench BUILD_DIR SECONDS.
    if len(rest) >= 1:
        a["build"] = rest[0]
    if len(rest) >= 2:
        a["seconds"] = rest[1]
    try:
        a["seconds"] = whole(a["seconds"], "seconds must be a whole number >= 1")
        if a["wrk_threads"] is not None:
            a["wrk_threads"] = whole(a["wrk_threads"], "wrk threads must be >= 1")
        a["rounds"] = whole(a["rounds"], "rounds must be a whole number >= 1")
        a["hold_head"] = whole(a["hold_head"], "the held head's bytes must be a whole number", 0)
        a["watch"] = whole(a["watch"], "the watch after the close must be a whole number of seconds", 0)
        parts = a["parts"]
        if parts == "all":
            parts = ",".join(PART_NAMES)
        a["want"] = set()
        for p in filter(None, parts.split(",")):
            if p not in PART_NAMES:
                raise Usage(f"unknown part '{p}'")
            a["want"].add(p)
        a["conns"] = [whole(c, f"bad connection count '{c}'", 1, 10000) for c in a["conns"].split()]
        # Each flood connection and each probe takes a descriptor here and
        # one in the server; the limit is raised to the hard one.
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        max_fd = hard if hard != resource.RLIM_INFINITY else 1048576
        bad = f"bad flood connection count '{{}}' (1 to {max_fd - 200} with this descriptor limit)"
        a["flooders"] = [whole(n, bad.format(n), 1, max_fd - 200) for n in a["flooders"].split()]
        a["non_readers"] = whole(a["non_readers"], bad.format(a["non_readers"]), 1, max_fd - 200)
    except Usage as e:
        die(str(e), 2)
    return a


class Bench(Servers, Parts):
    """One run: the options, the CPUs, the record, the parts."""

    def __init__(self, a):
        self.a = a
        self.seconds = a["seconds"]
        self.rounds = a["rounds"]
        self.build = a["build"]
        self.koch = os.path.join(self.build, "Server", "koch")
        self.koch_before = os.path.join(a["before"], "Server", "koch") if a["before"] else None
        self.servers = {}         # name -> Popen of the servers running now
        self.others = []          # other processes running now
        self.work = None
        self.record = None
        self.cpus = sorted(os.sched_getaffinity(0))
        self.ncpus = len(self.cpus)
        self.all_cpus = cpu_list(self.cpus)
        self.peers = [p for p in figures.PEERS if shutil.which(p)]
        self.clk_tck = os.sysconf("SC_CLK_TCK")

    # -- the req/s parts --------------------------------------------------

    def measure(self, name, conns, client, wrk_args):
        """(req/s, p99 ms, CPU us per request, note) of one wrk load; the
        first three are "" where there is no figure."""
        threads = min(self.wrk_threads, conns)
        pin = ["taskset", "-c", client] if client else []
        if name == "koch-before":
            pin += ["nsenter", "-t", str(self.servers[name].pid), "-n"]
        server = self.servers[name]
        before = cpu_ticks(server.pid)
        _, out = self.run(pin + ["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{self.seconds}s",
                                 "--timeout", "10s", "--latency", *wrk_args,
                                 f"http://127.0.0.1:{PORTS[name]}/pippo"], timeout=self.seconds + 30)
        if server.poll() is not None:
            return "", "", "", f"{name} exited during the load"
        after = cpu_ticks(server.pid)
        requests, rps, p99, errors = figures.parse_wrk(out)
        if rps is None or not requests:
            last = [l for l in out.splitlines() if l.strip()]
            return "", "", "", "wrk: " + (last[-1] if last else "")
        cpu_us = (after - before) / self.clk_tck * 1e6 / requests
        return f"{rps:.2f}", "" if p99 is None else f"{p99:.2f}", f"{cpu_us:.1f}", errors

    def grid(self, part):
        scpus, workers, client = (self.all_cpus, self.ncpus, "") if part.cpus == "all" else \
            (self.two_cpus, len(self.server2), self.client_cpus)
        self.start_servers(scpus, workers, self.grid_servers)
        peers = ", ".join([f"nginx {workers} workers"] * ("nginx" in self.peers)
                          + [f"h2o {workers} threads"] * ("h2o" in self.peers))
        before = f", koch-before {self.threads('koch-before')} threads" if self.koch_before else ""
        print()
        print("== " + part.title.format(n=workers))
        print(f"   servers on CPUs {scpus}: {peers + ', ' if peers else ''}koch {self.threads('koch')} threads{before}; "
              f"wrk {self.wrk_threads} threads{' on CPUs ' + client if client else ''}, {self.seconds}s per load, "
              f"{self.rounds} round(s); {load_note()}")
        conns, wrk_args = self.a["conns"], []
        if part.grid == "close":
            conns, wrk_args = [CLOSE_CONNECTIONS], ["-H", "Connection: close"]
        rows = []
        for r in range(1, self.rounds + 1):
            order = figures.abba(self.grid_servers, r)
            for c in conns:
                shown = []
                for name in order:
                    rps, p99, cpu, note = self.measure(name, c, client, wrk_args)
                    rows.append(dict(zip(figures.RECORD_COLUMNS,
                                         (part.name, str(workers), name, str(c), str(r), rps, p99, cpu, note))))
                    shown.append(f"{name} {figures.fmt(figures.number(rps), 0)}")
                print(f"   {part.name} round {r}/{self.rounds}, {c} connections, req/s: {', '.join(shown)}",
                      file=sys.stderr, flush=True)
        self.stop_servers()
        with open(self.record, "a") as f:
            for row in rows:
                f.write("\t".join(row[k] for k in figures.RECORD_COLUMNS) + "\n")
        print("\n".join(figures.grid_tables(part.grid, conns, self.rounds, self.grid_servers, rows)))

    def start_record(self):
        out_dir = self.a["out_dir"] or os.path.join("build", "bench-runs", time.strftime("%Y%m%d-%H%M%S", time.gmtime()))
        os.makedirs(out_dir, exist_ok=True)
        self.out_dir = out_dir
        self.record = os.path.join(out_dir, "bench.tsv")
        # The commit of the work tree the program is in ("-dirty" with
        # changes not committed).
        rev = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
        commit = rev.stdout.strip() if rev.returncode == 0 else "unknown"
        status = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"], capture_output=True, text=True)
        if status.returncode == 0 and status.stdout.strip():
            commit += "-dirty"
        size = os.path.getsize(os.path.join(self.work, "www", "pippo"))
        meta = [f"date={time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}", f"commit={commit}",
                f"koch={self.koch}"]
        if self.koch_before:
            meta.append(f"koch-before={self.koch_before}")
        if len(self.peers) < len(figures.PEERS):
            meta.append(f"peers={','.join(self.peers) or 'none'}")
        meta += [f"cpus={self.ncpus} ({self.all_cpus}); 2-CPU parts: servers on {self.two_cpus or 'none'}, "
                 f"wrk on {self.client_cpus or 'none'}",
                 f"rounds={self.rounds}", f"seconds={self.seconds}", f"wrk_threads={self.wrk_threads}",
                 f"page=/pippo ({size} bytes)"]
        with open(self.record, "w") as f:
            f.writelines(f"# {m}\n" for m in meta)
            f.write("\t".join(figures.RECORD_COLUMNS) + "\n")
        print(f"record: {self.record}")

    def chart(self):
        # The figures stand without the chart: a chart that fails is
        # reported and the run goes on.
        svg = os.path.join(self.out_dir, "bench.svg")
        rc, out = self.run([sys.executable, os.path.join(HERE, "plot_bench.py"), self.record, "-o", svg])
        if rc == 0:
            print(f"chart: {svg}")
        else:
            print(f"bench: no chart ({os.path.basename(sys.executable)} bench/plot_bench.py {self.record} failed)",
                  file=sys.stderr)
            sys.stderr.write(out)

    # -- the run ----------------------------------------------------------

    def check(self):
        a, want = self.a, self.a["want"]
        if not os.access(self.koch, os.X_OK):
            die(f"build koch first ({self.koch})")
        if self.koch_before and not os.access(self.koch_before, os.X_OK):
            die(f"no koch in the tree of -B ({self.koch_before})")
        if "png" in want and not os.access(os.path.join(self.build, "bench", "png_bench"), os.X_OK):
            die(f"build {os.path.join(self.build, 'bench', 'png_bench')} first (BUILD_TESTING and KOCH_BENCH on), "
                "or leave out the png part")
        tools = ["wrk", "curl", "taskset"] + ["h2load"] * ("stall" in want)
        tools += ["unshare", "nsenter", "ip"] if self.koch_before else []
        for tool in bench_env.missing_tools(tools):
            die(f"{tool} is missing (bash scripts/setup.sh bench)")
        # A peer the release has no package of is left out, and said so once.
        absent = [p for p in figures.PEERS if p not in self.peers]
        if absent:
            why = "; ".join(NO_PACKAGE[p] for p in absent if p in NO_PACKAGE)
            print(f"bench: note: {' and '.join(absent)} {'is' if len(absent) == 1 else 'are'} not installed"
                  f"{' (' + why + ')' if why else ''}: koch is compared with "
                  + (" and ".join(self.peers) if self.peers else "no peer"), file=sys.stderr)
        # The chart comes at the end of the req/s parts: say now if it cannot.
        if want & {"keepalive", "keepalive2"}:
            probe = "import matplotlib"
            has = any(os.access(py, os.X_OK) and subprocess.run([py, "-c", probe], capture_output=True).returncode == 0
                      for py in dict.fromkeys([sys.executable, DEBIAN_PYTHON]))
            if not has:
                print("bench: note: no python3 here has matplotlib, so the run draws no chart "
                      "(bash scripts/setup.sh bench)", file=sys.stderr)
        if not a["host_netns"] and not bench_env.private_network():
            print("bench: run me in a private network namespace (or pass -H):", file=sys.stderr)
            print("  unshare -n bash -c 'ip link set lo up && bash bench/http_bench.sh "
                  f"{shlex.join(sys.argv[1:])}'", file=sys.stderr)
            sys.exit(1)
        for name in ["koch"] + self.peers:
            if bench_env.port_in_use(PORTS[name]):
                die(f"something already listens on port {PORTS[name]}")

    def setup_cpus(self):
        a, want = self.a, self.a["want"]
        # Half the CPUs, at most 8: with 4 threads wrk itself held nginx near
        # 220k req/s at 64 connections on 15 CPUs, where 8 let it reach 340k.
        self.wrk_threads = a["wrk_threads"] or ((self.ncpus + 1) // 2 if self.ncpus < 16 else 8)
        two = a["two_cpus"]
        if two is None and self.ncpus >= 3:
            two = cpu_list(self.cpus[:2])
        self.two_cpus = two or ""
        self.server2 = expand_cpus(two) if two else []
        self.client_cpus = cpu_list([c for c in self.cpus if c not in self.server2]) if two else ""
        if want & {"keepalive2", "close2"} and not self.client_cpus:
            # On a machine of 2 CPUs the parts on all CPUs are already that case.
            print("bench: skipping keepalive2 and close2: they need a CPU left for wrk beside the servers' (-C)",
                  file=sys.stderr)
            want -= {"keepalive2", "close2"}
        # The servers of the req/s parts, in the order of their turns in a
        # round: koch-before right after koch, for the closest comparison.
        self.grid_servers = ["koch"] + ["koch-before"] * bool(self.koch_before) + self.peers

    def main(self):
        want = self.a["want"]
        self.check()
        self.setup_cpus()
        # 10,000 idle connections and 2,048 busy ones need descriptors on
        # both sides.
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.work = tempfile.mkdtemp()
        www = os.path.join(self.work, "www")
        os.makedirs(www)
        os.makedirs(os.path.join(self.work, "logs"))
        # The greeting and the picture reply, as koch serves them, are the
        # static files of the peers.
        self.start_servers(self.all_cpus, self.ncpus, ["koch"])
        for page in ("pippo", "pluto"):
            if self.curl("koch", f"/{page}", os.path.join(www, page)) is None:
                die(f"koch did not serve /{page}")
        self.stop_servers()
        # Workers started by root run as another user: they must reach the files.
        for path, mode in ((self.work, 0o755), (www, 0o755), (os.path.join(www, "pippo"), 0o644),
                           (os.path.join(www, "pluto"), 0o644)):
            os.chmod(path, mode)
        size = os.path.getsize(os.path.join(www, "pippo"))
        if size != 220:
            print(f"bench: note: the greeting is {size} bytes, not 220", file=sys.stderr)

        versions = []
        if "nginx" in self.peers:
            r = subprocess.run(["nginx", "-v"], capture_output=True, text=True)
            versions.append(re.sub(r".*: ", "", (r.stderr + r.stdout).strip()))
        if "h2o" in self.peers:
            versions.append(subprocess.run(["h2o", "--version"], capture_output=True, text=True).stdout.splitlines()[0])
        wrk = subprocess.run(["wrk", "-v"], capture_output=True, text=True)
        versions.append(" ".join((wrk.stdout + wrk.stderr).splitlines()[0].split()[:2]))
        print(f"http_bench: koch {self.koch}, {self.ncpus} CPUs ({self.all_cpus}), {', '.join(versions)}")
        # Other work on the machine moves every figure: say so up front.
        with open("/proc/loadavg") as f:
            load1 = float(f.read().split()[0])
        if load1 > self.ncpus / 4:
            print(f"note: load average {load1:.2f} on {self.ncpus} CPUs before the run: other work shares the "
                  "machine, figures will be noisy")
        grid_parts = [p for p in PARTS if p.grid and p.name in want]
        if grid_parts:
            print(figures.goals_text(self.peers))
            self.start_record()
        for part in grid_parts:
            self.grid(part)
        if want & {"keepalive", "keepalive2"}:
            self.chart()
        for part in PARTS:
            if not part.grid and part.name in want:
                getattr(self, part.name)()


def main():
    os.chdir(os.path.join(HERE, ".."))
    sys.stdout.reconfigure(line_buffering=True)
    bench = Bench(parse_args(sys.argv[1:]))

    def stop(signum, _frame):
        sys.exit(128 + signum)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        bench.main()
    finally:
        bench.cleanup()


if __name__ == "__main__":
    main()
