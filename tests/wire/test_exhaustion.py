"""What runs out or blocks around the running service, on the real binary: a
thread that cannot be started, a standard output file whose writes wait, and
descriptors that run out before the first log line is stamped.

None of these may end the process or stop a loop from serving what needs no
console line; the answers behind a console line that cannot go out yet wait
for it, and go out once the trouble has passed, without another request.

They need a Linux host and root: a pids cgroup limits the server's threads, a
loop-mounted file system is frozen under its standard output, and the server
runs as another user or with a descriptor limit. Each test says why when it
skips. Under Wine and under an emulator the limits would reach Wine's or
qemu's own threads and descriptors, not the program's.
"""

import datetime
import fcntl
import os
import re
import resource
import select
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest
import zoneinfo

from harness import COMMAND, UNDER_EMULATOR, UNDER_WINE, Server, ServerTestCase, require_program
from wire import CONSOLE_LINE, GET, GREETING, IO_TIMEOUT, raw_answer, redirect

LINUX_ROOT = os.name == "posix" and os.path.isdir("/proc/self") and os.geteuid() == 0
NEEDS_LINUX_ROOT = "needs root on Linux (pids cgroups, loop mounts, other users)"
NATIVE = not UNDER_WINE and not UNDER_EMULATOR
NEEDS_NATIVE = "limits on the process would reach Wine's or qemu's own threads and descriptors"

# An unprivileged user: the overflow user, which owns nothing.
NOBODY = 65534

