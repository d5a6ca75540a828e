"""The greeting as clients see it: exact response bytes for every method and
protocol version, persistent and closing connections, pipelining, both IP
families, and many clients at once."""

import socket
import unittest

from harness import ServerTestCase, has_ipv6_loopback
from wire import GET, GREETING, greeting, greeting_head, redirect, status_error


class ExactResponseTest(ServerTestCase):

    def test_get_is_answered_exactly_and_the_connection_serves_the_next(self):
        mark = self.console_mark()
        sock = self.connect()
        for count in (1, 2):
            sock.sendall(GET)
            self.assertEqual(self.mask_date(self.read_response(sock)), GREETING)
            self.assert_open(sock)
            self.assertEqual(self.console_lines_since(mark), count)

    def test_every_method_and_request_shape_gets_the_same_greeting(self):
        # Each request is followed on the same connection by a plain GET. The
        # bodies are chosen so that, left unread, they would spoil the request
        # line of that GET.
        cases = [
            ("POST with a body",
             b'POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: 8\r\n\r\n{"x": 1}'),
            ("POST with a chunked body",
             b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"5\r\nhello\r\n0\r\n\r\n"),
            ("PUT", b"PUT /a/b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\na b"),
            ("DELETE", b"DELETE /thing HTTP/1.1\r\nHost: h\r\n\r\n"),
            ("OPTIONS on a path", b"OPTIONS / HTTP/1.1\r\nHost: h\r\n\r\n"),
            ("an odd method name", b"FROBNICATE /x HTTP/1.1\r\nHost: h\r\n\r\n"),
            ("lower-case head is not HEAD", b"head / HTTP/1.1\r\nHost: h\r\n\r\n"),
            ("JSON asked for", b"GET /api HTTP/1.1\r\nHost: h\r\nAccept: application/json\r\n\r\n"),
            ("deep path and query", b"GET /anything/at/all/?x=1&y=%20 HTTP/1.1\r\nHost: h:80\r\n\r\n"),
            ("absolute-form target", b"GET http://example.test/p HTTP/1.1\r\nHost: example.test\r\n\r\n"),
            ("header lines ending in bare line feeds", b"GET / HTTP/1.1\r\nHost: h\nX-A: 1\n\n"),
        ]
        for name, raw in cases:
            with self.subTest(name):
                mark = self.console_mark()
                sock = self.connect()
                sock.sendall(raw)
                self.assertEqual(self.mask_date(self.read_response(sock)), GREETING)
                sock.sendall(GET)
                self.assertEqual(self.mask_date(self.read_response(sock)), GREETING)
                self.assert_open(sock)
                self.assertEqual(self.console_lines_since(mark), 2)

    def test_head_gets_the_same_head_and_no_body(self):
        for version, keep_alive in ((b"1.1", b""), (b"1.0", b"Connection: keep-alive\r\n")):
            with self.subTest(version=version):
                mark = self.console_mark()
                sock = self.connect()
                sock.sendall(b"HEAD /page HTTP/" + version + b"\r\nHost: h\r\n" + keep_alive + b"\r\n")
                got = self.read_response(sock, head_only=True)
                expected = greeting_head(version, b"keep-alive" if keep_alive else None)
                self.assertEqual(self.mask_date(got), expected)
                # Any body byte would show up in front of the next response.
                sock.sendall(GET)
                self.assertEqual(self.mask_date(self.read_response(sock)), GREETING)
                self.assert_open(sock)
                self.assertEqual(self.console_lines_since(mark), 2)


