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
import stat
import time
import unittest
import zoneinfo

from harness import COMMAND
from hostile_host import (LINUX_ROOT, NATIVE, NEEDS_LINUX_ROOT, NEEDS_NATIVE, Freezer, OwnServerTestCase, PidsCgroup,
                          console_file, freezable_file_system, on_one_cpu, read_fd)
from wire import CONSOLE_LINE, GET, GREETING, IO_TIMEOUT

# An unprivileged user: the overflow user, which owns nothing.
NOBODY = 65534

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


@unittest.skipUnless(NATIVE, NEEDS_NATIVE)
@unittest.skipUnless(LINUX_ROOT, NEEDS_LINUX_ROOT)
class ThreadLimitTest(OwnServerTestCase):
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
        self.assertEqual(read_fd(read_end, filler), b"x" * filler)
        self.assertEqual(self.mask_date(self.read_response(held)), GREETING)
        self.assertEqual(read_fd(read_end, len(CONSOLE_LINE)), CONSOLE_LINE)
        held.sendall(GET)
        self.assertEqual(self.mask_date(self.read_response(held)), GREETING)
        self.assertEqual(read_fd(read_end, len(CONSOLE_LINE)), CONSOLE_LINE)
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


@unittest.skipUnless(NATIVE, NEEDS_NATIVE)
@unittest.skipUnless(LINUX_ROOT, NEEDS_LINUX_ROOT)
class FrozenConsoleFileTest(OwnServerTestCase):
    """Standard output a file on a frozen file system, as a snapshot backup
    leaves it for a while: every write to it waits until the thaw."""

    def test_a_console_file_that_blocks_holds_back_only_the_answers_behind_its_lines(self):
        mount_point = freezable_file_system(self)
        console = os.path.join(mount_point, "console")
        # On one CPU the server has one loop, which also accepts: a write
        # that waits on it would leave nothing else to serve anybody.
        self.run_server(stdout=console_file(self, console), preexec_fn=on_one_cpu())
        self.assertEqual(self.mask_date(self.request(GET)), GREETING)

        freezer = Freezer(self, mount_point)
        freezer.freeze()
        held = self.held_get()
        self.check_answers_without_console_line(rounds=1)
        self.assert_alive("while its standard output was frozen")

        freezer.thaw()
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
class LogTimeZoneTest(OwnServerTestCase):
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
