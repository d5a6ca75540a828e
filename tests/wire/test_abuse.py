"""Clients that push more than a request's worth, on the real binary: a head
of several MiB, a flood of pipelined requests from a client that does not
read its answers, and crowds of slow, partial, huge or non-reading clients.
Each is answered as it should be, and none leaves the service holding memory
in proportion to what was pushed: the oversized head is cut off at the
limit, a connection whose answers cannot be written is not read any further
(back-pressure), a partial head costs about what it holds, and once such
clients are gone the process is back near its resting size.

Memory is the resident set from /proc/PID/status, so these tests need Linux;
under a sanitizer, whose allocator keeps freed memory on purpose, and under
Wine, whose heap and socket layer run in the program's process, the memory
bounds are not checked.
"""

import os
import re
import resource
import select
import socket
import struct
import time
import unittest

from harness import (BIN, HOST4, PORT, TCP_ESTABLISHED, UNDER_EMULATOR, UNDER_WINE, Server, ServerTestCase,
                     tcp_queues_on_port)
from wire import BODY, GET, GREETING, HEAD_LIMIT, IMF_FIXDATE, IO_TIMEOUT, TOO_LARGE, Conn, redirect, wire_length

# A flood has hundreds of thousands of answers: their Date lines are masked
# with one pattern, not checked one by one.
IMF_DATE_LINE = re.compile(rb"\r\nDate: " + IMF_FIXDATE.pattern + rb"\r\n")
GREETING_AFTER_VERSION = GREETING[len(b"HTTP/1.1 "):]
MiB = 1 << 20
DATE_MARK = b"\r\nDate: "

LINUX_HOST = os.path.isdir("/proc/self")
NEEDS_LINUX = "reads the server's memory from /proc"


def resident_bytes(pid):
    with open(f"/proc/{pid}/status", "rb") as status:
        for line in status:
            if line.startswith(b"VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS in /proc/PID/status")


def sanitized(pid):
    """Whether the server runs under a sanitizer's allocator."""
    try:
        with open(f"/proc/{pid}/maps", "rb") as maps:
            if re.search(rb"lib[at]san", maps.read()):
                return True
        with open(BIN, "rb") as binary:
            return re.search(rb"__[at]san_init", binary.read()) is not None
    except OSError:
        return False


def memory_bounds_apply(pid):
    """Whether the resident set measures the program's own use of memory."""
    return not UNDER_WINE and not sanitized(pid)


class MemoryTestCase(ServerTestCase):

    def rss(self):
        return resident_bytes(self.server.proc.pid)

    def assert_memory_near(self, baseline, margin, what):
        """Waits (boundedly) for the resident set to come back within
        `margin` of `baseline`: memory goes back once the server has closed
        the connections that used it, which can be a moment after the client
        has seen the end of them."""
        if not memory_bounds_apply(self.server.proc.pid):
            return
        deadline = time.monotonic() + IO_TIMEOUT
        while True:
            now = self.rss()
            if now <= baseline + margin:
                return
            if time.monotonic() > deadline:
                self.fail(f"{what}: resident set {now / MiB:.1f} MiB, "
                          f"{(now - baseline) / MiB:.1f} MiB over {baseline / MiB:.1f} MiB")
            time.sleep(0.05)

    def warm_up(self):
        for _ in range(20):
            self.request(GET)


