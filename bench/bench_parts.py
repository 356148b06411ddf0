"""The parts of http_bench.py other than the req/s grids: idle, stall,
flood, png, routes and instr. Parts is a mixin of http_bench's Bench, which
gives it the servers (servers.Servers), the run's settings (seconds,
wrk_threads, ncpus, all_cpus, build, peers, a: the options) and work.
"""
import os
import re
import subprocess
import sys
import time

import figures
from servers import PORTS

HERE = os.path.dirname(os.path.abspath(__file__))


def load_note():
    with open("/proc/loadavg") as f:
        a = f.read().split()
    return f"load average {a[0]} {a[1]} {a[2]}"


class Parts:
    """One method a part, named as the part."""

    def idle(self):
        print()
        print(f"== memory per idle keep-alive connection, 10,000 open (goal: koch at most {figures.IDLE_KIB} KiB); "
              f"{load_note()}")
        kib = {}
        for name in ["koch"] + self.peers:
            self.start_servers(self.all_cpus, self.ncpus, [name])
            rc, out = self.run([sys.executable, os.path.join(HERE, "idle_connections.py"),
                                str(self.servers[name].pid), str(PORTS[name]), "10000", name])
            if rc == 0:
                sys.stdout.write(out)
                kib[name] = figures.idle_kib(out)
            else:
                print(f"{name}: idle connections failed")
            self.stop_servers()
        print(figures.idle_summary(kib))

    def stall(self):
        print()
        print(f"== /pippo while 500 connections load /pluto (h2load --h1 -c 500), koch on all {self.ncpus} CPUs; "
              f"{load_note()}")
        self.start_servers(self.all_cpus, self.ncpus, ["koch"])
        # A probe every 10 ms on each kind; one that has no reply within 5 s
        # counts as failed. The open connection is opened before the load;
        # the load starts 1 s ahead of the probing and lasts until the last
        # probe has ended either way, so that every probe meets it.
        probe = [sys.executable, os.path.join(HERE, "latency_probe.py"), str(PORTS["koch"]), "/pippo",
                 "--gap-ms", "10", "--timeout", "5"]
        rc, idle = self.run(probe + [str(min(self.seconds, 3))])
        if rc:
            print(f"probe ended with status {rc}")
        ready = os.path.join(self.work, "probe.ready")
        loaded = subprocess.Popen(probe + [str(self.seconds), "--ready-file", ready, "--lead", "1"],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.others.append(loaded)
        for _ in range(100):
            if os.path.exists(ready):
                break
            time.sleep(0.05)
        h2load = subprocess.Popen(["h2load", "--h1", "-c", "500", "-t", str(self.wrk_threads),
                                   "-D", str(self.seconds + 7), f"http://127.0.0.1:{PORTS['koch']}/pluto"],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.others.append(h2load)
        under_load = loaded.communicate()[0].decode("utf-8", "replace")
        if loaded.returncode:
            print(f"probe ended with status {loaded.returncode}")
        try:
            h2out = h2load.communicate(timeout=self.seconds + 60)[0]
        except subprocess.TimeoutExpired:
            h2load.kill()
            h2out = h2load.communicate()[0]
        h2out = h2out.decode("utf-8", "replace")
        if h2load.returncode:
            print(f"h2load ended with status {h2load.returncode}")
        self.others = []
        self.stop_servers()
        print(f"{'/pippo':<34} {'requests':>8} {'failed':>7} {'p50 ms':>9} {'p99 ms':>9} {'max ms':>9}  goal p99")
        print(figures.probe_row("idle, open connection", idle, "open", None))
        print(figures.probe_row("idle, new connection", idle, "new", None))
        print(figures.probe_row("under load, open connection", under_load, "open", figures.STALL_P99_MS["open"]))
        print(figures.probe_row("under load, new connection", under_load, "new", figures.STALL_P99_MS["new"]))
        print("/pluto load (h2load):")
        kept = [l for l in h2out.splitlines() if re.match(r"(finished in|requests:|status codes:)", l)]
        print("\n".join("  " + l for l in kept) if kept else "\n".join(h2out.splitlines()[-3:]))

    def flood_run(self, name, mode, n):
        """One fresh server, one flood: flood.py's output and notes."""
        self.start_servers(self.all_cpus, self.ncpus, [name])
        extra = []
        if mode == "heads" and self.a["hold_head"]:
            extra += ["--hold-head", str(self.a["hold_head"])]
        if mode == "heads" and self.a["watch"]:
            extra += ["--watch", str(self.a["watch"])]
        rc, out = self.run([sys.executable, os.path.join(HERE, "flood.py"), str(self.servers[name].pid),
                            str(PORTS[name]), mode, str(n)] + extra, timeout=600)
        if rc:
            out += f"{name}: flood ended with status {rc}\n"
        if self.servers[name].poll() is not None:
            out += f"{name} exited during the flood\n"
        self.stop_servers()
        return out

    def flood(self):
        size = os.path.getsize(os.path.join(self.work, "www", "pluto"))
        names = ["koch"] + [p for p in self.peers if p == "nginx"]
        print()
        print(f"== flood: {' and '.join(names)}, each started afresh for each load, on all {self.ncpus} CPUs; "
              f"{load_note()}")
        print("   heads: each connection writes an unfinished 1.04 MB head (a:<LF> lines) until all is out, 2 s pass "
              f"with no progress or 20 s in all; noread: each sends GET /pluto ({size} bytes of body) and never reads.")
        print("   /pippo on a new connection per request, 10 ms apart, 1 s to answer: while the flood is written and "
              "taken in, then 200 probes while it is held open.")
        print("   open/closed/replied: the flood connections just before they close (statuses: the replies' codes); "
              "sent MB: what their sockets took; write s: how long the writing took, and why it stopped.")
        print("   RSS of the server's process tree in MB (10^6 bytes): at the start, growth at the peak and after "
              "every connection closed.")
        print(f"   goals: koch's growth at the peak at most {figures.FLOOD_RSS_MB} MB with head flooders; /pippo p99 "
              f"at most {figures.FLOOD_P99_MS} ms and at most nginx's")
        print(f"{'':<86}| {'RSS MB':<25} | {'/pippo while written':<25} | /pippo held open")
        print(figures.FLOOD_FMT.format("load", "server", "conns", "open", "closed", "replied", "statuses", "sent MB",
                                       "write s", "stop", "start", "peak +", "after +", "p50/p99 ms", "no reply",
                                       "p50/p99 ms", "no reply"))
        loads = [(f"heads x {n}", "heads", n, figures.FLOOD_RSS_MB) for n in self.a["flooders"]]
        loads.append((f"noread x {self.a['non_readers']}", "noread", self.a["non_readers"], None))
        for label, mode, n, goal in loads:
            out = {name: self.flood_run(name, mode, n) for name in names}
            for name in names:
                print("\n".join(figures.flood_row(label, name, out[name],
                                                   figures.FLOOD_WATCHED_MB if name == "koch" else None)))
            print(figures.flood_ratios(label, goal, out["koch"], out.get("nginx")))

    def png(self):
        png_bench = os.path.join(self.build, "bench", "png_bench")
        print()
        print(f"== the picture routes' codec against libpng ({png_bench}, medians of 7, koch's allocator settings); "
              f"{load_note()}")
        # koch sets these allocator thresholds for itself at start; the
        # benchmark gets them from the environment.
        env = dict(os.environ, GLIBC_TUNABLES="glibc.malloc.mmap_threshold=4194304:glibc.malloc.trim_threshold=33554432")
        rc, out = self.run([png_bench, "--benchmark_repetitions=7", "--benchmark_report_aggregates_only=true",
                            "--benchmark_color=false"], timeout=600, env=env)
        if rc != 0:
            print("png_bench failed:")
            print("\n".join(out.splitlines()[-5:]))
            return
        print(f"{'':<32} {'ours ms':>10} {'libpng ms':>10} {'ours/libpng':>12}")
        print("\n".join(figures.png_rows(out)))
        # Each route's own work: all but libdeflate's compression of it.
        own = [l for l in out.splitlines() if " own work" in l]
        if own:
            print("\n".join(own))

    def routes(self):
        print()
        print(f"== koch's picture routes, wrk 64 keep-alive connections, {self.seconds}s; {load_note()}")
        self.start_servers(self.all_cpus, self.ncpus, ["koch"])
        for path in ("/koch.png", "/pluto"):
            _, out = self.run(["wrk", "-t", str(min(self.wrk_threads, 64)), "-c", "64", "-d", f"{self.seconds}s",
                               "--timeout", "10s", f"http://127.0.0.1:{PORTS['koch']}{path}"],
                              timeout=self.seconds + 30)
            _, rps, _, _ = figures.parse_wrk(out)
            print(f"{path:<10} koch {'' if rps is None else f'{rps:.2f}':>10} req/s")
        self.stop_servers()

    def instr(self):
        print(flush=True)
        rc = subprocess.run([sys.executable, os.path.join(HERE, "instr_bench.py"), "-b", self.build, "-H"]).returncode
        if rc:
            print("instr_bench failed")
