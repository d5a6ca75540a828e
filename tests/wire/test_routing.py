"""The default router, as clients see it: paths brought into canonical form
and the redirects that answer unclean ones, the target "*", and CONNECT.
Each case checks the exact response bytes, the console lines written (none
for anything but the greeting), and whether the connection stays usable."""

import unittest

from harness import ServerTestCase
from wire import GREETING, greeting, redirect

MOVED = b"HTTP/1.1 301 Moved Permanently\r\n"


def get(target, version=b"1.1"):
    return b"GET " + target + b" HTTP/" + version + b"\r\nHost: h\r\n\r\n"


class RedirectTest(ServerTestCase):

    def test_a_redirect_byte_for_byte(self):
        self.check_exchange(
            get(b"//a/./b/../c"),
            MOVED + b"Content-Type: text/html; charset=utf-8\r\nLocation: /a/c\r\n"
            b"Date: <DATE>\r\nContent-Length: 39\r\n\r\n"
            b'<a href="/a/c">Moved Permanently</a>.\n\n',
            closes=False)

    def test_unclean_paths_are_redirected_to_their_canonical_form(self):
        # (target as sent, Location): one target for each way a path is
        # cleaned and a Location written; the unit tables of the path cleaner
        # and the router hold every other combination.
        cases = [
            # A run of slashes is one slash; "." segments go; ".." takes the
            # segment before it away, never going above the root.
            (b"/a//b", b"/a/b"),
            (b"/a/./", b"/a/"),
            (b"/a/b/../../../c/", b"/c/"),
            # An escaped dot is no dot; the plain one still goes.
            (b"/%2e%2e/./x", b"/%2e%2e/x"),
            # The query is never cleaned, and an empty one adds no "?".
            (b"/a/..?p=/../x", b"/?p=/../x"),
            (b"/a/..?", b"/"),
            # Absolute form: the path after the authority, whatever the case
            # of the scheme; an empty one is the root.
            (b"HTTP://EXAMPLE.COM/a/../b", b"/b"),
            (b"http://example.com", b"/"),
            # Location keeps escapes as sent and escapes what may not stand raw.
            (b"/x/../a%20b", b"/a%20b"),
            (b"/x/../<b>", b"/%3Cb%3E"),
        ]
        self.check_cases(
            (repr(target), get(target), redirect(location), False) for target, location in cases)

    def test_characters_kept_raw_in_location_are_still_escaped_in_the_page(self):
        self.check_exchange(get(b"/x/../-_.~$&+,:;=@"),
                            redirect(b"/-_.~$&+,:;=@", body=b"/-_.~$&amp;+,:;=@"), closes=False)

    def test_the_query_goes_raw_into_location_and_escaped_into_the_page(self):
        self.check_exchange(
            get(b"/x/..?a=1&b=<c>\"d'e"),
            redirect(b"/?a=1&b=<c>\"d'e", body=b"/?a=1&amp;b=&lt;c&gt;&#34;d&#39;e"),
            closes=False)

    def test_each_method_gets_its_own_form_of_redirect(self):
        target = b" //a/./b/../c HTTP/1.1\r\nHost: h\r\n"
        cases = [
            (b"HEAD", b"\r\n", redirect(b"/a/c", b"HEAD"), False),
            (b"POST", b"Content-Length: 5\r\n\r\nhello", redirect(b"/a/c", b"POST"), False),
            (b"PUT", b"Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
             redirect(b"/a/c", b"PUT"), False),
            (b"DELETE", b"\r\n", redirect(b"/a/c", b"DELETE"), False),
            (b"OPTIONS", b"\r\n", redirect(b"/a/c", b"OPTIONS"), False),
            # Method names are compared exactly: this is not GET.
            (b"get", b"\r\n", redirect(b"/a/c", b"get"), False),
        ]
        self.check_cases((method.decode(), method + target + rest, expected, closes)
                         for method, rest, expected, closes in cases)

    def test_redirects_on_1_0_follow_its_connection_rules(self):
        cases = [
            ("without keep-alive", get(b"/a/../b", b"1.0"), redirect(b"/b", version=b"1.0"), True),
            ("with keep-alive", b"GET /a/../b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
             redirect(b"/b", version=b"1.0").replace(
                 b"\r\n\r\n", b"\r\nConnection: keep-alive\r\n\r\n", 1), False),
            # No length, but a HEAD answer may still keep the connection.
            ("HEAD with keep-alive", b"HEAD /a/../b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
             redirect(b"/b", b"HEAD", b"1.0").replace(
                 b"\r\n\r\n", b"\r\nConnection: keep-alive\r\n\r\n"), False),
        ]
        self.check_cases(cases)

    def test_canonical_paths_reach_the_handler(self):
        targets = [
            # The query is never cleaned.
            b"/a?b=/../..//",
            # Escapes are not decoded before cleaning.
            b"/a/.%2e/",
            # Segments that only begin or end with dots.
            b"/.a/a./..b",
            b"http://example.com/a/b",
        ]
        self.check_cases((repr(target), get(target), GREETING, False) for target in targets)


