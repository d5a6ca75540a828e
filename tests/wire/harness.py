"""The shared fixture of the wire tests: the real homepage binary on its real
port.

`Server` runs the binary with its standard output and error captured.
`ServerTestCase`, the base class of every wire test, gives each test class
one running server; on top of the byte-level helpers of wire.WireTestCase it
connects to the server, counts its console lines, and checks whole
exchanges: a request's bytes, the exact bytes expected back (Date masked)
and whether the server closes. Every wait is bounded, so a misbehaving
server fails a test instead of hanging the suite.

The binary is $HOMEPAGE_BIN; $HOMEPAGE_CMD, when set, is a shell-quoted
command that replaces it (for a binary that needs a wrapper to run).
$HOMEPAGE_UNDER_WINE=1 says that the command runs the Windows build under
Wine (scripts/windows): UNDER_WINE tells the tests, which then expect the
Windows wording of system errors and skip what Wine itself cannot do.
$HOMEPAGE_UNDER_EMULATOR=1 says that the command runs a build for another
processor under qemu-user (scripts/image): UNDER_EMULATOR tells the tests,
which then skip what does not concern that build, each with its reason.
"""

import functools
import os
import re
import select
import selectors
import shutil
import shlex
import signal
import socket
import struct
import subprocess
import threading
import time

from wire import CONSOLE_LINE, GET, GREETING, IO_TIMEOUT, NO_CONSOLE_LINE, Conn, WireTestCase, greetings_in, wire_length

PORT = 10000
HOST4 = "127.0.0.1"
HOST6 = "::1"
UNDER_WINE = os.environ.get("HOMEPAGE_UNDER_WINE") == "1"
UNDER_EMULATOR = os.environ.get("HOMEPAGE_UNDER_EMULATOR") == "1"
# Seconds for the binary to accept its first connection; Wine may first have
# to start its server and services, and an emulator translates as it goes.
START_DEADLINE = 60.0 if UNDER_WINE else 30.0 if UNDER_EMULATOR else 10.0

# What a sanitizer build writes on standard error when it finds a fault
# (AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer,
# ThreadSanitizer). scripts/test runs those builds with halt_on_error, so the
# server dies of the first one; the report says why, and it fails the test
# whether or not the test noticed the death.
SANITIZER_REPORT = re.compile(rb"ERROR: \w*Sanitizer|runtime error:|WARNING: ThreadSanitizer")

# How long a GET is watched to see that its answer is held back. Not an
# assertion of speed: an answer that came this late would still be wrong.
HELD_PROBE = 0.5

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

BIN = os.environ.get("HOMEPAGE_BIN", "")
if os.environ.get("HOMEPAGE_CMD"):
    COMMAND = shlex.split(os.environ["HOMEPAGE_CMD"])
elif BIN:
    COMMAND = [BIN]
else:
    raise RuntimeError("set HOMEPAGE_BIN to the homepage binary "
                       "(or HOMEPAGE_CMD to a command that runs it)")


