"""Clients that push more than a request's worth, on the real binary: a head
of several MiB, and a flood of pipelined requests from a client that does not
read its answers. Each is answered as it should be, and neither leaves the
service holding memory in proportion to what was pushed: the oversized head
is cut off at the limit, and a connection whose answers cannot be written is
not read any further (back-pressure).

Memory is the resident set from /proc/PID/status, so these tests need Linux;
under a sanitizer, whose allocator keeps freed memory on purpose, and under
Wine, whose heap and socket layer run in the program's process, the memory
bounds are not checked.
"""

import os
import re
import select
import time
import unittest

from harness import BIN, UNDER_WINE, ServerTestCase
from wire import GET, GREETING, IMF_FIXDATE, IO_TIMEOUT, TOO_LARGE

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
