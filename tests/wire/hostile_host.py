"""What a hostile host does around the running service, as fixtures for the
wire tests: a pids cgroup that refuses threads, a loop-mounted file system
frozen under standard output, and a small pipe as standard output that the
test reads only when it chooses.

Each fixture removes what it made when the test ends, whatever the test's
outcome: a cgroup once its tasks have left, a freeze before anything else
(a process waiting on a frozen file system cannot even be killed), a mount
after the server is gone. They need a Linux host and root; a test skips,
saying why, where they cannot be had. Under Wine and under an emulator the
limits would reach Wine's or qemu's own threads, not the program's.
"""

import fcntl
import os
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import threading
import time

from harness import UNDER_EMULATOR, UNDER_WINE, Server, ServerTestCase, require_program
from wire import CONSOLE_LINE, GET, GREETING, IO_TIMEOUT

LINUX_ROOT = os.name == "posix" and os.path.isdir("/proc/self") and os.geteuid() == 0
NEEDS_LINUX_ROOT = "needs root on Linux (pids cgroups, loop mounts, other users)"
NATIVE = not UNDER_WINE and not UNDER_EMULATOR
NEEDS_NATIVE = "limits on the process would reach Wine's or qemu's own threads and descriptors"


class OwnServerTestCase(ServerTestCase):
    """A test that starts its own server, under its own trouble."""

    start_server = False

    def run_server(self, **options):
        """Starts a server (Server's options) that is stopped when the test
        ends, and makes it the test's server."""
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

    # How long a response may take before the test looks at the pipe to see
    # whether it is being held back. Not an assertion: a slow response with
    # a pipe that still has room is simply waited for.
    STALL_PROBE = 1.0

    def fill_console_pipe(self, sock, pipe):
        """Sends GET on `sock`, one at a time, until an answer is held back
        because the SmallPipe `pipe` that the server writes is full; returns
        how many were answered before."""
        answered = 0
        for _ in range(pipe.capacity // len(CONSOLE_LINE) + 100):
            sock.sendall(GET)
            readable, _, _ = select.select([sock], [], [], self.STALL_PROBE)
            if not readable and pipe.buffered() + 4096 >= pipe.capacity:
                # Each answered request put its whole line in the pipe before
                # its response left; the held one has not got its line in.
                self.assertEqual(pipe.buffered(), answered * len(CONSOLE_LINE))
                return answered
            self.assertEqual(self.mask_date(self.read_response(sock)), GREETING)
            answered += 1
        self.fail(f"{answered} responses arrived and the pipe never filled")

    def task_count(self):
        """How many threads the server has now."""
        return len(os.listdir(f"/proc/{self.server.proc.pid}/task"))


def read_fd(fd, n, timeout=IO_TIMEOUT):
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

    def add(self, pid):
        """Moves the running process `pid`, every thread of it, into the
        cgroup."""
        with open(os.path.join(self.path, "cgroup.procs"), "w") as f:
            f.write(str(pid))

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


def mounted(test, image, mount_point):
    """Mounts the file system in `image` on `mount_point` through a loop
    device, unmounted when the test ends; skips where that cannot be done."""
    made = subprocess.run(["mount", "-o", "loop", image, mount_point],
                          capture_output=True, text=True, timeout=60)
    if made.returncode != 0:
        test.skipTest(f"cannot mount a loop device here: {made.stderr.strip()}")
    test.addCleanup(subprocess.run, ["umount", mount_point], capture_output=True, timeout=60)


def freezable_file_system(test, size=16 << 20):
    """A fresh ext4 of `size` bytes, loop-mounted for the test; returns its
    mount point. Skips where the tools or loop devices are missing."""
    for program, package in (("mkfs.ext4", "e2fsprogs"), ("fsfreeze", "util-linux"), ("mount", "mount")):
        require_program(test, program, package, "test")
    if not os.path.exists("/dev/loop-control"):
        test.skipTest("no loop devices here (/dev/loop-control)")
    work = tempfile.mkdtemp(prefix="homepage-frozen-")
    test.addCleanup(shutil.rmtree, work, ignore_errors=True)
    image, mount_point = os.path.join(work, "fs.img"), os.path.join(work, "mnt")
    os.mkdir(mount_point)
    with open(image, "wb") as f:
        f.truncate(size)
    subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True, capture_output=True, timeout=60)
    mounted(test, image, mount_point)
    return mount_point


