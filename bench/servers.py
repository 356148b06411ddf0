"""The servers of http_bench.py and the processes it runs: koch, koch-before
in a network namespace of its own, nginx and h2o with their configurations,
their start, check and stop, and the CPU time of a server's process tree.

Servers is a mixin of http_bench's Bench: it needs work (the folder of the
run, with www/ and logs/), servers (name -> Popen of those running), others
(the other processes running), koch and koch_before (the programs' paths).
"""
import os
import shutil
import subprocess
import sys
import time

from idle_connections import process_tree

PORTS = {"koch": 3000, "koch-before": 3000, "nginx": 3001, "h2o": 3002}
# Why a peer may be missing: releases that have no package of it.
NO_PACKAGE = {"h2o": "Debian 13 has no h2o package"}


def die(message, status=1):
    print(f"bench: {message}", file=sys.stderr)
    sys.exit(status)


def cpu_ticks(root):
    """utime+stime of root's process tree, in clock ticks."""
    total = 0
    for p in process_tree(root):
        try:
            with open(f"/proc/{p}/stat") as f:
                # Fields after the parenthesised name: state is the 1st,
                # utime the 12th, stime the 13th.
                rest = f.read().rsplit(")", 1)[1].split()
            total += int(rest[11]) + int(rest[12])
        except (OSError, IndexError, ValueError):
            pass
    return total


class Servers:
    """Starts, checks and stops the servers of a run, and runs its other processes."""

    def in_net(self, name, cmd):
        """cmd as run where it reaches name's port, or None while
        koch-before's process has not yet entered its own namespace (its
        port is not up yet)."""
        if name != "koch-before":
            return cmd
        pid = self.servers[name].pid
        try:
            if os.readlink(f"/proc/{pid}/ns/net") == os.readlink("/proc/self/ns/net"):
                return None
        except OSError:
            return None
        return ["nsenter", "-t", str(pid), "-n"] + cmd

    def curl(self, name, path, out=None):
        """The bytes of name's reply to path (None on failure), or to file out."""
        cmd = self.in_net(name, ["curl", "-fs", "-o", out or "-", f"http://127.0.0.1:{PORTS[name]}{path}"])
        if cmd is None:
            return None
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        return r.stdout if r.returncode == 0 else None

    def wait_up(self, name):
        for _ in range(200):
            if self.curl(name, "/pippo", os.devnull) is not None:
                return
            if self.servers[name].poll() is not None:
                break
            time.sleep(0.05)
        print(f"bench: {name} did not come up; its log:", file=sys.stderr)
        try:
            with open(os.path.join(self.work, f"{name}.err")) as f:
                sys.stderr.write(f.read())
        except OSError:
            pass
        sys.exit(1)

    def spawn(self, name, cmd):
        with open(os.path.join(self.work, f"{name}.err"), "w") as err:
            self.servers[name] = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=err)

    def start_server(self, name, cpus, workers):
        www, logs = os.path.join(self.work, "www"), os.path.join(self.work, "logs")
        pin = ["taskset", "-c", cpus]
        if name == "koch":
            self.spawn(name, pin + [self.koch])
        elif name == "koch-before":
            # taskset, unshare and sh each exec the next: the PID is koch's.
            self.spawn(name, pin + ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0"',
                                    self.koch_before])
        elif name == "nginx":
            conf = os.path.join(self.work, "nginx.conf")
            with open(conf, "w") as f:
                f.write(NGINX_CONF.format(workers=workers, work=self.work, logs=logs, www=www,
                                          port=PORTS["nginx"]))
            self.spawn(name, pin + ["nginx", "-c", conf, "-p", self.work, "-g", "daemon off;"])
        elif name == "h2o":
            # Started as root, h2o serves as nobody, which cannot write a
            # pid file here; the program knows the pid anyway.
            conf = os.path.join(self.work, "h2o.conf")
            with open(conf, "w") as f:
                f.write(H2O_CONF.format(workers=workers, logs=logs, www=www, port=PORTS["h2o"]))
            self.spawn(name, pin + ["h2o", "-c", conf])
        self.wait_up(name)
        if name != "koch":
            with open(os.path.join(www, "pippo"), "rb") as f:
                if self.curl(name, "/pippo") != f.read():
                    die(f"{name} serves other bytes than koch")

    def start_servers(self, cpus, workers, names):
        for name in names:
            self.start_server(name, cpus, workers)

    def stop_servers(self):
        for p in self.servers.values():
            if p.poll() is None:
                p.terminate()
        for p in self.servers.values():
            p.wait()
        self.servers = {}

    def run(self, cmd, timeout=None, **kw):
        """Runs cmd to its end (killed after timeout seconds); returns
        (status, output with stderr). The process is ended if the run is
        stopped."""
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)
        self.others.append(p)
        try:
            out, _ = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            out, _ = p.communicate()
        except BaseException:
            p.terminate()
            p.wait()
            raise
        finally:
            self.others.remove(p)
        return p.returncode, out.decode("utf-8", "replace")

    def cleanup(self):
        for p in self.others + list(self.servers.values()):
            if p.poll() is None:
                p.terminate()
        for p in self.others + list(self.servers.values()):
            p.wait()
        if self.work:
            shutil.rmtree(self.work, ignore_errors=True)

    def threads(self, name):
        with open(f"/proc/{self.servers[name].pid}/status") as f:
            for line in f:
                if line.startswith("Threads:"):
                    return line.split()[1]
        return "?"


NGINX_CONF = """\
worker_processes {workers};
worker_rlimit_nofile 20000;
pid {work}/nginx.pid;
error_log {logs}/error.log;
events {{ worker_connections 20000; }}
http {{
  access_log off;
  keepalive_requests 1000000;
  sendfile on;
  open_file_cache max=16;
  open_file_cache_valid 60s;
  types {{ text/html html; }}
  default_type "text/html; charset=utf-8";
  server {{
    # One listening socket per worker: the kernel spreads the connections.
    listen 127.0.0.1:{port} backlog=4096 reuseport;
    root {www};
    location = /pluto {{ default_type image/png; }}
  }}
}}
"""

H2O_CONF = """\
num-threads: {workers}
max-connections: 20000
error-log: {logs}/h2o-error.log
file.mime.setdefaulttype: "text/html; charset=utf-8"
listen:
  host: 127.0.0.1
  port: {port}
hosts:
  default:
    paths:
      /:
        file.dir: {www}
"""
