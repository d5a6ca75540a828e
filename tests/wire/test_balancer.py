"""Replicas behind a load balancer, two ways.

BalancerTest: three replicas of the binary, each on port 10000 in a network
namespace of its own, behind HAProxy with the project's configuration, all
on loopback addresses (replicas.py). Requests through it get the replica's
exact response and spread over every replica; a replica stopped mid-run is
taken out without a failed request and is used again once it is started
again.

ComposeTest: deploy/compose.yaml as a user runs it, `podman-compose up` with
the image and the HAProxy image that scripts/image saved: the greeting
through the published port, a replica stopped with `podman stop` costing no
failed request, and `podman-compose down` leaving no container.
"""

import json
import os
import shutil
import socket
import subprocess
import threading
import time
import unittest

import podman_fixture
import replicas
from harness import REPO, UNDER_EMULATOR, UNDER_WINE, ServerTestCase
from podman_fixture import podman, skip_elsewhere
from wire import GET, GREETING, IO_TIMEOUT, Conn
STATE_DEADLINE = 15       # seconds for HAProxy to take a replica out or back in
SPREAD_REQUESTS = 60
MAX_REQUESTS = 50_000     # bounds of the client loop that runs through a stop
MAX_SECONDS = 60
NEW_CONNECTION_EVERY = 25  # the loop's requests per connection to HAProxy

COMPOSE_FILE = os.path.join(REPO, "deploy", "compose.yaml")
COMPOSE_PROJECT = "homepage-compose-test"
COMPOSE_PORT = 8080        # the balancer's published port in the compose file
COMPOSE_TIMEOUT = 300      # seconds for podman-compose up or down
COMPOSE_DEADLINE = 60      # seconds for the balancer to answer after up


class ClientLoop:
    """Requests through a balancer from a thread of their own, each answer
    checked against the greeting, a new connection every
    NEW_CONNECTION_EVERY requests, until finish() or the loop's bounds;
    `connect()` gives a connection to the balancer."""

    def __init__(self, test, connect):
        self.test = test
        self.connect = connect
        self.ok = 0
        self.failures = []
        self.stop = threading.Event()
        self.progress = threading.Condition()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        test.addCleanup(self.thread.join, MAX_SECONDS)
        test.addCleanup(self.stop.set)

    def _run(self):
        sock = None
        started = time.monotonic()
        while (not self.stop.is_set() and self.ok < MAX_REQUESTS
               and time.monotonic() - started < MAX_SECONDS):
            try:
                if sock is None:
                    sock = self.connect()
                    left = NEW_CONNECTION_EVERY
                sock.sendall(GET)
                response = self.test.mask_date(self.test.read_response(sock))
                if response != GREETING:
                    raise AssertionError(f"unexpected response {response!r}")
                with self.progress:
                    self.ok += 1
                    self.progress.notify_all()
                left -= 1
                if left == 0:
                    sock.close()
                    sock = None
            except (AssertionError, OSError) as e:
                with self.progress:
                    self.failures.append(repr(e))
                    self.progress.notify_all()
                if sock is not None:
                    sock.close()
                sock = None
                if len(self.failures) >= 10:
                    return
        if sock is not None:
            sock.close()

    def wait_requests(self, n):
        """Waits until the loop has had `n` more answers, none failed."""
        with self.progress:
            target = self.ok + n
            done = self.progress.wait_for(lambda: self.ok >= target or self.failures, STATE_DEADLINE)
        self.test.assertTrue(done, f"the client loop stalled at {self.ok} answers")
        self.test.assertEqual(self.failures, [])

    def finish(self):
        """Ends the loop; fails if any request failed."""
        self.stop.set()
        self.thread.join(MAX_SECONDS)
        self.test.assertFalse(self.thread.is_alive())
        self.test.assertEqual(self.failures, [], f"after {self.ok} answers")