class Freezer:
    """Freezes and thaws one mounted file system. Once armed, it is thawed
    before anything else when the test ends, and by a watchdog should the
    test be killed before its own cleanup gets there."""

    # How long after arming the watchdog thaws: more than any test here takes.
    WATCHDOG = 120

    def __init__(self, test, mount_point):
        self.mount_point = mount_point
        watchdog = subprocess.Popen(["sh", "-c", f'sleep {self.WATCHDOG}; exec fsfreeze -u "$0"', mount_point],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    start_new_session=True)
        test.addCleanup(watchdog.wait, 10)
        test.addCleanup(os.killpg, watchdog.pid, signal.SIGKILL)
        test.addCleanup(self.thaw)

    def freeze(self):
        subprocess.run(["fsfreeze", "-f", self.mount_point], check=True, capture_output=True, timeout=60)

    def thaw(self):
        # Thawing a file system that is not frozen fails, which is fine.
        subprocess.run(["fsfreeze", "-u", self.mount_point], capture_output=True, timeout=60)


class SmallPipe:
    """A pipe of one page (4 KiB) to be the server's standard output: about
    178 console lines fill it. The test holds both ends; the read end is
    non-blocking. Give `write_end` to the server, then `close_write_end()`."""

    def __init__(self, test):
        self.read_end, self.write_end = os.pipe()
        test.addCleanup(os.close, self.read_end)
        test.addCleanup(self.close_write_end)
        os.set_blocking(self.read_end, False)
        fcntl.fcntl(self.write_end, fcntl.F_SETPIPE_SZ, 4096)
        self.capacity = fcntl.fcntl(self.read_end, fcntl.F_GETPIPE_SZ)

    def close_write_end(self):
        if self.write_end is not None:
            os.close(self.write_end)
            self.write_end = None

    def fill(self):
        """Fills the pipe with "x" from the test's end; returns how many
        bytes it took."""
        os.set_blocking(self.write_end, False)
        filler = 0
        try:
            while True:
                filler += os.write(self.write_end, b"x" * 4096)
        except BlockingIOError:
            pass
        # Whoever else writes on this descriptor shares its blocking flag.
        os.set_blocking(self.write_end, True)
        return filler

    def buffered(self):
        """How many bytes wait in the pipe."""
        return struct.unpack("i", fcntl.ioctl(self.read_end, termios.FIONREAD, b"\0\0\0\0"))[0]

    def drain(self):
        """Everything in the pipe right now."""
        data = b""
        while True:
            try:
                chunk = os.read(self.read_end, 65536)
            except BlockingIOError:
                return data
            if not chunk:
                return data
            data += chunk


class PipeReader:
    """Drains a SmallPipe on a thread of its own from start() until the
    test ends, keeping what it read. `written()` is how many bytes the
    server has put in the pipe so far: read, or still waiting in it."""

    def __init__(self, test, pipe):
        self.pipe = pipe
        self.data = bytearray()
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        test.addCleanup(self.stop)

    def start(self):
        self._thread.start()

    def stop(self):
        self._stop.set()
        if self._thread.is_alive():
            self._thread.join(IO_TIMEOUT)

    def _run(self):
        while not self._stop.is_set():
            select.select([self.pipe.read_end], [], [], 0.05)
            with self._lock:
                self.data += self.pipe.drain()

    def written(self):
        with self._lock:
            return len(self.data) + self.pipe.buffered()

    def lines_written(self, after=0):
        """Console lines the server has put in the pipe past its first
        `after` bytes (the test's filler)."""
        return (self.written() - after) // len(CONSOLE_LINE)

    def read(self):
        with self._lock:
            return bytes(self.data)


def console_file(test, path):
    """A descriptor of `path` (made if need be) opened for appending, as a
    shell's `>>` gives a program; closed when the test ends, so pass it to
    the server that the test starts."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    test.addCleanup(os.close, fd)
    return fd


def on_one_cpu():
    """A preexec_fn that pins the child to one CPU of the test's: the
    server then runs one loop, which also accepts."""
    cpu = min(os.sched_getaffinity(0))
    return lambda: os.sched_setaffinity(0, {cpu})