# Answers that write no console line, each asked on a connection of its own.
NO_CONSOLE_LINE = [
    ("redirect", b"GET //a HTTP/1.1\r\nHost: h\r\n\r\n", redirect(b"/a")),
    ("raw 400", b"GET / HTTP/1.1\r\nHost: h\r\nno colon\r\n\r\n",
     raw_answer(b"400 Bad Request", b"400 Bad Request")),
    ("OPTIONS *", b"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
     b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <DATE>\r\n\r\n"),
]

# How long a GET is watched to see that its answer is held back. Not an
# assertion of speed: an answer that came this late would still be wrong.
HELD_PROBE = 0.5


class ExhaustionTestCase(ServerTestCase):
    # Each test starts its own server, under its own trouble.
    start_server = False

    def run_server(self, **options):
        """Starts a server that is stopped when the test ends."""
        server = Server(**options)
        self.addCleanup(server.stop)
        self.server = server
        try:
            server.start()
        except RuntimeError as e:
            self.fail(str(e))
        return server

    def assert_alive(self, what):
        status = self.server.wait_exit(0)
        self.assertIsNone(status, f"the server ended with status {status} {what}; "
                                  f"stderr={self.server.stderr()!r}")

    def held_get(self):
        """A connection whose GET is not answered, its console line held."""
        sock = self.connect()
        sock.sendall(GET)
        status = self.server.wait_exit(HELD_PROBE)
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


def _read_fd(fd, n, timeout=IO_TIMEOUT):
    """Up to `n` bytes from the non-blocking descriptor `fd`, waiting until
    that many have come or `timeout` passes."""
    data = b""
    deadline = time.monotonic() + timeout
    while len(data) < n and (left := deadline - time.monotonic()) > 0:
        select.select([fd], [], [], left)
        try:
            chunk = os.read(fd, n - len(data))
        except BlockingIOError:
            continue
        if not chunk:
            break
        data += chunk
    return data


def _others_may_run(path):
    """Whether a user other than the owner may run `path`: every directory on
    the way searchable and the file executable by others."""
    path = os.path.realpath(path)
    if not os.stat(path).st_mode & stat.S_IXOTH:
        return False
    while (parent := os.path.dirname(path)) != path:
        if not os.stat(parent).st_mode & stat.S_IXOTH:
            return False
        path = parent
    return True


class PidsCgroup:
    """A pids cgroup of the test's own, removed when the test ends: made under
    the test's place in the pids controller's hierarchy (cgroup v1) or the
    unified one (cgroup v2, where the controller is enabled for children).
    The test skips where neither allows it."""

    def __init__(self, test):
        for parent in self._parents():
            path = os.path.join(parent, f"homepage-test-{os.getpid()}")
            try:
                os.mkdir(path)
            except OSError:
                continue
            if os.path.exists(os.path.join(path, "pids.max")):
                self.path = path
                # Removed once every task has left, after the server's stop.
                test.addCleanup(os.rmdir, path)
                return
            os.rmdir(path)
        test.skipTest("no pids cgroup can be made here (a pids controller, mounted writable)")

    @staticmethod
    def _parents():
        mounts = {}
        with open("/proc/self/mountinfo") as f:
            for line in f:
                left, _, right = line.partition(" - ")
                fstype, _, options = right.split()[:3]
                point = left.split()[4]
                if fstype == "cgroup" and "pids" in options.split(","):
                    mounts["pids"] = point
                elif fstype == "cgroup2":
                    mounts.setdefault("", point)
        with open("/proc/self/cgroup") as f:
            for line in f:
                _, controllers, path = line.rstrip("\n").split(":", 2)
                key = "pids" if "pids" in controllers.split(",") else controllers
                if key in mounts:
                    yield os.path.join(mounts[key], path.lstrip("/"))

    def limit(self, value):
        with open(os.path.join(self.path, "pids.max"), "w") as f:
            f.write(str(value))

    def tasks(self):
        with open(os.path.join(self.path, "pids.current")) as f:
            return int(f.read())

    def entry(self, user=None):
        """A preexec_fn that moves the child into the cgroup, then makes it
        `user` (with that user's group and no other)."""
        procs = os.path.join(self.path, "cgroup.procs")

        def enter():
            with open(procs, "w") as f:
                f.write("0")
            if user is not None:
                os.setgroups([])
                os.setgid(user)
                os.setuid(user)
        return enter


@unittest.skipUnless(NATIVE, NEEDS_NATIVE)
@unittest.skipUnless(LINUX_ROOT, NEEDS_LINUX_ROOT)
class ThreadLimitTest(ExhaustionTestCase):
    """The server in a pids cgroup whose limit leaves it no thread to start,
    as a container runtime's pids limit can."""

    def test_a_console_line_whose_thread_cannot_start_waits_until_it_can(self):
        if not _others_may_run(COMMAND[0]):
            self.skipTest(f"{COMMAND[0]} cannot be run by another user")
        cgroup = PidsCgroup(self)
        # A pipe made by root is root's, mode 0600: the server, running as
        # another user, cannot open it again for writes of its own, so every
        # console line goes through the console's thread. It starts full, so
        # that a line waits however that thread is started, and nothing can
        # write it on a loop without stalling the loop.
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        os.set_blocking(read_end, False)
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
        os.set_blocking(write_end, False)
        filler = 0
        try:
            while True:
                filler += os.write(write_end, b"x" * 4096)
        except BlockingIOError:
            pass
        os.set_blocking(write_end, True)
        try:
            self.run_server(stdout=write_end, preexec_fn=cgroup.entry(user=NOBODY))
        finally:
            os.close(write_end)
        cgroup.limit(cgroup.tasks())

        held = self.held_get()
        self.check_answers_without_console_line(rounds=2)
        self.assertEqual(select.select([held], [], [], 0)[0], [], "answered before its console line was out")

        # Once a thread can be started and the pipe has room, the line goes
        # out, and its answer follows, with no other request to set them going.
        cgroup.limit("max")
        self.assertEqual(_read_fd(read_end, filler), b"x" * filler)
        self.assertEqual(self.mask_date(self.read_response(held)), GREETING)
        self.assertEqual(_read_fd(read_end, len(CONSOLE_LINE)), CONSOLE_LINE)
        held.sendall(GET)
        self.assertEqual(self.mask_date(self.read_response(held)), GREETING)
        self.assertEqual(_read_fd(read_end, len(CONSOLE_LINE)), CONSOLE_LINE)
        self.assert_alive("after the limit was raised")

    def test_a_server_that_can_start_no_thread_serves_on_the_start_up_thread(self):
        cgroup = PidsCgroup(self)
        cgroup.limit(1)
        self.run_server(preexec_fn=cgroup.entry())
        mark = self.console_mark()
        # More connections than there are CPUs: none may be handed to a loop
        # that has no thread to run it.
        count = 2 * (os.cpu_count() or 1)
        for i in range(count):
            with self.subTest(connection=i):
                self.assertEqual(self.mask_date(self.request(GET)), GREETING)
        self.check_answers_without_console_line(rounds=2)
        self.assertEqual(self.console_lines_since(mark), count)
        self.assert_alive("with no thread to start")


def _mounted(test, image, mount_point):
    """Mounts the file system in `image` on `mount_point` through a loop
    device, unmounted when the test ends; skips where that cannot be done."""
    made = subprocess.run(["mount", "-o", "loop", image, mount_point],
                          capture_output=True, text=True, timeout=60)
    if made.returncode != 0:
        test.skipTest(f"cannot mount a loop device here: {made.stderr.strip()}")
    test.addCleanup(subprocess.run, ["umount", mount_point], capture_output=True, timeout=60)


@unittest.skipUnless(NATIVE, NEEDS_NATIVE)
@unittest.skipUnless(LINUX_ROOT, NEEDS_LINUX_ROOT)
class FrozenConsoleFileTest(ExhaustionTestCase):
    """Standard output a file on a frozen file system, as a snapshot backup
    leaves it for a while: every write to it waits until the thaw."""

    # A process that waits on a frozen file system cannot even be killed, so
    # a watchdog thaws it this long after the freeze should the test itself
    # be killed before its own cleanup thaws it.
    WATCHDOG = 120

    def freeze(self, mount_point):
        """Freezes the file system; it is thawed before anything else when
        the test ends, and by the watchdog should the test not get there."""
        watchdog = subprocess.Popen(["sh", "-c", f'sleep {self.WATCHDOG}; exec fsfreeze -u "$0"', mount_point],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    start_new_session=True)
        self.addCleanup(watchdog.wait, 10)
        self.addCleanup(os.killpg, watchdog.pid, signal.SIGKILL)
        self.addCleanup(self.thaw, mount_point)
        subprocess.run(["fsfreeze", "-f", mount_point], check=True, capture_output=True, timeout=60)

    @staticmethod
    def thaw(mount_point):
        # Thawing a file system that is not frozen fails, which is fine.
        subprocess.run(["fsfreeze", "-u", mount_point], capture_output=True, timeout=60)

    def test_a_console_file_that_blocks_holds_back_only_the_answers_behind_its_lines(self):
        for program, package in (("mkfs.ext4", "e2fsprogs"), ("fsfreeze", "util-linux"), ("mount", "mount")):
            require_program(self, program, package, "test")
        if not os.path.exists("/dev/loop-control"):
            self.skipTest("no loop devices here (/dev/loop-control)")
        work = tempfile.mkdtemp(prefix="homepage-frozen-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        image, mount_point = os.path.join(work, "fs.img"), os.path.join(work, "mnt")
        os.mkdir(mount_point)
        with open(image, "wb") as f:
            f.truncate(16 << 20)
        subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True, capture_output=True, timeout=60)
        _mounted(self, image, mount_point)
        console = os.path.join(mount_point, "console")
        out = os.open(console, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        # On one CPU the server has one loop, which also accepts: a write
        # that waits on it would leave nothing else to serve anybody.
        cpu = min(os.sched_getaffinity(0))
        try:
            self.run_server(stdout=out, preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
        finally:
            os.close(out)
        self.assertEqual(self.mask_date(self.request(GET)), GREETING)

        self.freeze(mount_point)
        held = self.held_get()
        self.check_answers_without_console_line(rounds=1)
        self.assert_alive("while its standard output was frozen")

        self.thaw(mount_point)
        self.assertEqual(self.mask_date(self.read_response(held)), GREETING)
        held.sendall(GET)
        self.assertEqual(self.mask_date(self.read_response(held)), GREETING)
        with open(console, "rb") as f:
            self.assertEqual(f.read(), CONSOLE_LINE * 3)


def _limit_descriptors(limit):
    def lower():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    return lower


@unittest.skipUnless(NATIVE, NEEDS_NATIVE)
@unittest.skipUnless(os.name == "posix" and hasattr(resource, "prlimit"), "needs descriptor limits (Linux)")
class LogTimeZoneTest(ExhaustionTestCase):
    """The log's time stamps are local time, even when the first line comes
    at a moment with no descriptor to spare."""

    # A zone far from UTC with no daylight saving time.
    ZONE = "Asia/Tokyo"
    DESCRIPTOR_LIMIT = 64
    CONNECTIONS = DESCRIPTOR_LIMIT + 16
    NOTICE = re.compile(rb"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) http: Accept error: .*Too many open files; "
                        rb"retrying in 5ms\n")
    # Between the test's clock and the stamp: a second's rounding each way.
    SKEW = datetime.timedelta(seconds=2)

    def test_the_first_accept_notice_is_stamped_in_local_time_when_descriptors_ran_out(self):
        try:
            zone = zoneinfo.ZoneInfo(self.ZONE)
        except zoneinfo.ZoneInfoNotFoundError:
            self.skipTest(f"no zoneinfo for {self.ZONE} (Debian package tzdata)")
        self.run_server(preexec_fn=_limit_descriptors(self.DESCRIPTOR_LIMIT),
                        env={**os.environ, "TZ": self.ZONE})
        before = datetime.datetime.now(zone)
        for _ in range(self.CONNECTIONS):
            self.connect().sendall(GET)
        deadline = time.monotonic() + IO_TIMEOUT
        while not (notice := self.NOTICE.match(self.server.stderr())) and time.monotonic() < deadline:
            time.sleep(0.01)
        after = datetime.datetime.now(zone)
        self.assertIsNotNone(notice, f"no accept notice first on standard error: {self.server.stderr()!r}")
        stamp = datetime.datetime.strptime(notice.group(1).decode(), "%Y/%m/%d %H:%M:%S").replace(tzinfo=zone)
        self.assertTrue(before - self.SKEW <= stamp <= after + self.SKEW,
                        f"stamped {notice.group(1).decode()}, where local time in {self.ZONE} was "
                        f"{before:%Y/%m/%d %H:%M:%S} (UTC {before.astimezone(datetime.timezone.utc):%H:%M:%S})")


if __name__ == "__main__":
    unittest.main()
