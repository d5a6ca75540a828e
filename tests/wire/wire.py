"""What the service says on the wire, and how the tests read it.

The requests and answers that several test modules speak (GET, the greeting,
the raw answer to a head over the limit), with every Date written as <DATE>,
and `WireTestCase`: the helpers that read responses off a socket, compare
them byte for byte with the Date checked and masked, and tell whether the
server kept the connection, closed it, or half-closed and lingered. Every
socket call has a deadline. It knows nothing of the server process; that is
harness.py's `ServerTestCase`, built on this one.
"""

import datetime
import re
import socket
import time
import unittest

IO_TIMEOUT = 5.0        # seconds for any one socket exchange

BODY = b"Welcome homepage"
# The line written on the console for each request the handler answers.
CONSOLE_LINE = b"Endpoint Hit: homePage\n"
GET = b"GET / HTTP/1.1\r\nHost: h\r\n\r\n"


def greeting_head(version=b"1.1", connection=None):
    """The greeting's head, Date masked, with an optional Connection value."""
    lines = [b"HTTP/" + version + b" 200 OK", b"Date: <DATE>", b"Content-Length: 16",
             b"Content-Type: text/plain; charset=utf-8"]
    if connection is not None:
        lines.append(b"Connection: " + connection)
    return b"\r\n".join(lines) + b"\r\n\r\n"


def greeting(version=b"1.1", connection=None):
    """The whole greeting, Date masked, with an optional Connection value."""
    return greeting_head(version, connection) + BODY


GREETING = greeting()


def raw_answer(status, text):
    """An answer the server writes straight onto the connection before it
    closes: always "HTTP/1.1", no Date and no length, the body ending where
    the connection does."""
    return (b"HTTP/1.1 " + status + b"\r\nContent-Type: text/plain; charset=utf-8\r\n"
            b"Connection: close\r\n\r\n" + text)


def status_error(status, text):
    """A raw answer that gives its reason both in the status line and as
    its body."""
    line = status + b": " + text
    return raw_answer(line, line)


def redirect(location, method=b"GET", version=b"1.1", body=None):
    """The redirect to `location`, Date masked, as `method` gets it. `body`
    is the GET body's link text when it differs from `location`."""
    status = b"HTTP/" + version + b" 301 Moved Permanently\r\n"
    html_type = b"Content-Type: text/html; charset=utf-8\r\n"
    where = b"Location: " + location + b"\r\nDate: <DATE>\r\n"
    if method == b"GET":
        page = b'<a href="' + (location if body is None else body) + b'">Moved Permanently</a>.\n\n'
        return status + html_type + where + b"Content-Length: %d\r\n\r\n" % len(page) + page
    if method == b"HEAD":
        return status + html_type + where + b"\r\n"
    return status + where + b"Content-Length: 0\r\n\r\n"


# The request line and headers may take 1 MiB, with 4 KiB of slack; a longer
# head gets TOO_LARGE.
HEAD_LIMIT = (1 << 20) + 4096
TOO_LARGE = raw_answer(b"431 Request Header Fields Too Large", b"431 Request Header Fields Too Large")


