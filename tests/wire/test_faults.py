"""Faults around the running service, on the real binary: descriptors that
run out, a standard output that is closed or that nobody reads, clients that
reset their connections at awkward moments, and the keep-alive settings that
let the service notice a peer that vanished.

None of these may end the process, corrupt a response or leave the service
unable to serve once the trouble has passed. They need the process control of
a POSIX host (descriptor limits, closed descriptors, pipes, `ss`, pidfds).
Under Wine all but the descriptor test run too, on the Windows build.
"""

import os
import re
import resource
import select
import shutil
import socket
import subprocess
import time
import unittest

from harness import PORT, UNDER_WINE, ServerTestCase, borrow_server_socket
from hostile_host import OwnServerTestCase, SmallPipe
from wire import CONSOLE_LINE, GET, GREETING, HEAD_LIMIT, IO_TIMEOUT, TOO_LARGE, redirect

POSIX_HOST = os.name == "posix" and not UNDER_WINE
NEEDS_POSIX = "needs a Linux process (descriptor limits, pipes, ss) and the binary runs under Wine"
# Wine's sockets belong to its wineserver, beyond a descriptor limit set on
# the program (and the Windows build retries no accept failure anyway).
NEEDS_POSIX_LIMITS = ("a descriptor limit on the program does not reach Wine's sockets, "
                      "which its wineserver holds")

# The server's descriptor limit while descriptors run out: room for its own
# few descriptors and a few dozen connections, far below what a test opens.
DESCRIPTOR_LIMIT = 64
CONNECTIONS_PAST_LIMIT = DESCRIPTOR_LIMIT + 16
DOUBLING_DELAYS = [b"5ms", b"10ms", b"20ms", b"40ms", b"80ms", b"160ms", b"320ms", b"640ms"]


def _dual_stack():
    """Whether the server's listener is the IPv6 wildcard (it falls back to
    IPv4 only where the host has no IPv6 sockets)."""
    try:
        socket.socket(socket.AF_INET6, socket.SOCK_STREAM).close()
        return True
    except OSError:
        return False


ACCEPT_NOTICE = re.compile(
    rb"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: Accept error: accept tcp "
    + (rb"\[::\]" if _dual_stack() else rb"0\.0\.0\.0")
    + rb":10000: accept: Too many open files; retrying in (\d+ms|1s)")


def _limit_descriptors():
    resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT))


def _close_stdout():
    os.close(1)


def _reset(sock):
    """Ends the connection with a reset (the harness's sockets linger 0)."""
    sock.close()


@unittest.skipIf(UNDER_WINE, NEEDS_POSIX_LIMITS)
@unittest.skipUnless(hasattr(resource, "prlimit") and os.path.isdir("/proc/self/fd"),
                     "needs prlimit and /proc (Linux)")
class LastDescriptorTest(ServerTestCase):
    """The server running with exactly one descriptor to spare: every event
    loop must still serve the first connection it is given."""

    def test_each_loop_serves_its_first_connection_on_the_last_descriptor(self):
        pid = self.server.proc.pid
        limit = len(os.listdir(f"/proc/{pid}/fd")) + 1
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, limit))
        # One connection at a time, each reset before the next, so the
        # connections go round every loop, each taking the spare descriptor.
        for i in range(2 * (os.cpu_count() or 1)):
            with self.subTest(connection=i):
                sock = self.connect()
                sock.sendall(GET)
                self.assertEqual(self.mask_date(self.read_response(sock)), GREETING)
                _reset(sock)
        self.assertIsNone(self.server.proc.poll(), f"stderr={self.server.stderr()!r}")


