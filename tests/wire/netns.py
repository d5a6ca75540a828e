"""Network namespaces joined over loopback addresses, for tests that run
several servers on port 10000 at once, each in a namespace of its own.

A Namespace is held by a `sleep` started with `unshare --net`, so it goes
away with that process even when the test that made it dies; nothing is
named in /run/netns. Inside, loopback keeps only 127.0.0.1/32 instead of the
whole 127.0.0.0/8, and route_localnet lets the rest of that range travel
over veth pairs: `link()` joins two namespaces with a point-to-point pair of
127.x.y.z addresses, so every connection stays on loopback addresses, in
namespaces that the test made itself.

Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN), `unshare` and `nsenter`
(util-linux) and `ip` (iproute2); `unavailable()` says what is missing.
"""

import ctypes
import os
import shutil
import socket
import subprocess
import threading
import time

from wire import IO_TIMEOUT, Conn

HOLD_SECONDS = 900       # how long a namespace outlives a test that died
TOOL_TIMEOUT = 10        # seconds for each ip or sysctl call
CLONE_NEWNET = 0x40000000

_libc = ctypes.CDLL(None, use_errno=True)


def unavailable():
    """Why namespaces cannot be made here, or "" when they can."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    for program, package in (("unshare", "util-linux"), ("nsenter", "util-linux"), ("ip", "iproute2")):
        if shutil.which(program) is None:
            return f"{program} is not installed (Debian package {package}; scripts/setup balancer installs it)"
    return ""


class Namespace:
    """One network namespace with loopback up; close() ends it."""

    def __init__(self):
        self._holder = subprocess.Popen(
            ["unshare", "--net", "--", "sleep", str(HOLD_SECONDS)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pid = self._holder.pid
        self.path = f"/proc/{self.pid}/ns/net"
        try:
            self._wait_unshared()
            self.run("ip", "link", "set", "lo", "up")
            self.run("ip", "addr", "del", "127.0.0.1/8", "dev", "lo")
            self.run("ip", "addr", "add", "127.0.0.1/32", "dev", "lo")
            self.run("sysctl", "-qw", "net.ipv4.conf.all.route_localnet=1")
        except BaseException:
            self.close()
            raise

    def _wait_unshared(self):
        """Waits (bounded) until the holder runs in its new namespace, which
        it does once unshare has made it and executed sleep."""
        own = os.readlink("/proc/self/ns/net")
        for _ in range(500):
            if self._holder.poll() is not None:
                raise RuntimeError(f"unshare --net exited with status {self._holder.returncode}")
            try:
                if os.readlink(self.path) != own and os.readlink(f"/proc/{self.pid}/exe").endswith("sleep"):
                    return
            except OSError:
                pass
            time.sleep(0.01)
        raise RuntimeError("unshare --net did not start sleep in a new namespace within 5 s")

    def command(self, argv):
        """`argv` as a command that runs inside this namespace."""
        return ["nsenter", f"--net={self.path}", "--"] + list(argv)

    def run(self, *argv):
        """Runs a tool inside this namespace; raises with its output when it fails."""
        done = subprocess.run(self.command(argv), stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=TOOL_TIMEOUT)
        if done.returncode != 0:
            raise RuntimeError(f"{' '.join(argv)} failed: {done.stderr.decode(errors='replace').strip()}")
        return done.stdout

    def connect(self, address):
        """A client connection from this namespace to `address`."""
        return connect_in(self.path, address)

    def close(self):
        if self._holder.poll() is None:
            self._holder.kill()
        self._holder.wait(TOOL_TIMEOUT)


def connect_in(path, address):
    """A client connection (a wire.Conn, with the wire tests' timeout) from
    the network namespace at `path` to the IPv4 `address`."""
    sock = socket_in(path)
    try:
        sock.settimeout(IO_TIMEOUT)
        sock.connect(address)
    except BaseException:
        sock.close()
        raise
    return sock


def socket_in(path):
    """A new IPv4 stream socket (a wire.Conn) that lives in the network
    namespace at `path` (as /proc/PID/ns/net), whichever thread then uses
    it. Made on a short-lived thread that enters the namespace, so the
    caller's own never changes."""
    made = {}

    def make():
        try:
            fd = os.open(path, os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    err = ctypes.get_errno()
                    raise OSError(err, f"setns: {os.strerror(err)}")
            finally:
                os.close(fd)
            made["socket"] = Conn(socket.AF_INET, socket.SOCK_STREAM)
        except BaseException as e:
            made["error"] = e

    thread = threading.Thread(target=make)
    thread.start()
    thread.join(TOOL_TIMEOUT)
    if "error" in made:
        raise made["error"]
    if "socket" not in made:
        raise RuntimeError("could not make a socket in the namespace in time")
    return made["socket"]


def link(a, b, name, address_a, address_b):
    """Joins namespaces `a` and `b` with a veth pair: `name` in `a` with
    `address_a`, "eth-" + name in `b` with `address_b`, each the other's
    point-to-point peer. Both addresses are in 127.0.0.0/8."""
    peer = "eth-" + name
    a.run("ip", "link", "add", name, "type", "veth", "peer", "name", peer, "netns", str(b.pid))
    a.run("ip", "addr", "add", address_a, "peer", address_b, "dev", name)
    a.run("ip", "link", "set", name, "up")
    b.run("ip", "addr", "add", address_b, "peer", address_a, "dev", peer)
    b.run("ip", "link", "set", peer, "up")
