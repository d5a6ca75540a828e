"""Many connections at once, on the real binary: ten thousand keep-alive
connections all served and all kept, and slow clients that trickle their
requests a byte at a time without holding up anyone else.

These are the tests that run many connections across the server's event
loops at the same time, kept in a module of their own so that they can also
be run against a ThreadSanitizer build.
"""

import resource
import socket
import struct
import threading
import time
import unittest

from harness import UNDER_WINE, ServerTestCase, raise_descriptor_limit
from wire import GET, GREETING, IO_TIMEOUT

CONNECTIONS = 10_000
# Descriptors for the connections plus what either process needs besides.
DESCRIPTORS_NEEDED = CONNECTIONS + 256


@unittest.skipIf(UNDER_WINE, "the test passes, but Wine 8's wineserver then aborts (an assertion "
                             "in its descriptor polling) while it closes the ended server's ten "
                             "thousand sockets, and takes the next test's server with it")
class TenThousandConnectionsTest(ServerTestCase):
    server_options = {"preexec_fn": raise_descriptor_limit}
    # Connects in progress at once: the listen queue never overflows, so no
    # client waits out a SYN retransmission.
    CONNECTING_AT_ONCE = 500
    DEADLINE = 90

    @classmethod
    def setUpClass(cls):
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if hard != resource.RLIM_INFINITY and hard < DESCRIPTORS_NEEDED:
            raise unittest.SkipTest(f"the descriptor limit's hard cap is {hard}, "
                                    f"below the {DESCRIPTORS_NEEDED} this test needs")
        raise_descriptor_limit()
        super().setUpClass()

    def test_ten_thousand_keep_alive_connections_are_served_and_kept(self):
        mark = self.console_mark()
        socks = []
        for _ in range(CONNECTIONS):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.addCleanup(sock.close)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.setblocking(False)
            socks.append(sock)

        # Every connection at once: each served, and all still open together.
        for rounds, connect in enumerate((True, False), start=1):
            responses = self.serve_all(socks, connect, self.CONNECTING_AT_ONCE, self.DEADLINE)
            wrong = [r for r in responses.values() if self.mask_date(r) != GREETING]
            self.assertEqual(wrong[:1], [], f"{len(wrong)} wrong responses")
            self.assertEqual(self.console_lines_since(mark), rounds * CONNECTIONS)
        for sock in socks:
            with self.assertRaises(BlockingIOError, msg="a kept connection was closed or sent more"):
                sock.recv(1)
        self.assertIsNone(self.server.proc.poll())


class SlowClientsTest(ServerTestCase):
    # Under Wine every socket event of the program passes through the one
    # wineserver process, which 300 clients trickling every 50 ms keep too
    # busy for the normal requests to finish within the trickle: fewer and
    # slower ones still trickle all through them.
    SLOW_CLIENTS = 60 if UNDER_WINE else 300
    NORMAL_REQUESTS = 50
    TRICKLE_INTERVAL = 0.1 if UNDER_WINE else 0.05
    # A liveness bound, not a performance gate: a normal request takes a
    # millisecond or so; one stuck behind the trickling clients would wait
    # for the whole trickle (about 1.4 s) or forever.
    NORMAL_BOUND = 2.0

    def test_clients_trickling_their_requests_do_not_hold_up_others(self):
        slow = []
        for _ in range(self.SLOW_CLIENTS):
            sock = self.connect()
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            slow.append(sock)
        trickle_error = []

        def trickle():
            try:
                for i in range(len(GET)):
                    for sock in slow:
                        sock.send(GET[i:i + 1])
                    time.sleep(self.TRICKLE_INTERVAL)
            except OSError as e:
                trickle_error.append(e)

        trickler = threading.Thread(target=trickle)
        trickler.start()
        try:
            latencies = []
            for _ in range(self.NORMAL_REQUESTS):
                started = time.monotonic()
                self.assertEqual(self.mask_date(self.request(GET)), GREETING)
                latencies.append(time.monotonic() - started)
                time.sleep(0.01)
            # The normal requests ran while the slow ones were still coming.
            self.assertTrue(trickler.is_alive(), "the trickle ended before the normal requests")
        finally:
            trickler.join(len(GET) * self.TRICKLE_INTERVAL + IO_TIMEOUT)
        self.assertEqual(trickle_error, [])
        self.assertLess(max(latencies), self.NORMAL_BOUND,
                        f"slowest normal request {max(latencies):.3f} s, "
                        f"median {sorted(latencies)[len(latencies) // 2]:.4f} s")
        for sock in slow:
            self.assertEqual(self.mask_date(self.read_response(sock)), GREETING)
            self.assertEqual(sock.pending, b"", "bytes after the response")


if __name__ == "__main__":
    unittest.main()
