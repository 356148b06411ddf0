#!/usr/bin/env python3
"""Floods a local server with many connections that never finish their
business, then measures /pippo on a new connection per request while they
all stay open, and the server's resident memory before, at the peak and
after they close (the RSS of process PID and all its descendants, as
idle_connections.py measures it).

usage: flood.py PID PORT MODE N [--path PATH] [--head-bytes B]
                [--write-for S] [--stall S] [--probes N] [--probe-timeout S]
                [--hold-head B] [--watch S]

MODE heads:  each of N connections writes an unfinished request head of
             B bytes (default 1,040,000): "GET /pippo HTTP/1.1", a Host
             line, then "a:" field lines ended by bare LFs, never the blank
             line that would end the head. A server that stops reading
             does not make the flood stop: writing ends once every byte is
             out, after --stall seconds (default 2) in which no connection
             got a byte further, or after --write-for seconds in all
             (default 20).
MODE noread: each of N connections sends one "GET PATH HTTP/1.1" (--path,
             default /pluto) and never reads the reply.

The connections are opened without blocking, at most 256 at a time, and
fed from one epoll loop. /pippo is probed on a new connection per request
(bench/latency_probe.py, one request at a time, 10 ms apart; a probe
without a complete reply within --probe-timeout seconds, default 1, counts
as failed) twice: while the flood is written and taken in, from the first
connection until the writing has ended and the server's RSS has not grown
by more than 1% in a second (at most 10 s more); then N more probes
(default 200) while the flood connections are held open, still writing
what the server takes. Then every connection is closed, and the RSS is read
until it settles (less than 1% or 2 MB of change over 2 s, at most 20 s).

--hold-head B: before the flood, one more connection writes an unfinished
head of B bytes, of the same shape, and keeps it open until the end, after
the flood's connections have closed and the RSS has been read (the line then
says held=B and whether that connection was still open at the end with
nothing to read, held_open=1, or had a reply or had been closed, held_open=0).
--watch S: after the close, the RSS is read every 2 s for S seconds instead
of until it settles; after_kib is the last reading, and after_2s_kib lists
them all, from the close on (0 s, 2 s, ...). /pippo is probed meanwhile as
before (a_ fields: a_probes, a_failed, a_p50_ms, a_p99_ms, a_max_ms).

To spare the machine, writing stops early when the system's available
memory falls under the larger of 2 GiB and a tenth of the total (the line
then says stop=memory).

Prints one line of name=value fields:

  flood mode=heads n=N connected=C open=O closed=X replied=R
        statuses=CODE:COUNT,... sent_mb=M
        write_s=T stop=done|stall|time|memory start_kib=A peak_kib=P
        after_kib=Z [after_2s_kib=Z0,Z2,...] [held=B held_open=0|1]
        w_probes=.. w_failed=.. w_p50_ms=.. w_p99_ms=.. w_max_ms=..
        probes=K failed=F p50_ms=.. p99_ms=.. max_ms=.. [a_probes=.. ...]

where the w_ fields are those of the probes while the flood was written.

open, closed and replied are counted just before the close: connections
still open with nothing to read, closed by the server, and open with a
reply from it (in heads mode, an error reply), whose status codes
"statuses" counts.
"""
import argparse
import errno
import os
import resource
import selectors
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from idle_connections import rss_kib  # noqa: E402

MAX_CONNECTING = 256
SAMPLE_GAP = 0.25


def mem_available_kib():
    avail = total = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                avail = int(line.split()[1])
            elif line.startswith("MemTotal:"):
                total = int(line.split()[1])
    return avail, total


