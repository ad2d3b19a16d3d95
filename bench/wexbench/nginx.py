"""The private nginx the runs download from: the tile tree, a server that
answers every request with 404, and the tile tree once more behind a request
limit per rate. Its access logs count the requests, TCP connections and
statuses of each run."""

import collections
import os
import resource
import signal
import socket
import subprocess
import time

from . import measure
from .common import log, rmtree


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """A private nginx on loopback ports: the tile tree, a server that answers
    every request with 404, and a server per rate limit and burst. Each kind has its own
    access log recording the worker pid and connection serial, so requests
    and TCP connections per run can be counted."""

    # The requests a limited server lets through at once beyond its rate,
    # unless a run names its own.
    LIMIT_BURST = 50

    def __init__(self, work, tiles_root, limits=()):
        self.dir = os.path.join(work, "nginx")
        self.tiles_root = tiles_root
        self.port = free_port()
        self.port404 = free_port()
        self.log = os.path.join(self.dir, "access.log")
        self.log404 = os.path.join(self.dir, "access404.log")
        # The tile tree once more behind a request limit per (rate, burst):
        # requests/s and the requests let through at once beyond it.
        self.limited_ports = {limit: free_port() for limit in sorted(set(limits))}
        self.log_limited = os.path.join(self.dir, "access_limited.log")
        self.proc = None
        # Room for the open-file cache and the connections under the hard limit,
        # which an unprivileged container cannot raise.
        self.nofile = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if self.nofile == resource.RLIM_INFINITY or self.nofile > 65536:
            self.nofile = 65536

    def conf(self):
        d = self.dir
        return f"""
worker_processes 2;
worker_rlimit_nofile {self.nofile};
pid {d}/nginx.pid;
error_log {d}/error.log warn;
user root;
events {{ worker_connections 4096; multi_accept on; }}
http {{
    client_body_temp_path {d}/tmp/body;
    proxy_temp_path {d}/tmp/proxy;
    fastcgi_temp_path {d}/tmp/fastcgi;
    uwsgi_temp_path {d}/tmp/uwsgi;
    scgi_temp_path {d}/tmp/scgi;
    types {{ image/png png; }}
    default_type application/octet-stream;
    log_format bench '$pid $connection $connection_requests $status $body_bytes_sent $request_uri';
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_timeout 300s;
    keepalive_requests 10000000;
    open_file_cache max={self.nofile // 2} inactive=600s;
    open_file_cache_errors on;
    server_tokens off;
    server {{
        listen 127.0.0.1:{self.port} backlog=4096;
        access_log {self.log} bench;
        root {self.tiles_root};
        location / {{ }}
    }}
    server {{
        listen 127.0.0.1:{self.port404} backlog=4096;
        access_log {self.log404} bench;
        location / {{ return 404; }}
    }}
{self.limited_conf()}}}
"""

    def limited_conf(self):
        """A server per rate and burst that serves the tile tree within
        `limit_req` and answers what goes beyond at once with 429. Its
        refusals stay out of the error log."""
        d = self.dir
        conf = ""
        for (rate, burst), port in self.limited_ports.items():
            conf += f"""    limit_req_zone $binary_remote_addr zone=limit{rate}b{burst}:1m rate={rate}r/s;
    server {{
        listen 127.0.0.1:{port} backlog=4096;
        access_log {self.log_limited} bench;
        error_log {d}/error_limited.log error;
        root {self.tiles_root};
        limit_req zone=limit{rate}b{burst} burst={burst} nodelay;
        limit_req_status 429;
        limit_req_log_level warn;
        location / {{ }}
    }}
"""
        return conf

    def start(self):
        rmtree(self.dir)
        os.makedirs(os.path.join(self.dir, "tmp"))
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(self.conf())
        err = open(os.path.join(self.dir, "stderr.log"), "wb")
        self.proc = subprocess.Popen(["nginx", "-p", self.dir, "-c", conf, "-g", "daemon off;"],
                                     stdout=err, stderr=err, stdin=subprocess.DEVNULL, start_new_session=True)
        deadline = time.time() + 10
        for port in (self.port, self.port404, *self.limited_ports.values()):
            while True:
                if self.proc.poll() is not None:
                    raise RuntimeError(f"nginx exited: see {self.dir}/stderr.log and error.log")
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                    break
                except OSError:
                    if time.time() > deadline:
                        raise RuntimeError("nginx did not start listening")
                    time.sleep(0.05)
        log(f"nginx on 127.0.0.1:{self.port} (tiles) and :{self.port404} (404), pid {self.proc.pid}")
        with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
            measure.watch_helpers([self.proc.pid] + [int(p) for p in f.read().split()])

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def base404(self):
        return f"http://127.0.0.1:{self.port404}"

    def base_limited(self, rate, burst=LIMIT_BURST):
        return f"http://127.0.0.1:{self.limited_ports[(rate, burst)]}"

    @staticmethod
    def mark(path):
        return os.path.getsize(path) if os.path.exists(path) else 0

    @staticmethod
    def count(path, offset):
        """Requests, distinct TCP connections and statuses since `offset`.
        nginx writes the line after the response went out, so give it a
        moment to catch up with a client that has just exited."""
        time.sleep(0.3)
        requests, conns, statuses = 0, set(), collections.Counter()
        with open(path, "rb") as f:
            f.seek(offset)
            for line in f:
                parts = line.split(b" ", 4)
                if len(parts) < 5:
                    continue
                requests += 1
                conns.add((parts[0], parts[1]))
                statuses[parts[3].decode()] += 1
        return requests, len(conns), dict(statuses)