@unittest.skipIf(UNDER_WINE, "HAProxy and network namespaces are Linux's")
@unittest.skipIf(UNDER_EMULATOR, "the balancer is tested once, with the host's build")
class BalancerTest(ServerTestCase):
    start_server = False

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        reason = replicas.unavailable()
        if reason:
            raise unittest.SkipTest(reason)
        cls.cluster = replicas.ReplicaSet()
        cls.addClassCleanup(cls.cluster.close)

    def setUp(self):
        self.wait_for(lambda stats: all(row["status"] == "UP" and row["check_status"] == "L7OK"
                                        for row in stats.values()),
                      "every replica up and checked")

    def wait_for(self, condition, what):
        """Polls HAProxy's statistics until `condition(stats)` holds; fails
        after STATE_DEADLINE seconds. Returns the statistics that passed."""
        deadline = time.monotonic() + STATE_DEADLINE
        while True:
            stats = self.cluster.stats()
            if condition(stats):
                return stats
            if time.monotonic() > deadline:
                self.fail(f"not {what} after {STATE_DEADLINE} s: "
                          f"{ {name: (row['status'], row['check_status']) for name, row in stats.items()} }")
            time.sleep(0.1)

    def served(self):
        """Requests each replica has been sent by HAProxy so far (not
        counting health checks), by its number."""
        return {int(name.removeprefix("replica")): int(row["stot"]) for name, row in self.cluster.stats().items()}

    def connect_balancer(self):
        sock = self.cluster.connect()
        self.addCleanup(sock.close)
        return sock

    def test_requests_spread_over_every_replica(self):
        before = self.served()
        sock = self.connect_balancer()
        for _ in range(SPREAD_REQUESTS):
            sock.sendall(GET)
            self.assertEqual(self.mask_date(self.read_response(sock)), GREETING)
        after = self.served()
        spread = {i: after[i] - before[i] for i in after}
        self.assertEqual(sum(spread.values()), SPREAD_REQUESTS, spread)
        # Round robin over three replicas gives each a third; health checks
        # are not counted here.
        for i, count in spread.items():
            self.assertGreaterEqual(count, SPREAD_REQUESTS // 3 - 2, f"replica {i} got too few: {spread}")

    def test_a_stopped_replica_is_taken_out_and_comes_back(self):
        loop = ClientLoop(self, self.cluster.connect)
        loop.wait_requests(100)
        self.cluster.stop_replica(2)
        down = self.wait_for(lambda stats: stats["replica2"]["status"].startswith("DOWN"),
                             "replica 2 taken out")
        loop.wait_requests(200)
        self.assertEqual(self.served()[2], int(down["replica2"]["stot"]),
                         "a replica that is down was sent requests")

        self.cluster.start_replica(2)
        self.wait_for(lambda stats: stats["replica2"]["status"] == "UP", "replica 2 back in")
        back_from = self.served()[2]
        deadline = time.monotonic() + STATE_DEADLINE
        while self.served()[2] == back_from:
            self.assertLess(time.monotonic(), deadline, "replica 2 is up but gets no request")
            loop.wait_requests(10)
        loop.finish()


@skip_elsewhere
class ComposeTest(ServerTestCase):
    start_server = False

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not podman_fixture.unavailable():
            if shutil.which("podman-compose") is None:
                raise unittest.SkipTest("podman-compose is not installed (Debian package podman-compose; "
                                        "scripts/setup compose installs it)")
            if not podman_fixture.HAPROXY_ARCHIVE:
                raise unittest.SkipTest("no HAProxy image: HOMEPAGE_HAPROXY_ARCHIVE is not set "
                                        "(scripts/image --test sets it where haproxy is installed)")
        images = {podman_fixture.load_image(cls), podman_fixture.load_image(cls, podman_fixture.HAPROXY_ARCHIVE)}
        with open(COMPOSE_FILE, encoding="utf-8") as f:
            named = {line.split(":", 1)[1].strip() for line in f if line.strip().startswith("image:")}
        if named != images:
            raise AssertionError(f"the compose file names {named}, scripts/image makes {images}")
        cls.addClassCleanup(cls.down)
        cls.compose("up", "-d")
        deadline = time.monotonic() + COMPOSE_DEADLINE
        while not cls.answers():
            if time.monotonic() > deadline:
                raise AssertionError(f"nothing answered on port {COMPOSE_PORT} {COMPOSE_DEADLINE} s after up: "
                                     f"{podman('ps', '-a', '--format', '{{.Names}} {{.Status}}')}")
            time.sleep(0.2)

    @classmethod
    def compose(cls, *args):
        """Runs podman-compose on the compose file, as this test's project."""
        done = subprocess.run(["podman-compose", "-p", COMPOSE_PROJECT, "-f", COMPOSE_FILE, *args],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=COMPOSE_TIMEOUT)
        if done.returncode != 0:
            raise AssertionError(f"podman-compose {' '.join(args)} exited with status {done.returncode}: "
                                 f"{done.stdout.decode(errors='replace')}{done.stderr.decode(errors='replace')}")

    @classmethod
    def containers(cls):
        """The names of the project's containers, running or not."""
        out = podman("ps", "-a", "--filter", f"label=io.podman.compose.project={COMPOSE_PROJECT}",
                     "--format", "{{.Names}}")
        return out.split()

    @classmethod
    def down(cls):
        """`podman-compose down`, which must leave no container; then the
        project's network, which podman-compose keeps, goes too."""
        try:
            cls.compose("down")
            left = cls.containers()
            if left:
                raise AssertionError(f"podman-compose down left {left}")
        finally:
            for name in cls.containers():
                podman("rm", "--force", name, check=False)
            podman("network", "rm", "--force", f"{COMPOSE_PROJECT}_default", check=False)

    @staticmethod
    def connect_balancer():
        sock = Conn(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.settimeout(IO_TIMEOUT)
            sock.connect(("127.0.0.1", COMPOSE_PORT))
        except BaseException:
            sock.close()
            raise
        return sock

    @classmethod
    def answers(cls):
        """Whether a request through the published port gets a 200 answer
        (HAProxy answers 503 while no replica is there)."""
        try:
            with cls.connect_balancer() as sock:
                sock.sendall(GET)
                return sock.recv(65536).startswith(b"HTTP/1.1 200 ")
        except OSError:
            return False

    def test_the_greeting_comes_through_the_published_port(self):
        sock = self.connect_balancer()
        self.addCleanup(sock.close)
        for _ in range(6):
            sock.sendall(GET)
            self.assertEqual(self.mask_date(self.read_response(sock)), GREETING)

    def test_a_stopped_replica_costs_no_failed_request(self):
        replica, = [name for name in self.containers() if "homepage-2" in name]
        loop = ClientLoop(self, self.connect_balancer)
        loop.wait_requests(100)
        podman("stop", replica)
        self.assertEqual(json.loads(podman("inspect", "--format", "{{json .State.Running}}", replica)), False)
        # HAProxy takes it out after two failed checks a second apart; the
        # requests meanwhile go to the others.
        loop.wait_requests(300)
        loop.finish()


if __name__ == "__main__":
    unittest.main()
