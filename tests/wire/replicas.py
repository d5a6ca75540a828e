"""Replicas of the binary behind HAProxy, on one machine: each replica on
port 10000 in a network namespace of its own, HAProxy with the project's
configuration (deploy/haproxy/haproxy.cfg) in another, joined over loopback
addresses (netns.py). Used by test_balancer.py and bench/balancer.

    balancer namespace                   replica i's namespace
    HAProxy on 127.0.0.1:FRONTEND_PORT
    127.1.i.1  <------ veth pair ------>  127.1.i.2, the binary on :10000

Everything started here ends in close(), the namespaces with their holders.
"""

import csv
import io
import os
import shutil
import socket
import tempfile

import netns
from harness import COMMAND, REPO, Server
from wire import IO_TIMEOUT

HAPROXY_CONFIG = os.path.join(REPO, "deploy", "haproxy", "haproxy.cfg")
CONFIG_REPLICAS = 3        # the `server` lines of that configuration
FRONTEND_PORT = 8080
START_DEADLINE = 30        # seconds for a replica or HAProxy to accept


def unavailable():
    """Why the replica set cannot run here, or "" when it can."""
    reason = netns.unavailable()
    if not reason and shutil.which("haproxy") is None:
        reason = "haproxy is not installed (Debian package haproxy; scripts/setup balancer installs it)"
    return reason


def replica_address(i):
    """Replica i's address (1-based), as seen from the balancer."""
    return f"127.1.{i}.2"


class ReplicaSet:
    """`count` replicas (the configuration names 3) and HAProxy in front."""

    def __init__(self, count=CONFIG_REPLICAS):
        self.count = count
        self.balancer = None
        self.namespaces = []
        self.replicas = []
        self.haproxy = None
        self._dir = tempfile.TemporaryDirectory(prefix="homepage-balancer-")
        self.stats_socket = os.path.join(self._dir.name, "stats.sock")
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def _start(self):
        self.balancer = netns.Namespace()
        for i in range(1, self.count + 1):
            ns = netns.Namespace()
            self.namespaces.append(ns)
            netns.link(self.balancer, ns, f"hp-r{i}", f"127.1.{i}.1", replica_address(i))
            self.replicas.append(None)
            self.start_replica(i)
        # The statistics socket comes from a second configuration file, so
        # that the project's file is used as it is.
        extra = os.path.join(self._dir.name, "stats.cfg")
        with open(extra, "w", encoding="utf-8") as f:
            f.write(f"global\n    stats socket {self.stats_socket} mode 600 level admin\n")
        env = [f"HOMEPAGE_FRONTEND=127.0.0.1:{FRONTEND_PORT}"] + [
            f"HOMEPAGE_REPLICA{i}={replica_address(i)}:10000" for i in range(1, self.count + 1)]
        self.haproxy = Server(command=self.balancer.command(
            ["env"] + env + ["haproxy", "-db", "-f", HAPROXY_CONFIG, "-f", extra]))
        self.start_accepting(self.haproxy, "127.0.0.1", FRONTEND_PORT)

    def start_replica(self, i):
        """Starts replica i (1-based) in its namespace and waits until it accepts."""
        server = Server(command=self.namespaces[i - 1].command(COMMAND))
        self.replicas[i - 1] = server
        self.start_accepting(server, replica_address(i), 10000)
        return server

    def stop_replica(self, i):
        """Ends replica i with SIGTERM, as an orchestrator does, and waits for it."""
        server = self.replicas[i - 1]
        server.proc.terminate()
        server.wait_exit(IO_TIMEOUT)
        server.stop()

    def connect(self, host="127.0.0.1", port=FRONTEND_PORT):
        """A connection from the balancer's namespace (to HAProxy by default)."""
        return self.balancer.connect((host, port))

    def start_accepting(self, server, host, port):
        """Starts `server` and waits until the balancer's namespace can
        connect to it at host:port."""
        def accepts():
            try:
                self.connect(host, port).close()
                return True
            except OSError:
                return False
        server.start(ready=accepts, what=f"accept on {host}:{port} from the balancer's namespace",
                     deadline=START_DEADLINE)

    def stats(self):
        """HAProxy's statistics of the backend's servers: {name: row}, each
        row a dict of the `show stat` columns (status, stot, ...)."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(IO_TIMEOUT)
            s.connect(self.stats_socket)
            s.sendall(b"show stat\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        text = data.decode().lstrip("# ")
        return {row["svname"]: row for row in csv.DictReader(io.StringIO(text))
                if row["pxname"] == "replicas" and row["svname"] != "BACKEND"}

    def close(self):
        """Ends HAProxy, the replicas and the namespaces, whatever state they
        are in; then raises the first error that a stop raised (a sanitizer's
        report, say)."""
        first = None
        for server in [self.haproxy] + self.replicas:
            if server is not None:
                try:
                    server.stop()
                except Exception as e:
                    first = first or e
        for ns in self.namespaces + [self.balancer]:
            if ns is not None:
                ns.close()
        self._dir.cleanup()
        if first is not None:
            raise first
