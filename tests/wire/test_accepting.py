"""Accepting on the one listening socket, on the real binary, with a single
event loop and with one loop per CPU (where every loop may accept): a burst
of connections all served, a client that connects and says nothing taken at
once with keep-alive set, and a failure to accept for good that ends the
process with one line, however many loops saw it.
"""

import re
import resource
import socket
import time
import unittest

from harness import HOST4, PORT, UNDER_WINE, borrow_server_socket, raise_descriptor_limit
from hostile_host import OwnServerTestCase, on_one_cpu
from test_faults import _dual_stack, _server_side_socket, _socket_holder
from wire import CONSOLE_LINE, GET, GREETING, IO_TIMEOUT, Conn

BURST = 2000


# The server with one loop, and with one per CPU it may use.
LAYOUTS = [("one loop", on_one_cpu()), ("a loop per CPU", None)]


class AcceptingTestCase(OwnServerTestCase):
    def serve_with(self, preexec):
        """A server of the test's own in self.server, in place of the last."""
        if self.server is not None:
            self.server.stop()
        self.run_server(preexec_fn=preexec)


class BurstTest(AcceptingTestCase):
    def setUp(self):
        raise_descriptor_limit()
        if resource.getrlimit(resource.RLIMIT_NOFILE)[0] < BURST + 256:
            self.skipTest(f"this test needs {BURST + 256} descriptors")

    def test_a_burst_of_connections_is_served_whole(self):
        # Every connection is started before the first is served: the listen
        # queue holds them all, and each must be taken, answered and kept.
        for name, preexec in LAYOUTS:
            with self.subTest(name):
                self.serve_with(preexec)
                socks = []
                try:
                    for _ in range(BURST):
                        sock = Conn(socket.AF_INET, socket.SOCK_STREAM)
                        sock.setblocking(False)
                        socks.append(sock)
                    received = self.serve_all(socks, connect=True, at_once=BURST, within=60)
                    self.assertEqual({self.mask_date(got) for got in received.values()}, {GREETING})
                    # Kept open, each of them: one more request on the first.
                    first = socks[0]
                    first.setblocking(True)
                    first.settimeout(IO_TIMEOUT)
                    first.sendall(GET)
                    self.assertEqual(self.mask_date(self.read_response(first)), GREETING)
                finally:
                    for sock in socks:
                        sock.close()


class SilentClientTest(AcceptingTestCase):
    def test_a_client_that_sends_nothing_is_taken_with_keep_alive_set(self):
        # A listener that waits for a first byte before it hands out a
        # connection would leave this client unserved and unprobed.
        for name, preexec in LAYOUTS:
            with self.subTest(name):
                self.serve_with(preexec)
                sock = self.connect()
                holder = _socket_holder(self.server)
                theirs = None
                deadline = time.monotonic() + IO_TIMEOUT
                while theirs is None and time.monotonic() < deadline:
                    theirs = _server_side_socket(holder, sock)
                    if theirs is None:
                        time.sleep(0.02)
                if theirs is None:
                    # Told apart from a socket that cannot be borrowed at all.
                    served = self.connect()
                    served.sendall(GET)
                    self.read_response(served)
                    borrowed = _server_side_socket(holder, served)
                    if borrowed is None:
                        self.skipTest("cannot borrow the server's sockets (pidfd_getfd not allowed)")
                    borrowed.close()
                self.assertIsNotNone(theirs, "the connection that sent nothing was not accepted")
                with theirs:
                    self.assertEqual(
                        (theirs.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE),
                         theirs.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE)),
                        (1, 15))
                # Still served once it speaks.
                sock.sendall(GET)
                self.assertEqual(self.mask_date(self.read_response(sock)), GREETING)


def _borrow_listener(pid):
    """A duplicate of the server's listening socket, or None where another
    process's descriptors cannot be taken."""
    return borrow_server_socket(
        pid, lambda sock: sock.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN) and sock.getsockname()[1] == PORT)


ACCEPT_FAILURE = re.compile(
    rb"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} accept tcp "
    + (rb"\[::\]" if _dual_stack() else rb"0\.0\.0\.0")
    + rb":10000: accept: Invalid argument\n")


@unittest.skipIf(UNDER_WINE, "the listener belongs to Wine's wineserver, and Windows words the failure its own way")
class AcceptFailureTest(AcceptingTestCase):
    def test_a_listener_that_stops_listening_ends_serving_with_one_line_and_status_1(self):
        # Another process shuts the listener down: every loop that watches
        # it hears of that, and each accept fails for good.
        for name, preexec in LAYOUTS:
            with self.subTest(name):
                self.serve_with(preexec)
                kept = self.connect()
                kept.sendall(GET)
                self.assertEqual(self.mask_date(self.read_response(kept)), GREETING)
                listener = _borrow_listener(self.server.proc.pid)
                if listener is None:
                    self.skipTest("cannot borrow the server's listener (pidfd_getfd not allowed)")
                with listener:
                    listener.shutdown(socket.SHUT_RDWR)
                    status = self.server.wait_exit(timeout=IO_TIMEOUT)
                server = self.server
                self.server = None  # its end is the point here
                server.stop()
                self.assertEqual(status, 1, f"stderr={server.stderr()!r}")
                self.assertIsNotNone(ACCEPT_FAILURE.fullmatch(server.stderr()), f"stderr={server.stderr()!r}")
                self.assertEqual(server.stdout(), CONSOLE_LINE)
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection((HOST4, PORT), timeout=IO_TIMEOUT).close()


if __name__ == "__main__":
    unittest.main()
