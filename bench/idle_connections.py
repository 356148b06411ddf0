#!/usr/bin/env python3
"""Opens N keep-alive connections to a local server, has each fetch one
reply, then keeps them all idle and prints the server's resident memory
per idle connection.

usage: idle_connections.py PID PORT N
"""
import resource
import selectors
import socket
import sys
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def main():
    pid, port, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    before = rss_kib(pid)
    request = b"GET /pippo HTTP/1.1\r\nHost: localhost\r\n\r\n"
    sel = selectors.DefaultSelector()
    socks = []
    pending = {}
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(request)
        s.setblocking(False)
        socks.append(s)
        pending[s] = b""
        sel.register(s, selectors.EVENT_READ)
    deadline = time.time() + 60
    while pending and time.time() < deadline:
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            data = s.recv(65536)
            pending[s] += data
            # The greeting is 220 bytes behind its head.
            head, sep, body = pending[s].partition(b"\r\n\r\n")
            if sep and len(body) >= 220:
                del pending[s]
                sel.unregister(s)
    if pending:
        print(f"idle: {len(pending)} connections got no reply", file=sys.stderr)
        return 1
    time.sleep(1)
    after = rss_kib(pid)
    per = (after - before) * 1024 / n
    print(f"idle connections: {n}, koch RSS {before} KiB -> {after} KiB, "
          f"{per / 1024:.2f} KiB per idle connection (target <= 32 KiB)")
    for s in socks:
        s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