class ConnectionLifeTest(ServerTestCase):

    def test_connection_header_decides_whether_the_connection_stays_open(self):
        # (request version, Connection header sent, Connection line expected,
        #  whether the server closes after the response)
        cases = [
            (b"1.0", None, None, True),
            (b"1.0", b"keep-alive", b"keep-alive", False),
            (b"1.0", b"Keep-Alive, foo", b"keep-alive", False),
            (b"1.0", b"close", None, True),
            (b"1.0", b"foo", None, True),
            (b"1.1", None, None, False),
            (b"1.1", b"keep-alive", None, False),
            (b"1.1", b"close", b"close", True),
            (b"1.1", b"foo, CLOSE", b"close", True),
            (b"1.1", b"Keep-Alive, foo", None, False),
        ]
        for version, sent, expected, closes in cases:
            with self.subTest(version=version, connection=sent):
                request = b"GET / HTTP/" + version + b"\r\nHost: h\r\n"
                if sent is not None:
                    request += b"Connection: " + sent + b"\r\n"
                request += b"\r\n"
                mark = self.console_mark()
                sock = self.connect()
                sock.sendall(request)
                self.assertEqual(self.mask_date(self.read_response(sock)),
                                 greeting(version, expected))
                if closes:
                    self.assert_closed(sock)
                    self.assertEqual(self.console_lines_since(mark), 1)
                else:
                    self.assert_open(sock)
                    sock.sendall(request)
                    self.assertEqual(self.mask_date(self.read_response(sock)),
                                     greeting(version, expected))
                    self.assert_open(sock)
                    self.assertEqual(self.console_lines_since(mark), 2)

    def test_pipelined_requests_are_answered_in_order_up_to_the_one_that_closes(self):
        # Each batch is sent in one write. Answers of requests already here
        # may go out together, but each stays whole and in order; the answer
        # that ends the connection is the last, and the requests after it
        # are never read.
        post = b'POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 8\r\n\r\n{"x": 1}'
        head_req = b"HEAD / HTTP/1.1\r\nHost: h\r\n\r\n"
        moved = b"GET //x HTTP/1.1\r\nHost: h\r\n\r\n"
        last = b"GET /last HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"
        no_host = b"GET / HTTP/1.1\r\n\r\n"
        batches = [
            # (case, requests, [(expected answer, head only)], console lines)
            ("ended by Connection: close", head_req + post + GET + moved + last + GET + GET,
             [(greeting_head(), True), (GREETING, False), (GREETING, False),
              (redirect(b"/x"), False), (greeting(connection=b"close"), False)], 4),
            ("ended by a raw rejection", GET + moved + GET + no_host + GET,
             [(GREETING, False), (redirect(b"/x"), False), (GREETING, False),
              (status_error(b"400 Bad Request", b"missing required Host header"), False)], 2),
        ]
        for name, requests, answers, lines in batches:
            with self.subTest(name):
                mark = self.console_mark()
                sock = self.connect()
                sock.sendall(requests)
                for expected, head_only in answers:
                    self.assertEqual(self.masked(self.read_response(sock, head_only=head_only)), expected)
                self.assert_closed(sock)
                self.assertEqual(self.console_lines_since(mark), lines)


class ReachTest(ServerTestCase):

    def test_both_loopback_addresses_are_served(self):
        for family, name in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "[::1]")):
            with self.subTest(name):
                if family == socket.AF_INET6 and not has_ipv6_loopback():
                    print(f"\nskipping {name}: this host has no IPv6 loopback address")
                    self.skipTest("no IPv6 loopback address on this host")
                mark = self.console_mark()
                sock = self.connect(family)
                sock.sendall(b"GET / HTTP/1.1\r\nHost: " + name.encode() + b"\r\n\r\n")
                self.assertEqual(self.mask_date(self.read_response(sock)), GREETING)
                self.assertEqual(self.console_lines_since(mark), 1)

    def test_many_concurrent_connections_are_all_served(self):
        count = 200
        mark = self.console_mark()
        socks = [self.connect() for _ in range(count)]
        # Each request goes out in two pieces, so all connections are
        # mid-request together before any of them is complete.
        for sock in socks:
            sock.sendall(GET[:10])
        for sock in socks:
            sock.sendall(GET[10:])
        for sock in socks:
            self.assertEqual(self.mask_date(self.read_response(sock)), GREETING)
        self.assertEqual(self.console_lines_since(mark), count)

    def test_a_stalled_client_does_not_delay_another(self):
        cases = [
            ("connected, nothing sent", b"", GET),
            ("half a head", GET[:20], GET[20:]),
            ("head and part of the body",
             b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc", b"defghij"),
        ]
        for name, first, rest in cases:
            with self.subTest(name):
                mark = self.console_mark()
                stalled = self.connect()
                stalled.sendall(first)
                self.assertEqual(self.mask_date(self.request(GET)), GREETING)
                stalled.sendall(rest)
                self.assertEqual(self.mask_date(self.read_response(stalled)), GREETING)
                self.assert_open(stalled)
                self.assertEqual(self.console_lines_since(mark), 2)


if __name__ == "__main__":
    unittest.main()
