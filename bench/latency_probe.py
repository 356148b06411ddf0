#!/usr/bin/env python3
"""Measures how long a local server takes to answer one light request,
on a connection that stays open and on a new connection per request, for
a bounded time. Run it while another tool loads the server to see whether
the load delays everyone else.

usage: latency_probe.py PORT PATH SECONDS [--gap-ms MS] [--timeout S]
                        [--count N] [--kinds open,new]
                        [--ready-file FILE --lead S]

Every MS (default 10) each of two threads sends one GET PATH: one on a
keep-alive connection opened (and used once) before the probing starts,
one on a fresh connection that it closes after the reply. A request that
has no complete reply within S seconds (default 10) counts as failed and as
slower than any answered one in the percentiles; the open connection is
then opened again, and the line says how often ("reopened"). With
--ready-file, the probe writes FILE once its open connection is up, then
waits --lead seconds before it starts: time for the caller to start a load.
With --count, each kind stops after N requests, or at SECONDS if that comes
first; --kinds picks the kinds to run (default both). SIGTERM ends the
probing early: each kind stops after the request it is in, and the lines
are printed as usual. Prints one line per kind:

  open n=N failed=F p50_ms=X p99_ms=Y max_ms=Z
  new  n=N failed=F p50_ms=X p99_ms=Y max_ms=Z

where a percentile that falls on a failed request reads "inf".
"""
import argparse
import math
import signal
import socket
import threading
import time

# Set by SIGTERM: each kind ends after the request it is in.
stopping = threading.Event()


def read_reply(sock):
    """Reads one 200 reply whose body has a Content-Length."""
    buf = b""
    while True:
        head_end = buf.find(b"\r\n\r\n")
        if head_end >= 0:
            break
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the head ended")
        buf += chunk
    head = buf[:head_end].decode("latin-1")
    if not head.startswith("HTTP/1.1 200"):
        raise ConnectionError("status: " + head.split("\r\n", 1)[0])
    length = None
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    if length is None:
        raise ConnectionError("no Content-Length")
    need = head_end + 4 + length
    while len(buf) < need:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed inside the body")
        buf += chunk


class Probe:
    def __init__(self, port, path, timeout):
        self.port = port
        self.timeout = timeout
        self.request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
        self.times = []  # seconds; math.inf for a failed request
        self.errors = {}

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=self.timeout)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock

    def fail(self, err):
        self.times.append(math.inf)
        key = type(err).__name__
        self.errors[key] = self.errors.get(key, 0) + 1


class OpenProbe(Probe):
    name = "open"

    def __init__(self, *args):
        super().__init__(*args)
        self.sock = None
        self.reopened = 0

    def open(self):
        self.sock = self.connect()
        self.sock.settimeout(self.timeout)

    def once(self):
        try:
            if self.sock is None:
                # Opened outside the timed request: this kind measures
                # requests on a connection that is already there.
                self.reopened += 1
                self.open()
            start = time.monotonic()
            self.sock.sendall(self.request)
            read_reply(self.sock)
            self.times.append(time.monotonic() - start)
        except (OSError, ConnectionError) as err:
            self.fail(err)
            if self.sock is not None:
                self.sock.close()
            self.sock = None

    def close(self):
        if self.sock is not None:
            self.sock.close()


class NewProbe(Probe):
    name = "new"

    def once(self):
        start = time.monotonic()
        sock = None
        try:
            sock = self.connect()
            # One bound for the whole request, connecting included.
            sock.settimeout(max(0.001, start + self.timeout - time.monotonic()))
            sock.sendall(self.request)
            read_reply(sock)
            self.times.append(time.monotonic() - start)
        except (OSError, ConnectionError) as err:
            self.fail(err)
        finally:
            if sock is not None:
                sock.close()

    def close(self):
        pass


def run(probe, seconds, gap, count=None):
    end = time.monotonic() + seconds
    next_at = time.monotonic()
    while time.monotonic() < end and (count is None or len(probe.times) < count) \
            and not stopping.is_set():
        probe.once()
        next_at += gap
        pause = next_at - time.monotonic()
        if pause > 0:
            stopping.wait(pause)
        else:
            next_at = time.monotonic()
    probe.close()


def percentile(sorted_times, q):
    # Nearest rank: the smallest value with at least q of the samples at
    # or below it.
    rank = max(1, math.ceil(q * len(sorted_times)))
    return sorted_times[rank - 1]


def fmt_ms(t):
    return "inf" if math.isinf(t) else f"{t * 1000:.2f}"


def main():
    signal.signal(signal.SIGTERM, lambda signum, frame: stopping.set())
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("port", type=int)
    parser.add_argument("path")
    parser.add_argument("seconds", type=float)
    parser.add_argument("--gap-ms", type=float, default=10.0)
    parser.add_argument("--timeout", type=float, default=10.0)
    parser.add_argument("--count", type=int)
    parser.add_argument("--kinds", default="open,new")
    parser.add_argument("--ready-file")
    parser.add_argument("--lead", type=float, default=0.0)
    args = parser.parse_args()

    kinds = args.kinds.split(",")
    if not kinds or any(k not in ("open", "new") for k in kinds):
        parser.error("--kinds takes open, new or both")
    probes = []
    if "open" in kinds:
        open_probe = OpenProbe(args.port, args.path, args.timeout)
        # The open connection serves one request before the probing, so
        # that the server has surely accepted it.
        open_probe.open()
        open_probe.sock.sendall(open_probe.request)
        read_reply(open_probe.sock)
        probes.append(open_probe)
    if "new" in kinds:
        probes.append(NewProbe(args.port, args.path, args.timeout))
    if args.ready_file:
        with open(args.ready_file, "w") as f:
            f.write("ready\n")
    time.sleep(args.lead)

    threads = [threading.Thread(target=run, args=(p, args.seconds, args.gap_ms / 1000, args.count))
               for p in probes]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for p in probes:
        times = sorted(p.times)
        failed = sum(1 for t in times if math.isinf(t))
        line = f"{p.name:<4} n={len(times)} failed={failed}"
        if times:
            line += (f" p50_ms={fmt_ms(percentile(times, 0.5))}"
                     f" p99_ms={fmt_ms(percentile(times, 0.99))}"
                     f" max_ms={fmt_ms(times[-1])}")
        if getattr(p, "reopened", 0):
            line += f" reopened={p.reopened}"
        if p.errors:
            line += " errors=" + ",".join(f"{k}:{v}" for k, v in sorted(p.errors.items()))
        print(line)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