@unittest.skipUnless(LINUX_HOST, NEEDS_LINUX)
class OversizedHeadTest(MemoryTestCase):
    HEAD = b"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + b"a" * (4 * MiB) + b"\r\n\r\n"

    def push_oversized_head(self):
        """Sends the head while reading whatever comes back, until the server
        ends the connection; returns what came back. The server stops
        reading at its limit, so most of the head is never taken."""
        sock = self.connect()
        sock.setblocking(False)
        sent, received = 0, b""
        deadline = time.monotonic() + IO_TIMEOUT
        while time.monotonic() < deadline:
            writers = [sock] if sent < len(self.HEAD) else []
            readable, writable, _ = select.select([sock], writers, [], 0.1)
            if readable:
                try:
                    chunk = sock.recv(65536)
                except ConnectionResetError:
                    return received
                if not chunk:
                    return received
                received += chunk
            if writable:
                try:
                    sent += sock.send(self.HEAD[sent:sent + 256 * 1024])
                except BlockingIOError:
                    pass
                except (BrokenPipeError, ConnectionResetError):
                    sent = len(self.HEAD)
        self.fail(f"the connection did not end; received {received!r}")

    def test_a_4_mib_head_gets_431_and_its_memory_goes_back(self):
        self.warm_up()
        baseline = self.rss()
        for _ in range(4):
            self.assertEqual(self.push_oversized_head(), TOO_LARGE)
        self.assertEqual(self.mask_date(self.request(GET)).split(b"\r\n")[0], b"HTTP/1.1 200 OK")
        self.assert_memory_near(baseline, 2 * MiB, "after four 4 MiB heads")
        self.assertEqual(self.server.stderr(), b"")


