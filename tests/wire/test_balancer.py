"""Replicas behind a load balancer: three replicas of the binary, each on
port 10000 in a network namespace of its own, behind HAProxy with the
project's configuration, all on loopback addresses (replicas.py). Requests
through it get the replica's exact response and spread over every replica;
a replica stopped mid-run is taken out without a failed request and is
used again once it is started again.
"""

import threading
import time
import unittest

import replicas
from harness import UNDER_EMULATOR, UNDER_WINE, ServerTestCase
from wire import GET, GREETING
STATE_DEADLINE = 15       # seconds for HAProxy to take a replica out or back in
SPREAD_REQUESTS = 60
MAX_REQUESTS = 50_000     # bounds of the client loop that runs through a stop
MAX_SECONDS = 60
NEW_CONNECTION_EVERY = 25  # the loop's requests per connection to HAProxy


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
        outcome = {"ok": 0, "failures": []}
        stop = threading.Event()
        progress = threading.Condition()

        def client():
            sock = None
            started = time.monotonic()
            while (not stop.is_set() and outcome["ok"] < MAX_REQUESTS
                   and time.monotonic() - started < MAX_SECONDS):
                try:
                    if sock is None:
                        sock = self.cluster.connect()
                        left = NEW_CONNECTION_EVERY
                    sock.sendall(GET)
                    response = self.mask_date(self.read_response(sock))
                    if response != GREETING:
                        raise AssertionError(f"unexpected response {response!r}")
                    with progress:
                        outcome["ok"] += 1
                        progress.notify_all()
                    left -= 1
                    if left == 0:
                        sock.close()
                        sock = None
                except (AssertionError, OSError) as e:
                    outcome["failures"].append(repr(e))
                    if sock is not None:
                        sock.close()
                    sock = None
                    if len(outcome["failures"]) >= 10:
                        return
            if sock is not None:
                sock.close()

        def wait_requests(n):
            """Waits until the client has had `n` more answers."""
            with progress:
                target = outcome["ok"] + n
                ok = progress.wait_for(lambda: outcome["ok"] >= target or outcome["failures"], STATE_DEADLINE)
            self.assertTrue(ok, f"the client loop stalled at {outcome['ok']} answers")
            self.assertEqual(outcome["failures"], [])

        thread = threading.Thread(target=client, daemon=True)
        thread.start()
        self.addCleanup(thread.join, MAX_SECONDS)
        self.addCleanup(stop.set)

        wait_requests(100)
        self.cluster.stop_replica(2)
        down = self.wait_for(lambda stats: stats["replica2"]["status"].startswith("DOWN"),
                             "replica 2 taken out")
        wait_requests(200)
        self.assertEqual(self.served()[2], int(down["replica2"]["stot"]),
                         "a replica that is down was sent requests")

        self.cluster.start_replica(2)
        self.wait_for(lambda stats: stats["replica2"]["status"] == "UP", "replica 2 back in")
        back_from = self.served()[2]
        deadline = time.monotonic() + STATE_DEADLINE
        while self.served()[2] == back_from:
            self.assertLess(time.monotonic(), deadline, "replica 2 is up but gets no request")
            wait_requests(10)

        stop.set()
        thread.join(MAX_SECONDS)
        self.assertFalse(thread.is_alive())
        self.assertEqual(outcome["failures"], [], f"after {outcome['ok']} answers")


if __name__ == "__main__":
    unittest.main()