# Answers that write no console line, each asked on a connection of its own:
# (name, request, expected bytes with Date masked). They must go out while
# the console cannot take a line.
NO_CONSOLE_LINE = [
    ("redirect", b"GET //a HTTP/1.1\r\nHost: h\r\n\r\n", redirect(b"/a")),
    ("CONNECT to an authority", b"CONNECT a:443 HTTP/1.1\r\nHost: h\r\n\r\n",
     redirect(b"/", method=b"CONNECT")),
    ("OPTIONS *", b"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
     b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <DATE>\r\n\r\n"),
    ("raw 400", b"GET / HTTP/1.1\r\nHost: h\r\nno colon\r\n\r\n",
     raw_answer(b"400 Bad Request", b"400 Bad Request")),
    ("no Host", b"GET / HTTP/1.1\r\n\r\n", status_error(b"400 Bad Request", b"missing required Host header")),
    ("failed expectation", b"GET / HTTP/1.1\r\nHost: h\r\nExpect: x\r\n\r\n",
     b"HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <DATE>\r\nContent-Length: 0\r\n\r\n"),
]


def greetings_in(expected):
    """How many greetings `expected` holds, each one a console line: only the
    handler answers with a 16-byte length."""
    return expected.count(b"\r\nContent-Length: 16\r\n")


IMF_FIXDATE = re.compile(
    rb"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), (\d{2}) "
    rb"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) (\d{4}) "
    rb"(\d{2}):(\d{2}):(\d{2}) GMT")
_DATE_LINE = re.compile(rb"(?<=\r\n)Date: ([^\r\n]*)\r\n")
_WEEKDAYS = [b"Mon", b"Tue", b"Wed", b"Thu", b"Fri", b"Sat", b"Sun"]
_MONTHS = [b"Jan", b"Feb", b"Mar", b"Apr", b"May", b"Jun",
           b"Jul", b"Aug", b"Sep", b"Oct", b"Nov", b"Dec"]
# How far a Date may stand from this machine's clock: wide enough for any
# slow run, narrow enough to catch a local time passed off as GMT.
DATE_SLACK = datetime.timedelta(minutes=20)
# Every Date value is an IMF-fixdate, which has a fixed width.
DATE_WIDTH = len(b"Sun, 06 Nov 1994 08:49:37 GMT")


def wire_length(expected):
    """How many bytes `expected` (Date masked) takes on the wire."""
    return len(expected) + expected.count(b"<DATE>") * (DATE_WIDTH - len(b"<DATE>"))


class Conn(socket.socket):
    """A client socket that keeps the bytes read past the end of one
    response, so pipelined responses can be taken one at a time."""
    pending = b""


class WireTestCase(unittest.TestCase):
    """Reading and checking what arrives on a client socket. The helpers
    that take responses one at a time need a Conn, whose `pending` bytes
    carry over from one response to the next."""

    # --- reading ---------------------------------------------------------

    def _fill(self, sock, size, deadline, what):
        """Receives until `size(pending)` names how many buffered bytes make
        up `what`, then takes and returns them. Fails on a close, a reset or
        the deadline."""
        while (n := size(sock.pending)) is None:
            left = deadline - time.monotonic()
            try:
                if left <= 0:
                    raise socket.timeout
                sock.settimeout(left)
                chunk = sock.recv(65536)
            except socket.timeout:
                self.fail(f"timed out waiting for {what}; have {sock.pending!r}")
            except ConnectionResetError:
                chunk = b""
            finally:
                sock.settimeout(IO_TIMEOUT)
            if not chunk:
                self.fail(f"connection ended before {what}; have {sock.pending!r}")
            sock.pending += chunk
        data, sock.pending = sock.pending[:n], sock.pending[n:]
        return data

    def _read_until(self, sock, marker, deadline, what):
        """The bytes up to and including `marker`."""
        def size(pending):
            at = pending.find(marker)
            return None if at < 0 else at + len(marker)
        return self._fill(sock, size, deadline, what)

    def _read_exactly(self, sock, n, deadline, what):
        return self._fill(sock, lambda pending: n if len(pending) >= n else None, deadline, what)

    def read_exactly(self, sock, n, timeout=IO_TIMEOUT):
        """Exactly the next `n` bytes, whatever they hold."""
        return self._read_exactly(sock, n, time.monotonic() + timeout, f"{n} bytes")

    def read_response(self, sock, head_only=False, timeout=IO_TIMEOUT):
        """Reads exactly one response and returns its bytes: the head, then a
        body framed by Content-Length or chunking, none when `head_only` (as
        for HEAD) or for 1xx/204/304, or all bytes up to the close when the
        head gives neither length nor chunking."""
        deadline = time.monotonic() + timeout
        head = self._read_until(sock, b"\r\n\r\n", deadline, "a response head")
        lines = head[:-4].split(b"\r\n")
        status = lines[0].split(b" ")
        self.assertGreaterEqual(len(status), 2, f"bad status line in {head!r}")
        fields = {}
        for line in lines[1:]:
            name, sep, value = line.partition(b":")
            self.assertTrue(sep, f"header line without a colon in {head!r}")
            fields.setdefault(name.strip().lower(), value.strip())
        code = status[1]
        if head_only or code.startswith(b"1") or code in (b"204", b"304"):
            return head
        if b"chunked" in fields.get(b"transfer-encoding", b"").lower():
            body = b""
            while True:
                size_line = self._read_until(sock, b"\r\n", deadline, "a chunk size")
                size = int(size_line.split(b";")[0], 16)
                body += size_line
                if size == 0:
                    break
                body += self._read_exactly(sock, size + 2, deadline, "a chunk")
            # Trailer fields, if any, then the empty line.
            while True:
                line = self._read_until(sock, b"\r\n", deadline, "the trailer")
                body += line
                if line == b"\r\n":
                    return head + body
        if b"content-length" in fields:
            n = int(fields[b"content-length"])
            return head + self._read_exactly(sock, n, deadline, "the body")
        rest, closed = self.read_until_close(sock, timeout=max(deadline - time.monotonic(), 0))
        self.assertTrue(closed, "a response without a length did not end with a close")
        return head + rest

    def read_until_close(self, sock, timeout=3):
        """Reads until the peer closes (or resets) the connection or the
        timeout passes; returns (bytes read, whether it closed)."""
        deadline = time.monotonic() + timeout
        data = getattr(sock, "pending", b"")
        if data:
            sock.pending = b""
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return data, False
            sock.settimeout(left)
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                return data, False
            except ConnectionResetError:
                return data, True
            if not chunk:
                return data, True
            data += chunk

    def assert_closed(self, sock, timeout=3):
        """Asserts that the server closes the connection with nothing more
        sent on it."""
        rest, closed = self.read_until_close(sock, timeout)
        self.assertEqual(rest, b"", "unexpected bytes before the close")
        self.assertTrue(closed, f"connection still open after {timeout} s")

    def assert_open(self, sock, wait=0.2):
        """Asserts that the connection shows neither an end nor any stray
        byte for `wait` seconds."""
        self.assertEqual(sock.pending, b"", "unexpected bytes after the response")
        sock.settimeout(wait)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return
        except ConnectionResetError:
            self.fail("connection was reset")
        finally:
            sock.settimeout(IO_TIMEOUT)
        if chunk:
            self.fail(f"unexpected bytes after the response: {chunk!r}")
        self.fail("connection was closed")

    def assert_lingering_close(self, sock, timeout=3):
        """Asserts the close that follows a refused or too large request: the
        server half-closes, so the client reads a clean end of stream even
        though bytes it sent lie unread at the server (a plain close would
        turn those into a reset), and some time later closes for good, which
        the client sees as a reset once it sends more."""
        self.assertEqual(sock.pending, b"", "bytes after the answer")
        deadline = time.monotonic() + timeout
        try:
            rest = sock.recv(65536)
        except ConnectionResetError:
            self.fail("reset where a half-close was due")
        except socket.timeout:
            self.fail("connection still open after the answer")
        self.assertEqual(rest, b"", "bytes after the answer")
        while time.monotonic() < deadline:
            try:
                sock.send(b"x")
                sock.settimeout(0.05)
                if sock.recv(1):
                    self.fail("bytes after the end of stream")
            except socket.timeout:
                pass
            except (ConnectionResetError, BrokenPipeError):
                return
            finally:
                sock.settimeout(IO_TIMEOUT)
            time.sleep(0.02)
        self.fail(f"connection not closed within {timeout} s of its half-close")

    # --- content ---------------------------------------------------------

    def mask_date(self, raw):
        """Replaces the value of every Date header line with <DATE>, after
        asserting that there is at least one and that each is an IMF-fixdate
        of a real day, with its true weekday, close to this machine's clock
        in UTC."""
        def check(match):
            value = match.group(1)
            parts = IMF_FIXDATE.fullmatch(value)
            self.assertIsNotNone(parts, f"Date is not an IMF-fixdate: {value!r}")
            wday, day, mon, year, hh, mm, ss = parts.groups()
            try:
                when = datetime.datetime(int(year), _MONTHS.index(mon) + 1, int(day),
                                         int(hh), int(mm), int(ss), tzinfo=datetime.timezone.utc)
            except ValueError:
                self.fail(f"Date names no real moment: {value!r}")
            self.assertEqual(_WEEKDAYS[when.weekday()], wday, f"wrong weekday in {value!r}")
            now = datetime.datetime.now(datetime.timezone.utc)
            self.assertLess(abs(now - when), DATE_SLACK, f"Date {value!r} is far from now (UTC)")
            return b"Date: <DATE>\r\n"

        masked, count = _DATE_LINE.subn(check, raw)
        self.assertGreater(count, 0, f"no Date line in {raw!r}")
        return masked

    def masked(self, raw):
        """`raw` with its Date values checked and masked, if it has any: raw
        answers, and bytes cut off before a head ends, have none."""
        return self.mask_date(raw) if b"\r\nDate: " in raw else raw

    def read_expected(self, sock, expected):
        """Reads as many bytes as `expected` takes on the wire and compares
        them with it."""
        self.assertEqual(self.masked(self.read_exactly(sock, wire_length(expected))), expected)
