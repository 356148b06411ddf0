#!/usr/bin/env python3
"""Opens N keep-alive connections to a local server, has each fetch one
reply, then keeps them all idle and prints the server's resident memory
per idle connection. The server's memory is the RSS of process PID and
of all its descendants (nginx's workers, for one).

usage: idle_connections.py PID PORT N [NAME]
"""
import os
import resource
import selectors
import socket
import sys
import time


def process_tree(root):
    """root and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                # The name in parentheses may hold spaces; the parent's
                # id is the second field after it.
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def rss_kib(root):
    total = 0
    for pid in process_tree(root):
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass  # a process that ended meanwhile
    if total == 0:
        raise RuntimeError(f"no RSS for process {root}")
    return total


def main():
    pid, port, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    name = sys.argv[4] if len(sys.argv) > 4 else "server"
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
    print(f"idle connections: {n}, {name} RSS {before} KiB -> {after} KiB, "
          f"{per / 1024:.2f} KiB per idle connection")
    for s in socks:
        s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
