"""Reading requests, as clients see it: the raw answers to requests the server
refuses, line ends and leading line breaks, requests cut off by the client,
request bodies that are skipped or too large, and the Expect header. Each
case checks the exact response bytes, the console lines written, and whether
the connection was closed or stays usable."""

import socket
import time
import unittest

from harness import ServerTestCase
from wire import GET, GREETING, HEAD_LIMIT, TOO_LARGE, greeting, greetings_in, raw_answer, status_error


BAD_REQUEST = raw_answer(b"400 Bad Request", b"400 Bad Request")
NOT_IMPLEMENTED = raw_answer(b"501 Not Implemented", b"Unsupported transfer encoding")
BAD_VERSION = status_error(b"505 HTTP Version Not Supported", b"unsupported protocol version")
NO_HOST = status_error(b"400 Bad Request", b"missing required Host header")
BAD_HOST = status_error(b"400 Bad Request", b"malformed Host header")
BAD_NAME = status_error(b"400 Bad Request", b"invalid header name")

EXPECTATION_FAILED = (b"HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\n"
                      b"Date: <DATE>\r\nContent-Length: 0\r\n\r\n")

# An unread body of this size or more is not read at all.
MAX_DISCARD = 256 * 1024


def head_of(size):
    """A GET whose request line and headers take exactly `size` bytes."""
    start = b"GET / HTTP/1.1\r\nHost: h\r\nX-Big: "
    return start + b"a" * (size - len(start) - 4) + b"\r\n\r\n"