@unittest.skipIf(UNDER_WINE, NEEDS_POSIX_LIMITS)
@unittest.skipUnless(POSIX_HOST, NEEDS_POSIX)
class DescriptorExhaustionTest(ServerTestCase):
    server_options = {"preexec_fn": _limit_descriptors}

    def notices(self):
        """The accept-retry delays logged so far; fails on any other line."""
        lines = self.server.stderr().splitlines()
        delays = []
        for line in lines:
            match = ACCEPT_NOTICE.fullmatch(line)
            self.assertIsNotNone(match, f"unexpected line on standard error: {line!r}")
            delays.append(match.group(1))
        return delays

    def wait_notices(self, n, timeout=10):
        """The delays once at least `n` notices are logged, and when the
        test first saw the first and the n-th of them."""
        deadline = time.monotonic() + timeout
        first_seen = None
        while True:
            delays = self.notices()
            now = time.monotonic()
            if delays and first_seen is None:
                first_seen = now
            if len(delays) >= n:
                return delays, first_seen, now
            if now > deadline:
                self.fail(f"{len(delays)} accept notices after {timeout} s, wanted {n}: {delays}")
            time.sleep(0.005)

    def open_past_limit(self):
        """Connections, each carrying a request, more than the server can
        hold; the later ones wait in the listen queue, unaccepted."""
        socks = []
        for _ in range(CONNECTIONS_PAST_LIMIT):
            try:
                sock = self.connect()
            except ConnectionRefusedError:
                self.fail(f"the server stopped listening (status {self.server.proc.poll()}); "
                          f"stderr={self.server.stderr()!r}")
            sock.sendall(GET)
            socks.append(sock)
        return socks

    def test_running_out_of_descriptors_retries_with_doubling_delays_and_recovers(self):
        socks = self.open_past_limit()
        self.assertEqual(self.mask_date(self.read_response(socks[0])), GREETING)

        delays, first_seen, eighth_seen = self.wait_notices(len(DOUBLING_DELAYS))
        # While accepting keeps failing the delays double from 5 ms and stop
        # at the 1 s cap.
        self.assertEqual(delays[:len(DOUBLING_DELAYS)], DOUBLING_DELAYS)
        self.assertEqual(delays[len(DOUBLING_DELAYS):], [b"1s"] * (len(delays) - len(DOUBLING_DELAYS)))
        # A lower bound only: the sleeps between the first and the eighth
        # notice add up to 635 ms, while a loop that logged without sleeping
        # would get there in a few.
        self.assertGreater(eighth_seen - first_seen, 0.3)
        self.assertIsNone(self.server.proc.poll(), "the server ended while out of descriptors")

        # Freeing descriptors lets the queued connection in; its request is
        # answered like any other.
        waiting = socks.pop()
        for sock in socks:
            _reset(sock)
        self.assertEqual(self.mask_date(self.read_response(waiting)), GREETING)
        self.assertEqual(self.mask_date(self.request(GET)), GREETING)

        # The delay starts again from 5 ms after an accept has succeeded.
        _reset(waiting)
        before = len(self.notices())
        socks = self.open_past_limit()
        delays, _, _ = self.wait_notices(before + 1)
        self.assertEqual(delays[before], DOUBLING_DELAYS[0])
        for sock in socks:
            _reset(sock)
        self.assertEqual(self.mask_date(self.request(GET)), GREETING)
        self.assertIsNone(self.server.proc.poll())


class StdoutClosedTest(ServerTestCase):
    # Descriptor 1 really closed, not redirected: the console writes fail.
    server_options = {"stdout": subprocess.DEVNULL, "preexec_fn": _close_stdout}

    def test_requests_are_answered_exactly_when_the_console_cannot_be_written(self):
        kept = self.connect()
        for _ in range(3):
            kept.sendall(GET)
            self.assertEqual(self.mask_date(self.read_response(kept)), GREETING)
        for _ in range(20):
            self.assertEqual(self.mask_date(self.request(GET)), GREETING)
        # No console line went astray onto a connection.
        self.assert_open(kept)
        self.assertIsNone(self.server.proc.poll())
        self.assertEqual(self.server.stderr(), b"")


class StdoutReaderGoneTest(StdoutClosedTest):
    # Standard output a pipe whose read end is closed: each console write
    # fails, and raises SIGPIPE, whose default action would end the process.

    @classmethod
    def setUpClass(cls):
        read_end, write_end = os.pipe()
        os.close(read_end)
        cls.server_options = {"stdout": write_end}
        try:
            super().setUpClass()
        finally:
            os.close(write_end)