class Flood:
    def __init__(self, pid, port, payload, n):
        self.pid = pid
        self.port = port
        self.payload = memoryview(payload)
        self.n = n
        self.sel = selectors.DefaultSelector()
        self.offset = {}      # socket -> bytes of the payload sent
        self.connecting = set()
        self.to_open = n
        self.connected = 0
        self.closed = 0
        self.sent = 0
        self.progress_at = time.monotonic()
        self.start_kib = rss_kib(pid)
        self.peak_kib = self.start_kib
        self.last_kib = self.start_kib
        self.sampled_at = 0.0
        avail, total = mem_available_kib()
        self.guard_kib = max(2 << 20, total // 10)
        self.low_memory = False

    def open_more(self):
        while self.to_open > 0 and len(self.connecting) < MAX_CONNECTING:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            err = s.connect_ex(("127.0.0.1", self.port))
            if err not in (0, errno.EINPROGRESS):
                s.close()
                raise OSError(err, os.strerror(err))
            self.to_open -= 1
            self.connecting.add(s)
            self.offset[s] = 0
            self.sel.register(s, selectors.EVENT_WRITE)

    def drop(self, s):
        self.sel.unregister(s)
        self.closed += 1
        self.offset[s] = None

    def writable(self, s):
        if s in self.connecting:
            self.connecting.discard(s)
            err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if err:
                self.drop(s)
                return
            self.connected += 1
            self.progress_at = time.monotonic()
        off = self.offset[s]
        try:
            k = s.send(self.payload[off:])
        except BlockingIOError:
            return
        except OSError:
            self.drop(s)
            return
        if k > 0:
            self.sent += k
            self.offset[s] = off + k
            self.progress_at = time.monotonic()
        if self.offset[s] == len(self.payload):
            self.sel.unregister(s)

    def sample(self, force=False):
        now = time.monotonic()
        if not force and now - self.sampled_at < SAMPLE_GAP:
            return
        self.sampled_at = now
        self.last_kib = rss_kib(self.pid)
        self.peak_kib = max(self.peak_kib, self.last_kib)
        if mem_available_kib()[0] < self.guard_kib:
            self.low_memory = True

    def step(self, timeout=0.05):
        if not self.low_memory:
            self.open_more()
            for key, _ in self.sel.select(timeout=timeout):
                self.writable(key.fileobj)
        else:
            time.sleep(timeout)
        self.sample()

    def busy(self):
        return self.to_open > 0 or bool(self.sel.get_map())

    def count(self):
        """open, closed, replied: what the connections look like now; and
        how many replies began with each status code."""
        still, replied, closed = 0, 0, self.closed
        statuses = {}
        for s, off in self.offset.items():
            if off is None:
                continue
            try:
                data = s.recv(64, socket.MSG_PEEK | socket.MSG_DONTWAIT)
            except BlockingIOError:
                still += 1
                continue
            except OSError:
                closed += 1
                continue
            if data:
                replied += 1
                words = data.split(b"\r\n", 1)[0].split()
                code = words[1].decode("latin-1") if len(words) > 1 and words[1].isdigit() else "other"
                statuses[code] = statuses.get(code, 0) + 1
            else:
                closed += 1
        return still, closed, replied, statuses

    def close_all(self):
        for s in self.offset:
            try:
                self.sel.unregister(s)
            except (KeyError, ValueError):
                pass
            s.close()
        self.offset = {}


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("pid", type=int)
    parser.add_argument("port", type=int)
    parser.add_argument("mode", choices=("heads", "noread"))
    parser.add_argument("n", type=int)
    parser.add_argument("--path", default="/pluto")
    parser.add_argument("--head-bytes", type=int, default=1_040_000)
    parser.add_argument("--write-for", type=float, default=20.0)
    parser.add_argument("--stall", type=float, default=2.0)
    parser.add_argument("--probes", type=int, default=200)
    parser.add_argument("--probe-timeout", type=float, default=1.0)
    parser.add_argument("--hold-head", type=int, default=0)
    parser.add_argument("--watch", type=float, default=0.0)
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    lead = b"GET /pippo HTTP/1.1\r\nHost: x\r\n"

    def unfinished_head(size):
        return lead + b"a:\n" * ((size - len(lead)) // 3)

    if args.mode == "heads":
        payload = unfinished_head(args.head_bytes)
    else:
        payload = f"GET {args.path} HTTP/1.1\r\nHost: x\r\n\r\n".encode()

    probe_cmd = [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "latency_probe.py"),
                 str(args.port), "/pippo", "600", "--gap-ms", "10", "--timeout", str(args.probe_timeout),
                 "--kinds", "new"]

    flood = Flood(args.pid, args.port, payload, args.n)
    held = None
    if args.hold_head > 0:
        # Written whole before the flood begins, so that the server holds
        # all of it throughout.
        held = socket.create_connection(("127.0.0.1", args.port), timeout=10)
        held.sendall(unfinished_head(args.hold_head))
        held.settimeout(None)
    writing_probe = subprocess.Popen(probe_cmd, stdout=subprocess.PIPE, text=True)
    start = time.monotonic()
    stop = "done"
    while flood.busy():
        flood.step()
        now = time.monotonic()
        if flood.low_memory:
            stop = "memory"
            break
        if now - flood.progress_at > args.stall:
            stop = "stall"
            break
        if now - start > args.write_for:
            stop = "time"
            break
    write_s = time.monotonic() - start

    # Until the server has taken in what it was given.
    flood.sample(force=True)
    settle_end = time.monotonic() + 10
    before = flood.last_kib
    while time.monotonic() < settle_end:
        mark = time.monotonic() + 1
        while time.monotonic() < mark:
            flood.step()
        flood.sample(force=True)
        if flood.last_kib - before <= before // 100:
            break
        before = flood.last_kib
    writing_probe.terminate()
    while writing_probe.poll() is None:
        flood.step()
    writing_line = writing_probe.stdout.read().strip()

    probe = subprocess.Popen(probe_cmd + ["--count", str(args.probes)], stdout=subprocess.PIPE, text=True)
    while probe.poll() is None:
        flood.step()
    probe_line = probe.stdout.read().strip()
    flood.sample(force=True)

    still, closed, replied, statuses = flood.count()
    flood.close_all()
    samples = [(time.monotonic(), rss_kib(args.pid))]
    settle_end = time.monotonic() + 20
    watched = []
    after_line = None
    if args.watch > 0:
        after_probe = subprocess.Popen(probe_cmd, stdout=subprocess.PIPE, text=True)
        closed_at = samples[0][0]
        watched = [samples[0][1]]
        while len(watched) * 2.0 <= args.watch:
            time.sleep(max(0.0, closed_at + len(watched) * 2.0 - time.monotonic()))
            watched.append(rss_kib(args.pid))
        samples.append((time.monotonic(), watched[-1]))
        after_probe.terminate()
        after_line = after_probe.communicate()[0].strip()
        settle_end = 0
    while time.monotonic() < settle_end:
        time.sleep(0.5)
        samples.append((time.monotonic(), rss_kib(args.pid)))
        recent = [k for t, k in samples if t >= samples[-1][0] - 2.0]
        if samples[-1][0] - samples[0][0] >= 2.0 and \
                max(recent) - min(recent) <= max(2048, (flood.peak_kib - flood.start_kib) // 100):
            break
    after_kib = samples[-1][1]
    extra = ""
    if watched:
        extra += f" after_2s_kib={','.join(str(k) for k in watched)}"
    if held is not None:
        try:
            # A reply or the end: the server did not keep the head.
            held.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
            held_open = 0
        except BlockingIOError:
            held_open = 1
        except OSError:
            held_open = 0
        held.close()
        extra += f" held={args.hold_head} held_open={held_open}"

    def probe_fields(line, prefix):
        fields = line.split()[1:] if line.startswith("new") else ["n=0", "failed=-"]
        return [prefix + ("probes=" + f[2:] if f.startswith("n=") else f) for f in fields]

    fields = probe_fields(writing_line, "w_") + probe_fields(probe_line, "")
    if after_line is not None:
        fields += probe_fields(after_line, "a_")
    print(f"flood mode={args.mode} n={args.n} connected={flood.connected} open={still} "
          f"closed={closed} replied={replied} "
          f"statuses={','.join(f'{k}:{v}' for k, v in sorted(statuses.items())) or '-'} sent_mb={flood.sent / 1e6:.1f} write_s={write_s:.1f} "
          f"stop={stop} start_kib={flood.start_kib} peak_kib={flood.peak_kib} after_kib={after_kib}{extra} "
          + " ".join(fields))
    return 0 if probe.returncode == 0 and writing_probe.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