def chunked(payload, size):
    """`payload` in the chunked coding, in chunks of `size` bytes, ended."""
    out = b""
    for at in range(0, len(payload), size):
        piece = payload[at:at + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return out + b"0\r\n\r\n"


class RawRejectionTest(ServerTestCase):

    def test_refused_requests_get_their_raw_answer_and_are_closed(self):
        cases = [
            # 501: Transfer-Encoding other than one "chunked" on 1.1 and later.
            ("Transfer-Encoding gzip",
             b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", NOT_IMPLEMENTED),
            ("gzip then chunked",
             b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
             NOT_IMPLEMENTED),
            ("two Transfer-Encoding fields",
             b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
             b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", NOT_IMPLEMENTED),
            # 505: a well-formed version with a major other than 1.
            ("HTTP/2.0", b"GET / HTTP/2.0\r\nHost: h\r\n\r\n", BAD_VERSION),
            ("HTTP/0.9", b"GET / HTTP/0.9\r\nHost: h\r\n\r\n", BAD_VERSION),
            ("HTTP/9.9", b"GET / HTTP/9.9\r\nHost: h\r\n\r\n", BAD_VERSION),
            # Host.
            ("no Host on 1.1", b"GET / HTTP/1.1\r\nX: y\r\n\r\n", NO_HOST),
            ("no Host on 1.5, served as 1.1", b"GET / HTTP/1.5\r\n\r\n", NO_HOST),
            ("no Host for OPTIONS *", b"OPTIONS * HTTP/1.1\r\n\r\n", NO_HOST),
            ("Host with a space", b"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", BAD_HOST),
            ("Host with a slash", b"GET / HTTP/1.1\r\nHost: h/x\r\n\r\n", BAD_HOST),
            # A continuation line joins its line with a space.
            ("Host folded onto a second line", b"GET / HTTP/1.1\r\nHost: h\r\n x\r\n\r\n", BAD_HOST),
            ("two Host headers", b"GET / HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n", BAD_REQUEST),
            # Names of token characters and spaces.
            ("space inside a name", b"GET / HTTP/1.1\r\nHost: h\r\nFoo Bar: x\r\n\r\n", BAD_NAME),
            ("space before the colon", b"GET / HTTP/1.1\r\nHost: h\r\nFoo : x\r\n\r\n", BAD_NAME),
            # The checks come in order: parsing (431, 501), version, Host, names.
            ("a bad value before the version",
             b"GET / HTTP/2.0\r\nHost: h\r\nX: a\x00b\r\n\r\n", BAD_REQUEST),
            ("501 before Host", b"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", NOT_IMPLEMENTED),
            ("version before Host", b"GET / HTTP/2.0\r\n\r\n", BAD_VERSION),
            ("missing Host before names", b"GET / HTTP/1.1\r\nFoo Bar: x\r\n\r\n", NO_HOST),
            ("malformed Host before names",
             b"GET / HTTP/1.1\r\nHost: a b\r\nFoo Bar: x\r\n\r\n", BAD_HOST),
        ]
        plain = [
            # Request lines.
            b"GET/ HTTP/1.1", b"GET /HTTP/1.1", b"GET", b"GET  / HTTP/1.1", b"GET / HTTP/1.1 ",
            b"GET / HTTP/1.1 x", b" / HTTP/1.1", b"G@T / HTTP/1.1", b"\x00\x01\x02\xff\xfe", b"",
            # Version texts.
            b"GET / HTTP/1.10", b"GET / HTTP/1", b"GET / http/1.1", b"GET / HTTP/1.x",
            # Targets with control bytes.
            b"GET /a\x01b HTTP/1.1", b"GET /a\tb HTTP/1.1", b"GET /a\x7fb HTTP/1.1",
        ]
        cases += [("request line %r" % line, line + b"\r\nHost: h\r\n\r\n", BAD_REQUEST)
                  for line in plain]
        bad_headers = [
            # Names, then values with control bytes, then lengths.
            b"Foo", b": x", b"Fo@o: x", b"Fo(o: x",
            b"X: a\x00b", b"X: a\x7fb", b"X: a\rb",
            b"Content-Length: 3\r\nContent-Length: 4", b"Content-Length: abc", b"Content-Length: -1",
            b"Content-Length: +5", b"Content-Length: ", b"Content-Length: 9223372036854775808",
        ]
        cases += [("header %r" % header,
                   b"POST / HTTP/1.1\r\nHost: h\r\n" + header + b"\r\n\r\nabcd", BAD_REQUEST)
                  for header in bad_headers]
        cases += [
            ("folded first header line",
             b"GET / HTTP/1.1\r\n X: y\r\nHost: h\r\n\r\n", BAD_REQUEST),
            # The HTTP/2 preface is no version error and needs no Host: the
            # router refuses its target "*".
            ("HTTP/2 preface", b"PRI * HTTP/2.0\r\n\r\n",
             b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <DATE>\r\n"
             b"Content-Length: 0\r\n\r\n"),
        ]
        self.check_cases((name, request, expected, True) for name, request, expected in cases)

    def test_a_head_over_the_limit_gets_431_then_a_lingering_close(self):
        # Bytes past the limit stay unread at the server.
        cases = [
            ("one byte over, then ended", head_of(HEAD_LIMIT + 1)),
            ("never ended", head_of(HEAD_LIMIT + 65536)[:-4]),
        ]
        for name, request in cases:
            with self.subTest(name):
                mark = self.console_mark()
                sock = self.connect()
                sock.sendall(request)
                self.assertEqual(self.read_exactly(sock, len(TOO_LARGE)), TOO_LARGE)
                self.assert_lingering_close(sock)
                self.assertEqual(self.console_lines_since(mark), 0)

    def test_heads_as_large_as_the_limit_are_served_one_after_another(self):
        # Sent together: the limit is counted afresh for the second request,
        # even with its bytes already read in behind the first.
        self.check_exchange(head_of(HEAD_LIMIT) * 2, GREETING * 2, closes=False)


class AcceptedRequestTest(ServerTestCase):

    def test_requests_that_look_odd_but_are_served(self):
        cases = [
            ("Transfer-Encoding on 1.0 is ignored",
             b"POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", greeting(b"1.0"), True),
            # Were the coding honoured, "hello" would be a broken chunk.
            ("1.0 frames by Content-Length despite Transfer-Encoding",
             b"POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
             b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\nhello",
             greeting(b"1.0", b"keep-alive"), False),
            ("no Host on 1.0", b"GET / HTTP/1.0\r\n\r\n", greeting(b"1.0"), True),
            ("no Host for CONNECT", b"CONNECT /a HTTP/1.1\r\n\r\n", GREETING, False),
            ("identical Content-Length headers",
             b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
             GREETING, False),
            ("version 1.2", b"GET / HTTP/1.2\r\nHost: h\r\n\r\n", GREETING, False),
            ("version 1.9", b"GET / HTTP/1.9\r\nHost: h\r\n\r\n", GREETING, False),
            ("Host with a port", b"GET / HTTP/1.1\r\nHost: example.com:8080\r\n\r\n", GREETING, False),
            ("empty Host", b"GET / HTTP/1.1\r\nHost:\r\n\r\n", GREETING, False),
            ("Host as an IPv6 literal", b"GET / HTTP/1.1\r\nHost: [::1]:10000\r\n\r\n", GREETING, False),
            ("every token character in a name",
             b"GET / HTTP/1.1\r\nHost: h\r\nX-!#$%&'*+.^_`|~09: v\r\n\r\n", GREETING, False),
            ("tab and bytes above 0x7F in a value",
             b"GET / HTTP/1.1\r\nHost: h\r\nX: a\tb \xff\x80\r\n\r\n", GREETING, False),
            ("bare line feeds", b"GET / HTTP/1.1\nHost: h\nX-A: 1\n\n", GREETING, False),
            ("continuation lines",
             b"GET / HTTP/1.1\r\nHost: h\r\nX-Long: a\r\n b\r\n\tc\r\n\r\n", GREETING, False),
            # The continued value is the header's: here it asks for a close.
            ("Connection continued with close",
             b"GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive,\r\n close\r\n\r\n",
             greeting(connection=b"close"), True),
            ("HTTP/1.0 POST with a body", b"POST / HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello",
             greeting(b"1.0"), True),
        ]
        self.check_cases(cases)

    def test_line_breaks_before_a_request_line(self):
        post = b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
        cases = [
            ("CR LF after a POST", post + b"\r\n" + GET, GREETING * 2, False),
            ("LF after a POST", post + b"\n" + GET, GREETING * 2, False),
            ("four line-break bytes after a POST", post + b"\r\n\r\n" + GET, GREETING * 2, False),
            ("six line-break bytes after a POST", post + b"\r\n\r\n\r\n" + GET,
             GREETING + BAD_REQUEST, True),
            ("CR LF after a GET", GET + b"\r\n" + GET, GREETING + BAD_REQUEST, True),
            ("CR LF first on a new connection", b"\r\n" + GET, BAD_REQUEST, True),
        ]
        self.check_cases(cases)

    def test_a_request_cut_off_by_the_client(self):
        # (what an earlier request leaves on the connection, the bytes sent
        #  before the client's end of stream, the answer)
        cases = [
            ("nothing on a new connection", None, b"", b""),
            ("one byte on a new connection", None, b"G", BAD_REQUEST),
            ("part of a request line", None, b"GET / HT", BAD_REQUEST),
            ("a head without its end", None, b"GET / HTTP/1.1\r\nHost: h\r\n", BAD_REQUEST),
            ("nothing on a reused connection", GET, b"", b""),
            ("two bytes on a reused connection", GET, b"GE", b""),
            ("three bytes on a reused connection", GET, b"GET", b""),
            ("four bytes on a reused connection", GET, b"GET ", BAD_REQUEST),
            ("a request line on a reused connection", GET, b"GET / HTTP/1.1\r\n", BAD_REQUEST),
            # The head is whole: the handler answers, then the body cannot be
            # read to its end, and the connection goes.
            ("a body", None, b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc",
             greeting(connection=b"close")),
        ]
        for name, earlier, sent, expected in cases:
            with self.subTest(name):
                mark = self.console_mark()
                sock = self.connect()
                lines = 0
                if earlier is not None:
                    sock.sendall(earlier)
                    self.read_expected(sock, GREETING)
                    lines += 1
                sock.sendall(sent)
                sock.shutdown(socket.SHUT_WR)
                got, closed = self.read_until_close(sock)
                self.assertEqual(self.masked(got), expected)
                self.assertTrue(closed, "connection still open")
                self.assertEqual(self.console_lines_since(mark), lines + greetings_in(expected))

    def test_a_request_and_the_end_that_come_together_to_a_waiting_connection(self):
        # The connection has waited for its next request long enough to
        # sleep; the request and the client's end then reach it at once.
        # Once the request is answered, the end is still to be read, and the
        # connection must close, not wait for news that will not come again.
        # The two arriving in one piece is a matter of timing, so a few
        # connections try it.
        for attempt in range(5):
            with self.subTest(attempt=attempt):
                sock = self.connect()
                sock.sendall(GET)
                self.read_expected(sock, GREETING)
                time.sleep(0.05)
                sock.sendall(GET)
                sock.shutdown(socket.SHUT_WR)
                got, closed = self.read_until_close(sock)
                self.assertEqual(self.masked(got), GREETING)
                self.assertTrue(closed, "connection still open")


class BodyTest(ServerTestCase):

    def test_bodies_are_skipped_and_the_connection_kept(self):
        cases = [
            # A body that reads like a request without Host: parsed as one,
            # it would be refused.
            ("Content-Length body",
             b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 18\r\n\r\nGET / HTTP/1.1\r\n\r\n"),
            ("chunked body with extensions and trailers",
             b"PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"5;name=value\r\nhello\r\n3 ; a ; b=\"q\"\r\nabc\r\nA\r\n0123456789\r\n"
             b"0;last\r\nTrailer-A: 1\r\nTrailer-B: 2\r\n\r\n"),
            ("chunked in capitals",
             b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: CHUNKED\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
            ("Content-Length of zero", b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"),
            ("a body on GET", b"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nGET "),
            ("the largest Content-Length body that is skipped",
             b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n\r\n" % (MAX_DISCARD - 1)
             + b"b" * (MAX_DISCARD - 1)),
            ("a chunked body of 256 KiB",
             b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
             + chunked(b"c" * MAX_DISCARD, 65536)),
        ]
        self.check_cases((name, request, GREETING, False) for name, request in cases)

    def test_a_body_in_many_pieces(self):
        # Splits fall inside the head, the chunk-size lines, the data and the
        # line ends, and each piece goes out as a segment of its own.
        cases = [
            ("Content-Length",
             [b"POST / HTTP/1.1\r\nHost: h\r\nCont", b"ent-Length: 12\r\n\r", b"\nhello", b" ", b"world!"]),
            ("chunked",
             [b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", b"1", b"0\r",
              b"\n0123456", b"789abcdef\r", b"\n0", b"\r\n", b"\r", b"\n"]),
        ]
        for name, pieces in cases:
            with self.subTest(name):
                mark = self.console_mark()
                sock = self.connect()
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                for piece in pieces:
                    sock.sendall(piece)
                    time.sleep(0.02)
                lines = self.check_answer(sock, GREETING, closes=False)
                self.assertEqual(self.console_lines_since(mark), lines)

    def test_a_body_too_large_to_skip_ends_the_connection(self):
        # Part of each body goes along, so that a plain close, with those
        # bytes unread, would show as a reset instead of an end of stream.
        head = b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n\r\n"
        chunked_head = b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
        cases = [
            ("Content-Length of 256 KiB", head % MAX_DISCARD + b"b" * 65536, greeting(connection=b"close")),
            ("the largest Content-Length", head % (2 ** 63 - 1) + b"b" * 65536,
             greeting(connection=b"close")),
            ("a chunked body one byte over 256 KiB",
             chunked_head + chunked(b"c" * (MAX_DISCARD + 1), 65536)[:-5],
             greeting(connection=b"close")),
            ("a chunked body well over 256 KiB",
             chunked_head + b"60000\r\n" + b"c" * 0x60000, greeting(connection=b"close")),
            ("1.0 asking to keep the connection",
             b"POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: %d\r\n\r\n" % MAX_DISCARD
             + b"b" * 65536, greeting(b"1.0", b"close")),
        ]
        for name, request, expected in cases:
            with self.subTest(name):
                mark = self.console_mark()
                sock = self.connect()
                sock.sendall(request)
                self.read_expected(sock, expected)
                self.assert_lingering_close(sock)
                self.assertEqual(self.console_lines_since(mark), 1)

    def test_a_body_that_cannot_be_framed_ends_the_connection(self):
        cases = [
            ("chunk size that is not hex",
             b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n"),
            ("chunk data without its line end",
             b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n"),
            # A chunk line ends in CR LF only. Were a bare LF accepted, a
            # proxy that frames by CR LF would take the request behind the
            # body as part of it, and this server would answer it.
            ("bare LF after a chunk size",
             b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1\nA\r\n0\r\n\r\n"
             b"GET /second HTTP/1.1\r\nHost: a\r\n\r\n"),
            ("bare LFs after the last chunk",
             b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nA\r\n0\n\n"
             b"GET /second HTTP/1.1\r\nHost: a\r\n\r\n"),
            # Served, then closed: something in between might frame the
            # body by the other length, so what follows cannot be trusted.
            ("chunked and Content-Length together",
             b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 100\r\n\r\n"
             b"5\r\nhello\r\n0\r\n\r\n"),
        ]
        self.check_cases((name, request, greeting(connection=b"close"), True)
                         for name, request in cases)


class ExpectTest(ServerTestCase):

    def test_100_continue_is_answered_at_once_and_closes(self):
        # On 1.1 with a body announced: the greeting comes before any body
        # byte is sent, never after a 100 response, and the connection ends.
        # The body follows the answer, so that a server which reads it off
        # before closing closes all the same.
        cases = [
            ("with Content-Length",
             b"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
             b"hello"),
            ("in capitals",
             b"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-CONTINUE\r\nContent-Length: 5\r\n\r\n",
             b"hello"),
            ("with a chunked body",
             b"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n",
             b"5\r\nhello\r\n0\r\n\r\n"),
        ]
        for name, head, body in cases:
            with self.subTest(name):
                mark = self.console_mark()
                sock = self.connect()
                sock.sendall(head)
                self.read_expected(sock, greeting(connection=b"close"))
                try:
                    sock.sendall(body)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                self.assert_closed(sock)
                self.assertEqual(self.console_lines_since(mark), 1)

    def test_expect_header(self):
        cases = [
            # Ignored: on 1.0, with no body, or when empty.
            ("100-continue on 1.0",
             b"POST / HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\n"
             b"Content-Length: 5\r\n\r\nhello", greeting(b"1.0", b"keep-alive"), False),
            ("100-continue with no body",
             b"GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n", GREETING, False),
            ("100-continue with a zero length",
             b"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n",
             GREETING, False),
            ("empty Expect", b"GET / HTTP/1.1\r\nHost: h\r\nExpect:\r\n\r\n", GREETING, False),
            # Any other value is refused, on any version; only the first counts.
            ("Expect foo", b"GET / HTTP/1.1\r\nHost: h\r\nExpect: foo\r\n\r\n", EXPECTATION_FAILED, True),
            ("Expect foo on HEAD", b"HEAD / HTTP/1.1\r\nHost: h\r\nExpect: foo\r\n\r\n",
             EXPECTATION_FAILED.replace(b"Content-Length: 0\r\n", b""), True),
            ("Expect foo on 1.0", b"GET / HTTP/1.0\r\nExpect: foo\r\n\r\n",
             EXPECTATION_FAILED.replace(b"HTTP/1.1", b"HTTP/1.0"), True),
            ("Expect foo with a body",
             b"POST / HTTP/1.1\r\nHost: h\r\nExpect: foo\r\nContent-Length: 5\r\n\r\nhello",
             EXPECTATION_FAILED, True),
            ("foo first, then 100-continue",
             b"GET / HTTP/1.1\r\nHost: h\r\nExpect: foo\r\nExpect: 100-continue\r\n\r\n",
             EXPECTATION_FAILED, True),
            ("100-continue first, then foo",
             b"GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nExpect: foo\r\n\r\n",
             GREETING, False),
        ]
        self.check_cases(cases)


if __name__ == "__main__":
    unittest.main()