class StdoutNobodyReadsTest(OwnServerTestCase):

    def setUp(self):
        self.pipe = SmallPipe(self)
        self.run_server(stdout=self.pipe.write_end)
        self.pipe.close_write_end()

    def assert_lines_drained(self, lines, count):
        """Drains the pipe until `count` console lines in all have come, on
        top of `lines` already drained, and checks that each came whole."""
        deadline = time.monotonic() + IO_TIMEOUT
        while len(lines) < count * len(CONSOLE_LINE) and time.monotonic() < deadline:
            select.select([self.pipe.read_end], [], [], 0.1)
            lines += self.pipe.drain()
        self.assertEqual(lines, CONSOLE_LINE * count)

    def test_a_full_pipe_holds_responses_back_until_it_is_drained(self):
        sock = self.connect()
        answered = self.fill_console_pipe(sock, self.pipe)

        # Another connection's response waits behind the same console.
        other = self.held_get()
        # A request that comes while its connection's answer is held is read
        # once that answer is out, though it came after the connection had
        # read all there was.
        sock.sendall(GET)
        self.assertEqual(select.select([sock], [], [], 0.3)[0], [])

        lines = self.pipe.drain()
        self.assertEqual(self.mask_date(self.read_response(sock)), GREETING)
        self.assertEqual(self.mask_date(self.read_response(other)), GREETING)
        self.assertEqual(self.mask_date(self.read_response(sock)), GREETING)
        sock.sendall(GET)
        self.assertEqual(self.mask_date(self.read_response(sock)), GREETING)
        self.assert_lines_drained(lines, answered + 4)
        self.assertIsNone(self.server.proc.poll())
        self.assertEqual(self.server.stderr(), b"")

    def test_pipelined_answers_wait_only_from_the_one_whose_line_is_held(self):
        held = self.connect()
        answered = self.fill_console_pipe(held, self.pipe)
        sock = self.connect()
        sock.sendall(b"GET //a HTTP/1.1\r\nHost: h\r\n\r\n" + GET + b"GET //b HTTP/1.1\r\nHost: h\r\n\r\n")
        # The redirect before the greeting needs no console line and goes
        # out; the greeting waits for its line, and the redirect behind it
        # waits for the greeting.
        self.assertEqual(self.mask_date(self.read_response(sock)), redirect(b"/a"))
        self.assertEqual(select.select([sock], [], [], 0.3)[0], [])

        lines = self.pipe.drain()
        self.assertEqual(self.mask_date(self.read_response(held)), GREETING)
        self.assertEqual(self.mask_date(self.read_response(sock)), GREETING)
        self.assertEqual(self.mask_date(self.read_response(sock)), redirect(b"/b"))
        self.assert_lines_drained(lines, answered + 2)

    def test_a_full_pipe_holds_back_only_the_answers_that_write_to_it(self):
        held = [self.connect()]
        answered = self.fill_console_pipe(held[0], self.pipe)
        # A second held answer, very likely on the other event loop: then
        # both loops have a console line waiting for the pipe.
        held.append(self.held_get())

        # New connections, spread over every loop, are read and served at
        # once as long as their answer needs no console line.
        self.check_answers_without_console_line(rounds=2)
        held.append(self.held_get())
        self.assertEqual(self.pipe.buffered(), answered * len(CONSOLE_LINE))

        # Drained, the pipe takes the waiting lines, whole and one each, and
        # every held answer follows its line.
        lines = self.pipe.drain()
        for sock in held:
            self.assertEqual(self.mask_date(self.read_response(sock)), GREETING)
        self.assert_lines_drained(lines, answered + 3)
        self.assertEqual(self.server.stderr(), b"")


def _push(sock, data, seconds):
    """Sends what the peer takes within `seconds`; a peer that stops
    reading, or closes, is what some cases want."""
    sock.settimeout(seconds)
    try:
        sock.sendall(data)
    except OSError:
        pass
    finally:
        sock.settimeout(IO_TIMEOUT)


def _read_past(sock, marker):
    """Reads until `marker` has arrived."""
    data = b""
    deadline = time.monotonic() + IO_TIMEOUT
    while marker not in data and time.monotonic() < deadline:
        sock.settimeout(max(deadline - time.monotonic(), 0.01))
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    sock.settimeout(IO_TIMEOUT)
    return data