class Server:
    """One run of the binary. Both output streams are drained continuously by
    a background thread, so a chatty server never blocks on a full pipe.

    For fault tests, `stdout` replaces the captured standard output with
    whatever subprocess accepts (a descriptor of the test's own pipe, say),
    and `preexec_fn` runs in the child before the binary (to lower a limit
    or close a descriptor); stdout() then holds only what was captured.
    `command` replaces the binary under test (an unpacked copy, say), and
    `env`, when given, is its whole environment."""

    def __init__(self, args=(), stdout=subprocess.PIPE, preexec_fn=None, command=None, env=None):
        self.command = list(command) if command is not None else COMMAND
        self.args = list(args)
        self._stdout_target = stdout
        self._preexec_fn = preexec_fn
        self._env = env
        self.proc = None
        self._out = bytearray()
        self._err = bytearray()
        self._lock = threading.Lock()
        self._grew = threading.Condition(self._lock)
        self._open_fds = {}
        self._thread = None
        self._reported = False  # stop() raised for a sanitizer report already

    def start(self, wait_ready=True, ready=None, what=f"accept on {HOST4}:{PORT}", deadline=START_DEADLINE):
        """Launches the binary. With `wait_ready`, returns once it is ready,
        and raises if the process exits first or `deadline` seconds pass. Ready
        is when `ready()` holds, `what` naming it for the error; by default
        when 127.0.0.1:10000 accepts a connection, and then it refuses to
        start while something else holds the port, since the readiness probe
        would be answered by it."""
        if ready is None:
            if wait_ready and _accepts(HOST4):
                raise RuntimeError(f"port {PORT} is already served by another process")
            ready = functools.partial(_accepts, HOST4)
        self.proc = subprocess.Popen(
            self.command + self.args, stdin=subprocess.DEVNULL,
            stdout=self._stdout_target, stderr=subprocess.PIPE, env=self._env,
            preexec_fn=self._preexec_fn, start_new_session=UNDER_WINE)
        for stream, buf in ((self.proc.stdout, self._out), (self.proc.stderr, self._err)):
            if stream is None:
                continue
            os.set_blocking(stream.fileno(), False)
            self._open_fds[stream.fileno()] = buf
        self._thread = threading.Thread(target=self._pump, daemon=True)
        self._thread.start()
        if not wait_ready:
            return
        give_up = time.monotonic() + deadline
        while True:
            if self.proc.poll() is not None:
                self._fail_start(f"exited with status {self.proc.returncode} before serving")
            if ready():
                return
            if time.monotonic() > give_up:
                self.stop()
                self._fail_start(f"did not {what} within {deadline:g} s")
            time.sleep(0.02)

    def _fail_start(self, what):
        raise RuntimeError(f"{shlex.join(self.command + self.args)} {what}; "
                           f"stdout={self.stdout()!r} stderr={self.stderr()!r}")

    def _drain(self):
        """Moves everything readable right now into the buffers. Runs under
        the lock, so a caller holding it knows that every byte the server had
        written before this call is now in a buffer."""
        for fd, buf in list(self._open_fds.items()):
            while True:
                try:
                    chunk = os.read(fd, 65536)
                except BlockingIOError:
                    break
                if not chunk:
                    del self._open_fds[fd]
                    break
                buf += chunk
        self._grew.notify_all()

    def _pump(self):
        while True:
            with self._lock:
                fds = list(self._open_fds)
            if not fds:
                return
            select.select(fds, [], [], 0.1)
            with self._lock:
                self._drain()

    def _snapshot(self, buf):
        with self._lock:
            self._drain()
            return bytes(buf)

    def stdout(self):
        """Everything written to standard output so far."""
        return self._snapshot(self._out)

    def stderr(self):
        """Everything written to standard error so far."""
        return self._snapshot(self._err)

    def wait_stdout_lines(self, n, timeout=5):
        """Waits until standard output holds at least `n` lines; returns
        whether it did before the timeout."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while self._out.count(b"\n") < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._grew.wait(min(left, 0.1))
                self._drain()
            return True

    def wait_exit(self, timeout=5):
        """Waits for the process to end by itself; returns its status, or None
        if it is still running at the timeout."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        """Kills the process (if still running) and collects its output."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            if UNDER_WINE:
                self._kill_under_wine()
            else:
                self.proc.kill()
        self.proc.wait(10)
        self._thread.join(10)
        with self._lock:
            self._drain()
            self._open_fds.clear()
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream is not None:
                stream.close()
        report = self.sanitizer_report()
        if report and not self._reported:
            self._reported = True
            raise AssertionError(f"{shlex.join(self.command + self.args)} wrote a sanitizer report:\n{report}")

    def sanitizer_report(self):
        """Standard error as text when it holds a sanitizer's report, else ""."""
        err = self.stderr()
        return err.decode(errors="replace") if SANITIZER_REPORT.search(err) else ""

    def _kill_under_wine(self):
        """Kills the process group that the run started in, which holds
        whatever Wine spawned for it. Its sockets belong to the wineserver,
        which closes them a moment after the process dies, so this waits
        (bounded) until the port is free for the next server or holder."""
        os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait(10)
        deadline = time.monotonic() + 5
        while _accepts(HOST4) and time.monotonic() < deadline:
            time.sleep(0.02)

    @property
    def returncode(self):
        return None if self.proc is None else self.proc.returncode


def _accepts(host):
    """Whether host:10000 accepts a connection. The probe then ends its side
    and waits (up to a second) for the server to close too, so that a slow
    server does not still hold the probe's descriptor when a test begins:
    tests that count the server's descriptors would see it freed late."""
    try:
        with socket.create_connection((host, PORT), timeout=1) as sock:
            try:
                sock.shutdown(socket.SHUT_WR)
                sock.recv(1)
            except OSError:
                pass
            return True
    except OSError:
        return False


# The kernel's names for the TCP states that the tests look for.
TCP_ESTABLISHED = "01"
TCP_LISTEN = "0A"



_SYS_PIDFD_GETFD = 438  # the same number on every Linux architecture


