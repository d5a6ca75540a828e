"""Start-up as the operator sees it: a port that another program holds ends
the process with one time-stamped line and status 1, and command-line
arguments change nothing."""

import datetime
import re
import socket
import unittest

from harness import PORT, START_DEADLINE, UNDER_WINE, Server, ServerTestCase
from wire import DATE_SLACK, GET, GREETING

# The system's message for an address in use. The Windows build prints the
# system's US English text for WSAEADDRINUSE, or "winapi error #10048" where
# the system has no text for it (as under Wine).
if UNDER_WINE:
    ADDRESS_IN_USE = (rb"(?:Only one usage of each socket address "
                      rb"\(protocol/network address/port\) is normally permitted\."
                      rb"|winapi error #10048)")
else:
    ADDRESS_IN_USE = rb"Address already in use"

BIND_FAILURE = re.compile(
    rb"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) "
    rb"listen tcp :10000: bind: " + ADDRESS_IN_USE + rb"\n")


def hold_port(family, address):
    """A listening socket on `address`:10000, or None if this host cannot
    open one of that family. It allows reuse of the address only so that
    connections of earlier tests lingering in TIME_WAIT do not stop it;
    that never lets another socket bind beside a listening one."""
    try:
        sock = socket.socket(family, socket.SOCK_STREAM)
    except OSError:
        return None
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            # Dual-stack, as a program listening on every address would be.
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        sock.bind((address, PORT))
        sock.listen()
    except OSError:
        sock.close()
        return None
    return sock


class PortHeldTest(ServerTestCase):
    # Each test starts the binary itself, while the port is held.
    start_server = False

    def assert_start_fails_on_the_held_port(self):
        """Starts the binary, which must end by itself with status 1, nothing
        on standard output and exactly the one bind-failure line, stamped with
        the local date and time, on standard error."""
        server = Server()
        self.addCleanup(server.stop)
        server.start(wait_ready=False)
        status = server.wait_exit(timeout=START_DEADLINE)
        server.stop()
        self.assertEqual(status, 1, f"stderr={server.stderr()!r}")
        self.assertEqual(server.stdout(), b"")
        line = BIND_FAILURE.fullmatch(server.stderr())
        self.assertIsNotNone(line, f"stderr={server.stderr()!r}")
        stamp = datetime.datetime.strptime(line.group(1).decode(), "%Y/%m/%d %H:%M:%S")
        self.assertLess(abs(datetime.datetime.now() - stamp), DATE_SLACK)

    def test_a_held_port_ends_start_up_with_one_log_line_and_status_1(self):
        holders = [
            ("[::]:10000, dual-stack", socket.AF_INET6, "::"),
            ("0.0.0.0:10000", socket.AF_INET, "0.0.0.0"),
        ]
        held_any = False
        for name, family, address in holders:
            with self.subTest(name):
                holder = hold_port(family, address)
                if holder is None:
                    self.skipTest(f"cannot listen on {name} here")
                held_any = True
                self.addCleanup(holder.close)
                self.assert_start_fails_on_the_held_port()
                holder.close()
        self.assertTrue(held_any, "could hold port 10000 on no address")

    def test_a_second_instance_fails_and_the_first_serves_on(self):
        # Whatever options its listener sets, a running instance must keep
        # every later one off the port.
        first = Server()
        self.addCleanup(first.stop)
        first.start()
        self.assert_start_fails_on_the_held_port()
        got = self.request(GET)
        self.assertTrue(got.startswith(b"HTTP/1.1 200 OK\r\n"), got)


class ArgumentsIgnoredTest(ServerTestCase):
    server_args = ("--help", "foo")

    def test_arguments_change_nothing(self):
        mark = self.console_mark()
        got = self.request(GET)
        self.assertEqual(self.mask_date(got), GREETING)
        self.assertEqual(self.console_lines_since(mark), 1)
        self.assertEqual(mark, 0, "output before the first request")
        self.assertEqual(self.server.stderr(), b"")


class RestartTest(ServerTestCase):
    # Starts its own servers one after the other.
    start_server = False

    def test_a_new_server_starts_at_once_after_one_that_closed_connections(self):
        # The first server closes an HTTP/1.0 connection itself, which leaves
        # that connection in TIME_WAIT on port 10000 once the client closes
        # too. Only a listening socket holds the port; a connection lingering
        # after its close must not keep a restarted service from listening.
        first = Server()
        self.addCleanup(first.stop)
        first.start()
        with socket.create_connection(("127.0.0.1", PORT), timeout=5) as sock:
            sock.sendall(b"GET / HTTP/1.0\r\n\r\n")
            _, closed = self.read_until_close(sock)
            self.assertTrue(closed)
        first.stop()
        second = Server()
        self.addCleanup(second.stop)
        second.start()
        got = self.request(GET)
        self.assertTrue(got.startswith(b"HTTP/1.1 200 OK\r\n"), got)


if __name__ == "__main__":
    unittest.main()
