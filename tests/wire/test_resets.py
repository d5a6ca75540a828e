"""Pipelined requests and the fate of their connection, on the real binary:
requests that arrive together on a live connection are answered together,
and once a connection has failed (its peer reset it, or a send on it
failed) no further request of it is read or handled, so no handler runs and
no console line is written for an answer that can no longer be sent.

The reset must reach the server together with the requests. The server is
stopped (SIGSTOP) while the client sends and resets, so that when it runs
again the requests and the reset are both there, whatever the timing. The
server's descriptors and its listener's queue in /proc tell when it has
dealt with the connection, so this needs a Linux process.
"""

import os
import signal
import socket
import struct
import time
import unittest

from harness import TCP_LISTEN, UNDER_WINE, ServerTestCase, tcp_queues_on_port
from wire import GET, GREETING, IO_TIMEOUT

LINUX_PROCESS = os.path.isdir("/proc/self") and not UNDER_WINE
NEEDS_LINUX_PROCESS = ("stops the server's process and reads its descriptors, "
                       "which under Wine belong to the wineserver")
# struct tcp_info: the count of segments with data that the socket received.
TCPI_DATA_SEGS_IN = 152


def _wait_until_stopped(pid):
    """Waits (boundedly) until every thread of `pid` has stopped. A stop is
    delivered to each thread on its own; one that wakes for it may still take
    news that came meanwhile on its way, so nothing is sent before all of
    them have stopped."""
    deadline = time.monotonic() + 5
    while True:
        states = []
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/stat") as f:
                    states.append(f.read().rsplit(")", 1)[1].split()[0])
            except FileNotFoundError:
                continue
        if all(state in ("T", "t") for state in states):
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"the server's threads did not stop: {states}")
        time.sleep(0.001)


def _listen_queue():
    """Connections waiting in the queue of every listener on the port."""
    return sum(read for _, read in tcp_queues_on_port(TCP_LISTEN))


@unittest.skipUnless(LINUX_PROCESS, NEEDS_LINUX_PROCESS)
class ResetBehindRequestsTest(ServerTestCase):

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.server.proc.pid}/fd"))

    def wait_descriptors(self, count, what):
        """Waits until the server holds `count` descriptors and no connection
        waits to be accepted."""
        deadline = time.monotonic() + IO_TIMEOUT
        while _listen_queue() or self.descriptors() != count:
            if time.monotonic() > deadline:
                self.fail(f"{what}: {self.descriptors()} descriptors, wanted {count}; "
                          f"{_listen_queue()} connections not accepted")
            time.sleep(0.01)

    def test_requests_that_come_with_a_reset_are_not_handled(self):
        # (case, whether the server has accepted the connection before the
        # requests and the reset come)
        cases = [("reset before it is accepted", False), ("reset while it waits for a request", True)]
        pid = self.server.proc.pid
        # The console opens what it writes with at its first line, and the
        # server closes this connection before the client sees its end: the
        # descriptors counted next are those the server keeps.
        sock = self.connect()
        sock.sendall(b"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
        self.read_response(sock)
        self.assert_closed(sock)
        resting = self.descriptors()
        for name, accepted in cases:
            with self.subTest(name):
                mark = self.console_mark()
                if accepted:
                    sock = self.connect()
                    self.wait_descriptors(resting + 1, "the connection was not accepted")
                os.kill(pid, signal.SIGSTOP)
                _wait_until_stopped(pid)
                try:
                    if not accepted:
                        sock = self.connect()
                    sock.sendall(GET * 3)
                    sock.close()  # a reset: the harness's sockets linger 0
                finally:
                    os.kill(pid, signal.SIGCONT)
                self.wait_descriptors(resting, "the reset connection was not closed")
                # The first request may have been handled before the reset
                # was seen; none behind it may be.
                self.assertLessEqual(self.console_lines_since(mark), 1,
                                     "console lines for three requests that came with a reset")
        self.assertEqual(self.mask_date(self.request(GET)), GREETING)
        self.assertEqual(self.server.stderr(), b"")


@unittest.skipIf(UNDER_WINE, "counts the segments that the Linux build's writes make; "
                             "under Wine its socket layer makes the writes")
@unittest.skipUnless(hasattr(socket, "TCP_INFO"), "reads TCP_INFO (Linux)")
class LivePipelineTest(ServerTestCase):

    def test_pipelined_requests_of_a_live_connection_are_answered_in_one_segment(self):
        sock = self.connect()
        sock.sendall(GET)
        self.assertEqual(self.mask_date(self.read_response(sock)), GREETING)

        def segments():
            info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 256)
            return struct.unpack_from("I", info, TCPI_DATA_SEGS_IN)[0]

        before = segments()
        mark = self.console_mark()
        sock.sendall(GET * 3)
        for _ in range(3):
            self.assertEqual(self.mask_date(self.read_response(sock)), GREETING)
        self.assertEqual(segments() - before, 1, "the three answers came in more than one segment")
        self.assertEqual(self.console_lines_since(mark), 3)
        self.assert_open(sock)


if __name__ == "__main__":
    unittest.main()