def raise_descriptor_limit():
    """A preexec_fn (or a call in the test itself) that raises the soft
    descriptor limit to the hard one, for tests of many connections."""
    import resource  # POSIX only, as are the tests that ask for it
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def borrow_server_socket(pid, matches):
    """A duplicate of the first of the server's sockets for which
    `matches(sock)` holds, taken with pidfd_getfd (Linux 5.6+); None where
    none does or where another process's descriptors cannot be taken."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    try:
        pidfd = os.pidfd_open(pid)
    except (AttributeError, OSError):
        return None
    try:
        for name in os.listdir(f"/proc/{pid}/fd"):
            try:
                if not os.readlink(f"/proc/{pid}/fd/{name}").startswith("socket:"):
                    continue
            except OSError:
                continue
            fd = libc.syscall(_SYS_PIDFD_GETFD, pidfd, int(name), 0)
            if fd < 0:
                return None
            sock = socket.socket(fileno=fd)
            try:
                if matches(sock):
                    return sock
            except OSError:
                pass
            sock.close()
    finally:
        os.close(pidfd)
    return None


def tcp_queues_on_port(state):
    """(bytes waiting to be sent, bytes waiting to be read) of each socket on
    the port in `state`, from the kernel's tables: for a listener, the second
    is the connections waiting to be accepted."""
    queues = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except FileNotFoundError:
            continue
        for row in rows:
            fields = row.split()
            if fields[1].endswith(f":{PORT:04X}") and fields[3] == state:
                sent, read = fields[4].split(":")
                queues.append((int(sent, 16), int(read, 16)))
    return queues


def process_status(pid):
    """The fields of /proc/PID/status as {name: value}."""
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def sanitizer_runtime(pid):
    """The name of the sanitizer runtime mapped into process `pid` (libasan,
    libtsan...), or "" when there is none. Such a runtime holds freed memory
    back and maps shadow memory of its own, so the process's size then says
    nothing about what the program keeps."""
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            name = os.path.basename(line.split()[-1]) if len(line.split()) >= 6 else ""
            match = re.match(r"lib([a-z]san)\.so", name)
            if match:
                return "lib" + match.group(1)
    return ""


def has_ipv6_loopback():
    """Whether this host has ::1 to connect to."""
    if not socket.has_ipv6:
        return False
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind((HOST6, 0))
        return True
    except OSError:
        return False


def require_program(test, program, package, group):
    """The path of `program`, or a skip of `test` that says what is missing
    and which `scripts/setup` group installs it."""
    path = shutil.which(program)
    if path is None:
        test.skipTest(f"{program} is not installed (Debian package {package}; "
                      f"scripts/setup {group} installs it)")
    return path


class ServerTestCase(WireTestCase):
    """One server per test class, started before its first test and killed
    after its last. A class that manages servers itself sets
    `start_server = False`; `server_args` are the binary's arguments and
    `server_options` further keyword arguments of its Server."""

    start_server = True
    server_args = ()
    server_options = {}
    server = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if cls.start_server:
            cls.server = Server(cls.server_args, **cls.server_options)
            try:
                cls.server.start()
            except BaseException:
                cls.server.stop()
                raise

    def tearDown(self):
        # The server of the test (the class's, or one the test put in
        # self.server) must have lived through it and reported no fault, so
        # that a sanitizer's finding fails the test that caused it.
        server = self.server
        if server is not None and server.proc is not None:
            report = server.sanitizer_report()
            if report:
                self.fail(f"the server wrote a sanitizer report:\n{report}")
            if server.proc.poll() is not None:
                self.fail(f"the server exited with status {server.proc.returncode} during the test; "
                          f"stderr={server.stderr()!r}")
        super().tearDown()

    @classmethod
    def tearDownClass(cls):
        if cls.server is not None:
            cls.server.stop()
            cls.server = None
        super().tearDownClass()

    # --- sockets ---------------------------------------------------------

    def connect(self, family=socket.AF_INET):
        """A new connection to the server on 127.0.0.1 (or ::1 for AF_INET6),
        with IO_TIMEOUT on every call; reset when the test ends.

        Closing with a reset leaves no connection in TIME_WAIT on port 10000
        on either side, so the next class's server, or a test that holds the
        port itself, can bind at once whatever this test did."""
        sock = Conn(family, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.addCleanup(sock.close)
        sock.settimeout(IO_TIMEOUT)
        sock.connect((HOST6 if family == socket.AF_INET6 else HOST4, PORT))
        return sock

    def request(self, raw, head_only=False):
        """Sends `raw` on a new connection and returns the one response."""
        sock = self.connect()
        sock.sendall(raw)
        return self.read_response(sock, head_only=head_only)

    # --- the console -----------------------------------------------------

    def console_mark(self):
        """A mark in the server's standard output for console_lines_since."""
        return len(self.server.stdout())

    def console_lines_since(self, mark):
        """How many console lines the server wrote after `mark`. The server
        writes a request's console line before it sends the response, so once
        a response has arrived its line is counted here. Fails if anything
        other than whole console lines was written."""
        since = self.server.stdout()[mark:]
        count = since.count(CONSOLE_LINE)
        self.assertEqual(since, CONSOLE_LINE * count, "unexpected standard output")
        return count

    def serve_all(self, socks, connect, at_once, within):
        """Sends one request on every non-blocking socket of `socks`
        (connecting it first when `connect`), with at most `at_once` under way,
        and reads one greeting's worth from each within `within` seconds,
        with a selector and no threads; returns the responses by socket."""
        sel = selectors.DefaultSelector()
        self.addCleanup(sel.close)
        received = {}
        waiting = list(reversed(socks))
        in_progress = 0
        deadline = time.monotonic() + within

        def start(sock):
            if connect:
                err = sock.connect_ex((HOST4, PORT))
                self.assertIn(err, (0, 115), f"connect failed with errno {err}")  # 115: EINPROGRESS
                sel.register(sock, selectors.EVENT_WRITE)
            else:
                sock.send(GET)
                sel.register(sock, selectors.EVENT_READ)

        while len(received) < len(socks):
            while waiting and in_progress < at_once:
                start(waiting.pop())
                in_progress += 1
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, f"{len(received)} of {len(socks)} connections served in time")
            for key, events in sel.select(min(left, 1.0)):
                sock = key.fileobj
                if events & selectors.EVENT_WRITE:
                    err = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    self.assertEqual(err, 0, f"connect failed with errno {err}")
                    sock.send(GET)  # 27 bytes always fit a new socket's buffer
                    sel.modify(sock, selectors.EVENT_READ)
                    continue
                chunk = sock.recv(65536)
                self.assertTrue(chunk, "a connection was closed before its response")
                got = received.get(sock, b"") + chunk
                received[sock] = got
                if len(got) >= wire_length(GREETING):
                    sel.unregister(sock)
                    in_progress -= 1
        return received

    def held_get(self, probe=HELD_PROBE):
        """A new connection whose GET is not answered within `probe` seconds,
        its console line held back, while the server lives on."""
        sock = self.connect()
        sock.sendall(GET)
        status = self.server.wait_exit(probe)
        self.assertIsNone(status, f"the server ended with status {status} when a console line could "
                                  f"not go out; stderr={self.server.stderr()!r}")
        self.assertEqual(select.select([sock], [], [], 0)[0], [], "answered before its console line was out")
        return sock

    def check_answers_without_console_line(self, rounds):
        """Each answer that needs no console line, on a new connection, in
        `rounds` rounds (a connection goes to each loop in turn)."""
        for round in range(rounds):
            for name, request, expected in NO_CONSOLE_LINE:
                with self.subTest(name, round=round):
                    sock = self.connect()
                    sock.sendall(request)
                    self.assertEqual(self.masked(self.read_response(sock)), expected)

    # --- exchanges -------------------------------------------------------
    #
    # A case is (request bytes, expected bytes with Date masked, whether the
    # server closes after answering).

    def check_answer(self, sock, expected, closes):
        """Checks the bytes that answer what was sent on `sock`. When the
        server closes, nothing may follow `expected`; otherwise the connection
        must still be in step, so a GET sent next gets exactly the greeting.
        Returns the console lines those answers account for."""
        if closes:
            got, closed = self.read_until_close(sock)
            self.assertEqual(self.masked(got), expected)
            self.assertTrue(closed, "connection still open after the answer")
            return greetings_in(expected)
        self.read_expected(sock, expected)
        sock.sendall(GET)
        self.read_expected(sock, GREETING)
        self.assertEqual(sock.pending, b"", "bytes after the greeting")
        return greetings_in(expected) + 1

    def check_exchange(self, request, expected, closes):
        """Sends `request` on a new connection and checks the answer, the
        connection's fate and the console lines (one per greeting)."""
        mark = self.console_mark()
        sock = self.connect()
        sock.sendall(request)
        lines = self.check_answer(sock, expected, closes)
        self.assertEqual(self.console_lines_since(mark), lines)

    def check_cases(self, cases):
        """check_exchange for each (name, request, expected, closes), each
        as a subtest of its own."""
        for name, request, expected, closes in cases:
            with self.subTest(name):
                self.check_exchange(request, expected, closes)