class AsteriskTest(ServerTestCase):

    def test_asterisk_target(self):
        ok = b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <DATE>\r\n\r\n"
        ok_closing = b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <DATE>\r\n\r\n"
        bad = b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <DATE>\r\nContent-Length: 0\r\n\r\n"
        bad_10 = b"HTTP/1.0 400 Bad Request\r\nDate: <DATE>\r\nContent-Length: 0\r\n\r\n"
        options = b"OPTIONS * HTTP/1.1\r\nHost: h\r\n"
        with_body = options + b"Content-Length: %d\r\n\r\n"
        cases = [
            ("OPTIONS", options + b"\r\n", ok, False),
            ("OPTIONS with a 100-byte body", with_body % 100 + b"o" * 100, ok, False),
            ("OPTIONS with a 4096-byte body", with_body % 4096 + b"o" * 4096, ok, False),
            ("OPTIONS with a 4097-byte body", with_body % 4097 + b"o" * 4097, ok_closing, True),
            ("OPTIONS with a chunked body over 4096 bytes",
             options + b"Transfer-Encoding: chunked\r\n\r\n1400\r\n" + b"o" * 0x1400 + b"\r\n0\r\n\r\n",
             ok_closing, True),
            ("OPTIONS on 1.0", b"OPTIONS * HTTP/1.0\r\n\r\n", ok.replace(b"HTTP/1.1", b"HTTP/1.0"), True),
            ("OPTIONS on 1.0 with keep-alive", b"OPTIONS * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
             ok.replace(b"HTTP/1.1", b"HTTP/1.0").replace(
                 b"\r\n\r\n", b"\r\nConnection: keep-alive\r\n\r\n"), False),
            ("GET", b"GET * HTTP/1.1\r\nHost: h\r\n\r\n", bad, True),
            ("HEAD", b"HEAD * HTTP/1.1\r\nHost: h\r\n\r\n", bad.replace(b"Content-Length: 0\r\n", b""), True),
            ("POST with a body", b"POST * HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", bad, True),
            ("GET on 1.0", b"GET * HTTP/1.0\r\n\r\n", bad_10, True),
            ("GET on 1.0 with keep-alive", b"GET * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
             bad_10.replace(b"\r\n\r\n", b"\r\nConnection: keep-alive\r\n\r\n"), False),
        ]
        self.check_cases(cases)

    def test_options_with_a_long_body_lingers_before_closing(self):
        ok_closing = b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <DATE>\r\n\r\n"
        mark = self.console_mark()
        sock = self.connect()
        sock.sendall(b"OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 70000\r\n\r\n" + b"o" * 70000)
        self.read_expected(sock, ok_closing)
        self.assert_lingering_close(sock)
        self.assertEqual(self.console_lines_since(mark), 0)


class ConnectTest(ServerTestCase):

    def test_connect(self):
        moved_home = MOVED + b"Location: /\r\nDate: <DATE>\r\nContent-Length: 0\r\n\r\n"
        cases = [
            ("authority target", b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
             moved_home, False),
            ("authority target without Host", b"CONNECT example.com:443 HTTP/1.1\r\n\r\n",
             moved_home, False),
            ("authority target on 1.0", b"CONNECT example.com:443 HTTP/1.0\r\n\r\n",
             moved_home.replace(b"HTTP/1.1", b"HTTP/1.0"), True),
            # A path is used as sent, never cleaned.
            ("unclean path", b"CONNECT /a/../b HTTP/1.1\r\nHost: h\r\n\r\n", GREETING, False),
            ("path with a run of slashes", b"CONNECT //x/./ HTTP/1.1\r\nHost: h\r\n\r\n", GREETING, False),
            ("path on 1.0", b"CONNECT /a/../b HTTP/1.0\r\n\r\n", greeting(b"1.0"), True),
        ]
        self.check_cases(cases)


if __name__ == "__main__":
    unittest.main()