@unittest.skipUnless(LINUX_HOST, NEEDS_LINUX)
class PipelinedFloodTest(MemoryTestCase):
    # Several times what the socket buffers of both ends hold between them
    # (about 5 MB on loopback), so most of it can only go out as answers
    # are read.
    FLOOD_BYTES = 20 * 10**6
    # Every thousandth request is numbered: "//<n>" is answered with a
    # redirect to "/<n>", which shows where in the stream each answer stands.
    MARK_EVERY = 1000
    # How long the client pushes without reading after its sends stop
    # making progress.
    STALL = 0.5
    MEMORY_BOUND = 16 * MiB

    @classmethod
    def flood(cls, total):
        numbered = b"GET //%d HTTP/1.1\r\nHost: h\r\n\r\n"
        parts, size, i = [], 0, 0
        while size < total:
            part = numbered % i if i % cls.MARK_EVERY == 0 else GET
            parts.append(part)
            size += len(part)
            i += 1
        return b"".join(parts), i

    def test_a_pipelined_flood_is_answered_in_order_within_bounded_memory(self):
        # A sanitizer's server is several times slower and its memory is not
        # measured, so it gets half the flood and more time.
        checked = memory_bounds_apply(self.server.proc.pid)
        data, count = self.flood(self.FLOOD_BYTES if checked else self.FLOOD_BYTES // 2)
        self.warm_up()
        baseline = self.rss()
        mark = self.console_mark()
        sock = self.connect()
        sock.setblocking(False)
        view = memoryview(data)

        # The client writes and never reads until its writes stop going out.
        sent = 0
        last_progress = time.monotonic()
        while sent < len(data) and time.monotonic() - last_progress < self.STALL:
            select.select([], [sock], [], 0.05)
            try:
                n = sock.send(view[sent:sent + MiB])
            except BlockingIOError:
                continue
            sent += n
            last_progress = time.monotonic()
        self.assertLess(sent, len(data), "the server took the whole flood without its answers being read")
        peak = self.rss()

        # Then it reads everything, sending the rest as room opens up. Each
        # answer has one Date line; counting them chunk by chunk (with the
        # marker's length less one byte of overlap) counts each once.
        received = bytearray()
        answers = 0
        deadline = time.monotonic() + (60 if checked else 180)
        next_sample = 0.0
        while sent < len(data) or answers < count:
            self.assertLess(time.monotonic(), deadline,
                            f"flood not answered: {sent} of {len(data)} bytes sent, {answers} of {count} answers")
            readable, writable, _ = select.select([sock], [sock] if sent < len(data) else [], [], 1.0)
            if readable:
                chunk = sock.recv(4 * MiB)
                self.assertTrue(chunk, "the server closed the connection during the flood")
                overlap = max(0, len(received) - len(DATE_MARK) + 1)
                received += chunk
                answers += received.count(DATE_MARK, overlap)
            if writable:
                try:
                    sent += sock.send(view[sent:sent + MiB])
                except BlockingIOError:
                    pass
            if checked and time.monotonic() >= next_sample:
                peak = max(peak, self.rss())
                next_sample = time.monotonic() + 0.05

        # Every answer, Date aside, is the exact greeting, but for the
        # numbered ones: redirects, each at the place of its request.
        answers = IMF_DATE_LINE.sub(b"\r\nDate: <DATE>\r\n", received).split(b"HTTP/1.1 ")
        self.assertEqual(answers[0], b"", "bytes before the first answer")
        answers = answers[1:]
        self.assertEqual(len(answers), count)
        numbered = list(range(0, count, self.MARK_EVERY))
        others = [i for i, answer in enumerate(answers) if answer != GREETING_AFTER_VERSION]
        misplaced = sorted(set(others) ^ set(numbered))
        if misplaced:
            self.fail(f"answer {misplaced[0]} is {answers[misplaced[0]][:200]!r}")
        for n in numbered:
            self.assertTrue(answers[n].startswith(b"301 Moved Permanently\r\n")
                            and b"\r\nLocation: /%d\r\n" % n in answers[n], f"answer {n} is {answers[n]!r}")
        self.assertEqual(self.console_lines_since(mark), count - len(numbered))
        self.assert_open(sock)
        if checked:
            self.assertLess(peak - baseline, self.MEMORY_BOUND,
                            f"resident set grew by {(peak - baseline) / MiB:.1f} MiB during the flood")
        self.assertEqual(self.server.stderr(), b"")



def _established_on_port():
    """(how many, bytes not yet read) of the server's connections on the
    port, from the kernel's tables."""
    queues = tcp_queues_on_port(TCP_ESTABLISHED)
    return len(queues), sum(read for _, read in queues)


@unittest.skipIf(UNDER_WINE or UNDER_EMULATOR, "the resident set would be Wine's or qemu's")
@unittest.skipUnless(LINUX_HOST, NEEDS_LINUX)
class CrowdMemoryTest(MemoryTestCase):
    """Crowds of clients that hold memory in the server while they last, each
    test with a server of its own, measured against its resting size after a
    warm-up. Once the clients are gone the server must be back within
    REST_MARGIN of it, whatever the allocator does with what was freed."""

    start_server = False
    REST_MARGIN = 4 * MiB
    # What a partial head of PARTIAL_HEAD's 100 bytes may cost, all told.
    PARTIAL_HEAD_COST = 2048
    PARTIAL_HEAD = b"GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: ".ljust(100, b"a")
    PARTIAL_HEADS = 3000

    def setUp(self):
        super().setUp()
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        needed = self.PARTIAL_HEADS + 256
        if soft < needed:
            if hard < needed:
                self.skipTest(f"needs {needed} descriptors; the limit is {hard}")
            resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        self.server = Server()
        self.addCleanup(self.server.stop)
        self.server.start()
        if sanitized(self.server.proc.pid):
            self.skipTest("a sanitizer's allocator keeps freed memory on purpose")
        self.warm_up()
        self.resting = self.rss()
        self.descriptors = self.open_descriptors()
        self.established = _established_on_port()[0]

    def open_descriptors(self):
        return len(os.listdir(f"/proc/{self.server.proc.pid}/fd"))

    def connect_small(self, receive_buffer):
        """A connection whose receive buffer (and window) is small, so that
        answers it does not read stay with the server."""
        sock = Conn(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.addCleanup(sock.close)
        sock.settimeout(IO_TIMEOUT)
        sock.connect((HOST4, PORT))
        return sock

    def assert_gone_and_memory_back(self, socks, what):
        """Resets `socks`, waits (boundedly) until the server has closed them,
        then checks that its resident set comes back near its resting size."""
        for sock in socks:
            sock.close()
        deadline = time.monotonic() + 10
        while self.open_descriptors() > self.descriptors:
            self.assertLess(time.monotonic(), deadline, f"{what}: connections still open")
            time.sleep(0.05)
        self.assert_memory_near(self.resting, self.REST_MARGIN, f"{what}, once gone")

    def test_partial_heads_cost_about_what_they_hold_and_their_memory_goes_back(self):
        socks = []
        for _ in range(self.PARTIAL_HEADS):
            sock = self.connect()
            sock.sendall(self.PARTIAL_HEAD)
            socks.append(sock)
        # Held once the server has read every byte of every head.
        deadline = time.monotonic() + 10
        while (state := _established_on_port()) != (self.established + self.PARTIAL_HEADS, 0):
            self.assertLess(time.monotonic(), deadline, f"(connections, unread bytes) {state}")
            time.sleep(0.05)
        per_head = (self.rss() - self.resting) / self.PARTIAL_HEADS
        with self.subTest("while held"):
            self.assertLess(per_head, self.PARTIAL_HEAD_COST,
                            f"{per_head:.0f} bytes held per {len(self.PARTIAL_HEAD)}-byte partial head")
        self.assert_gone_and_memory_back(socks, f"{self.PARTIAL_HEADS} partial heads")

    def test_memory_of_parallel_1_mib_heads_goes_back(self):
        head = b"GET / HTTP/1.1\r\nHost: h\r\nX: " + b"a" * (MiB - 64) + b"\r\n\r\n"
        socks = [self.connect() for _ in range(200)]
        sent = {sock: 0 for sock in socks}
        for sock in socks:
            sock.setblocking(False)
        answers = {sock: b"" for sock in socks}
        deadline = time.monotonic() + 60
        while any(not answer.endswith(BODY) for answer in answers.values()):
            self.assertLess(time.monotonic(), deadline, "1 MiB heads not all answered")
            waiting = [sock for sock in socks if not answers[sock].endswith(BODY)]
            readable, writable, _ = select.select(waiting, [s for s in waiting if sent[s] < len(head)], [], 1)
            for sock in writable:
                sent[sock] += sock.send(head[sent[sock]:sent[sock] + 256 * 1024])
            for sock in readable:
                chunk = sock.recv(65536)
                self.assertTrue(chunk, "connection ended before its answer")
                answers[sock] += chunk
        for answer in answers.values():
            self.assertEqual(self.mask_date(answer), GREETING)
        self.assert_gone_and_memory_back(socks, "200 parallel 1 MiB heads")

    def test_clients_that_never_read_hold_back_only_their_own_answers(self):
        clients = 16
        path = b"/" + b"a" * 10**6
        requests = b"GET /" + path + b" HTTP/1.1\r\nHost: h\r\n\r\n"
        # Each client's answers wait for it: at most the one the socket did
        # not take, beside at most the head being read.
        bound = clients * (wire_length(redirect(path)) + HEAD_LIMIT)
        socks = [self.connect_small(4096) for _ in range(clients)]
        for sock in socks:
            sock.setblocking(False)
            data, stalled = requests * 3, time.monotonic() + 1
            while data and time.monotonic() < stalled:
                select.select([], [sock], [], 0.1)
                try:
                    data = data[sock.send(data):]
                except BlockingIOError:
                    pass
        # Held once the server has begun every answer: each client then has
        # bytes to read. A few looks after that for the peak.
        unanswered, deadline = set(socks), time.monotonic() + 30
        while unanswered:
            self.assertLess(time.monotonic(), deadline, f"{len(unanswered)} clients have no answer")
            unanswered -= set(select.select(list(unanswered), [], [], 1)[0])
        peak = 0
        for _ in range(10):
            peak = max(peak, self.rss())
            time.sleep(0.05)
        with self.subTest("while held"):
            self.assertLess(peak - self.resting, bound,
                            f"{(peak - self.resting) / MiB:.1f} MiB held for {clients} clients that do not read")
        self.assert_gone_and_memory_back(socks, f"{clients} clients that do not read")
