#!/usr/bin/python3
"""Counts the user-space instructions and the heap allocations that koch
spends on each keep-alive GET /pippo, by running it under callgrind on a
fixed load: C connections, each sending N requests one after another (the
next once the last reply is in), the request wrk sends. A count, not a
time: it moves only when the code does.

Prints, per request, the instructions of each phase and the allocations
made in it:
  head        reading the head into a request (the route's lookup left out)
  route       the canonical-path check and the route's lookup
  handler     the dispatch and the handler
  completion  completing the reply: status, framing, sniffing, Date
    sniffing  of which judging the body's type by its first bytes
  allocator   malloc, free, operator new and delete, wherever called
  rest        the rest: the connection's reads, writes, waits and loop
Goals: at most 3,500 instructions and at most one allocation per request.

usage: bench/instr_bench.py [-b BUILD_DIR] [-c CONNECTIONS] [-n REQUESTS]
                            [-C CPUS] [-k] [-t T] [-H]
  -b  build tree holding Server/koch (default build/release)
  -c  connections (default 4)
  -n  requests on each connection (default 5000)
  -C  the CPUs koch may use (taskset; default 0: one loop, so that the
      count does not depend on how the kernel spreads the connections)
  -k  keep callgrind's output file (its path is printed), for
      callgrind_annotate
  -t  also list the T functions of most instructions of their own
  -H  allow running in the host's network namespace; by default the
      script wants a private one, as it listens on 3000:
        unshare -n bash -c 'ip link set lo up && bench/instr_bench.py'
INSTR_VALGRIND_ARGS in the environment adds options for valgrind (the
summary reads only what callgrind writes by default). bench/instr_bench.sh
runs this with Debian's python3.
"""
import getopt
import os
import selectors
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_env  # noqa: E402
import callgrind  # noqa: E402

REQUEST = b"GET /pippo HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n"


def die(message, status=1):
    print(f"instr: {message}", file=sys.stderr)
    sys.exit(status)


def load(conns, per_conn):
    """Each connection sends its next request once its last reply is in;
    the replies are read by their Content-Length, and any other status than
    200 fails the run. Returns the replies read."""
    sel = selectors.DefaultSelector()
    state = {}
    for _ in range(conns):
        s = socket.create_connection(("127.0.0.1", 3000))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.setblocking(False)
        state[s] = {"left": per_conn, "buf": b""}
        s.sendall(REQUEST)
        sel.register(s, selectors.EVENT_READ)
    done = 0
    while state:
        for key, _ in sel.select():
            s = key.fileobj
            st = state[s]
            data = s.recv(65536)
            if not data:
                die("load: koch closed a connection")
            st["buf"] += data
            while True:
                end = st["buf"].find(b"\r\n\r\n")
                if end < 0:
                    break
                head = st["buf"][:end].decode("latin-1")
                if not head.startswith("HTTP/1.1 200 "):
                    die("load: unexpected reply: " + head.splitlines()[0])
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
                    s.sendall(REQUEST)
            if st["left"] == 0:
                sel.unregister(s)
                s.close()
                del state[s]
    return done


def up():
    try:
        with socket.create_connection(("127.0.0.1", 3000), timeout=1) as s:
            s.sendall(b"GET /pippo HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nConnection: close\r\n\r\n")
            return s.recv(16).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def main(argv):
    try:
        opts, rest = getopt.getopt(argv, "b:c:n:C:kt:Hh")
    except getopt.GetoptError as e:
        print(f"instr: {e}", file=sys.stderr)
        opts, rest = [("-h", "")], []
    build, conns, requests, cpus, keep, top, host_netns = "build/release", "4", "5000", "0", False, "0", False
    for o, v in opts:
        if o == "-b":
            build = v
        elif o == "-c":
            conns = v
        elif o == "-n":
            requests = v
        elif o == "-C":
            cpus = v
        elif o == "-k":
            keep = True
        elif o == "-t":
            top = v
        elif o == "-H":
            host_netns = True
        else:
            sys.stderr.write(bench_env.usage(__doc__))
            sys.exit(2)
    if rest:
        die(f"unexpected argument {rest[0]!r}", 2)
    if not top.isdigit():
        die("-t takes a whole number", 2)
    if not (conns.isdigit() and requests.isdigit() and int(conns) >= 1 and int(requests) >= 1):
        die("counts must be whole numbers >= 1", 2)
    conns, requests, top = int(conns), int(requests), int(top)

    koch = os.path.abspath(os.path.join(build, "Server", "koch"))  # valgrind runs in a directory of its own
    if not os.access(koch, os.X_OK):
        die(f"build koch first ({os.path.join(build, 'Server', 'koch')})")
    missing = bench_env.missing_tools(["valgrind", "callgrind_control", "taskset"])
    if missing:
        die(f"{missing[0]} is missing (bash scripts/setup.sh)")
    if not host_netns and not bench_env.private_network():
        print("instr: run me in a private network namespace (or pass -H):", file=sys.stderr)
        print(f"  unshare -n bash -c 'ip link set lo up && bash bench/instr_bench.sh {shlex.join(argv)}'",
              file=sys.stderr)
        sys.exit(1)
    if bench_env.port_in_use(3000):
        die("something already listens on port 3000")

    work = tempfile.mkdtemp()
    out = os.path.join(work, "cg.out")
    koch_proc = None
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    try:
        # Under valgrind the server starts slowly; it is counted only from
        # the moment the load begins (the counters are zeroed then) to its end.
        with open(os.path.join(work, "koch.err"), "w") as err:
            koch_proc = subprocess.Popen(
                ["taskset", "-c", cpus, "valgrind", "--tool=callgrind",
                 *shlex.split(os.environ.get("INSTR_VALGRIND_ARGS", "")),
                 f"--callgrind-out-file={out}", koch],
                cwd=work, stdout=subprocess.DEVNULL, stderr=err)
        for _ in range(600):
            if up():
                break
            if koch_proc.poll() is not None:
                with open(os.path.join(work, "koch.err")) as f:
                    die("koch did not start:\n" + f.read())
            time.sleep(0.1)
        # A first round warms up what the first requests make once (the
        # route's timing, the date's text, the allocator's free lists).
        load(conns, 200)
        subprocess.run(["callgrind_control", "-z", str(koch_proc.pid)], capture_output=True)
        served = load(conns, requests)
        subprocess.run(["callgrind_control", "-d", str(koch_proc.pid)], capture_output=True)
        dump = out + ".1"
        for _ in range(100):
            if os.path.exists(dump) and os.path.getsize(dump) > 0:
                break
            time.sleep(0.1)
        koch_proc.terminate()
        koch_proc.wait()
        koch_proc = None
        print(f"== koch under callgrind, {conns} keep-alive connections x {requests} GET /pippo, CPUs {cpus}",
              flush=True)
        with open(dump, encoding="utf-8", errors="replace") as f:
            profile = callgrind.Profile(f)
        print("\n".join(callgrind.summary(profile, served, top)), flush=True)
    finally:
        if koch_proc is not None:
            koch_proc.terminate()
            koch_proc.wait()
        dump = out + ".1"
        if keep and os.path.exists(dump) and os.path.getsize(dump) > 0:
            shutil.copy(dump, "callgrind.instr.out")
            print(f"callgrind output: {os.path.abspath('callgrind.instr.out')}")
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    main(sys.argv[1:])