class ClientResetTest(ServerTestCase):

    # (case, what the client does before it resets the connection)
    CASES = [
        ("mid-head", lambda t, s: s.sendall(b"GET / HTTP/1.1\r\nHo")),
        ("request sent, response not read", lambda t, s: s.sendall(GET)),
        ("mid-body", lambda t, s: s.sendall(
            b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" + b"x" * 1000)),
        ("mid-chunked-body", lambda t, s: s.sendall(
            b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab")),
        ("unread pipelined requests", lambda t, s: (
            s.sendall(GET * 200), t.read_response(s))),
        # Responses to 100,000 requests outgrow every socket buffer, so the
        # server is blocked in the middle of writing them.
        ("mid-response", lambda t, s: (
            _push(s, GET * 100_000, 1.0), s.recv(1000))),
        # The head just over the limit, so the server takes all of it and
        # the reset comes while it waits to close.
        ("during the pause after a 431", lambda t, s: (
            _push(s, b"GET / HTTP/1.1\r\nX: " + b"a" * (HEAD_LIMIT + 4096), 1.0),
            _read_past(s, TOO_LARGE))),
    ]

    def test_resets_end_only_their_own_connection(self):
        bystander = self.connect()
        for name, act in self.CASES:
            with self.subTest(name):
                sock = self.connect()
                act(self, sock)
                _reset(sock)
                self.assertEqual(self.mask_date(self.request(GET)), GREETING)
                bystander.sendall(GET)
                self.assertEqual(self.mask_date(self.read_response(bystander)), GREETING)
                self.assertIsNone(self.server.proc.poll())
        # A connection's trouble is never logged.
        self.assertEqual(self.server.stderr(), b"")


def _socket_holder(server):
    """The process whose descriptors hold the server's sockets: the server
    itself, or under Wine the wineserver that owns the listening socket."""
    if not UNDER_WINE:
        return server.proc.pid
    out = subprocess.run(["ss", "-tlnpH", f"sport = :{PORT}"], capture_output=True, text=True,
                         timeout=IO_TIMEOUT, check=True).stdout
    holder = re.search(r"pid=(\d+)", out)
    return int(holder.group(1)) if holder else server.proc.pid


def _server_side_socket(pid, client):
    """A duplicate of the server's descriptor for `client`'s connection;
    None where that cannot be had."""
    port = client.getsockname()[1]
    return borrow_server_socket(pid, lambda sock: sock.family != socket.AF_UNIX and sock.getpeername()[1] == port)


class KeepAliveOptionsTest(ServerTestCase):
    """A peer that vanishes without a word is found by TCP keep-alive probes:
    15 s idle, then one every 15 s, dropped after 9 unanswered. Waiting that
    out would take minutes, so the settings are read off the accepted socket
    instead."""

    FAMILIES = [("IPv4", socket.AF_INET), ("IPv6", socket.AF_INET6)]

    def served_connection(self, family):
        try:
            sock = self.connect(family)
        except OSError as e:
            self.skipTest(f"no connection over this family here: {e}")
        sock.sendall(GET)
        self.read_response(sock)
        return sock

    def test_ss_shows_the_keepalive_timer_armed_at_most_15_s_ahead(self):
        if shutil.which("ss") is None:
            self.skipTest("ss is not installed (Debian package iproute2)")
        # `ss -o` shows the timer of an idle connection with keep-alive on,
        # and how far ahead it fires: within 15 s here, where the system's
        # default idle time would put it two hours ahead. ss does not show
        # the interval or the probe count; the next test reads those.
        for name, family in self.FAMILIES:
            with self.subTest(name):
                sock = self.served_connection(family)
                port = sock.getsockname()[1]
                out = subprocess.run(
                    ["ss", "-tnoH", "state", "established", f"( sport = :{PORT} and dport = :{port} )"],
                    capture_output=True, text=True, timeout=IO_TIMEOUT, check=True).stdout
                timer = re.search(r"timer:\(keepalive,(?:(\d+)min)?(?:(\d+)(?:\.\d+)?sec)?(?:(\d+)ms)?,\d+\)", out)
                self.assertIsNotNone(timer, f"no keep-alive timer in {out!r}")
                minutes, seconds, millis = (int(g or 0) for g in timer.groups())
                ahead = minutes * 60 + seconds + millis / 1000
                self.assertLessEqual(ahead, 15, out)

    def test_accepted_socket_has_keepalive_15_15_9_and_no_delay(self):
        for name, family in self.FAMILIES:
            with self.subTest(name):
                sock = self.served_connection(family)
                theirs = _server_side_socket(_socket_holder(self.server), sock)
                if theirs is None:
                    self.skipTest("cannot borrow the server's socket (pidfd_getfd not allowed)")
                with theirs:
                    self.assertEqual(
                        (theirs.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE),
                         theirs.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE),
                         theirs.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL),
                         theirs.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPCNT),
                         theirs.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY)),
                        (1, 15, 15, 9, 1))


class BorrowedSocketTest(ServerTestCase):
    def test_a_connection_ended_while_another_process_holds_its_socket_is_forgotten(self):
        # Served once, the connection waits idle for its next request. Then
        # another process borrows its socket, as a debugger might, so that
        # the server's close leaves the socket open.
        sock = self.connect()
        sock.sendall(GET)
        self.read_response(sock)
        theirs = _server_side_socket(_socket_holder(self.server), sock)
        if theirs is None:
            self.skipTest("cannot borrow the server's socket (pidfd_getfd not allowed)")
        with theirs:
            sock.sendall(b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
            self.assertTrue(self.read_response(sock).startswith(b"HTTP/1.1 200 "))
            # Bytes that come on it now reach no one in the server.
            sock.sendall(GET)
            self.assertEqual(select.select([sock], [], [], 0.3)[0], [])
            self.assertEqual(self.mask_date(self.request(GET)), GREETING)
        self.assertIsNone(self.server.proc.poll())
        self.assertEqual(self.server.stderr(), b"")


if __name__ == "__main__":
    unittest.main()
