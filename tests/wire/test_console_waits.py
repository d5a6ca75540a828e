"""Answers that wait for their console line while the host stands in the
way, on the real binary: a full standard output pipe and a frozen standard
output file, with no thread to spare for either, a client that resets while
its answers wait, and many connections waiting at once.

What must hold each time: an answer that needs no console line goes out at
once; an answer that needs one waits for it, goes out after it once the
stream takes it, with no other request to set it going; no request behind a
waiting answer is handled; every console line is whole and there is one per
greeting; and what the waiting cost is given back.

The pids cgroup and the frozen file system need root on Linux; each test
says why it skips. Under Wine and under an emulator the limits would reach
Wine's or qemu's own threads, not the program's.
"""

import os
import select
import time
import unittest

from harness import HELD_PROBE, TCP_ESTABLISHED, process_status, sanitizer_runtime, tcp_queues_on_port
from hostile_host import (LINUX_ROOT, NATIVE, NEEDS_LINUX_ROOT, NEEDS_NATIVE, Freezer, OwnServerTestCase, PidsCgroup,
                          PipeReader, SmallPipe, console_file, freezable_file_system, on_one_cpu)
from wire import CONSOLE_LINE, GET, GREETING, IO_TIMEOUT

# The server runs one loop per CPU it may use; connections go to the loops
# in turn, so this many new connections in a row reach every loop.
EVERY_LOOP = 2 * len(os.sched_getaffinity(0))


def _both(first, second):
    """A preexec_fn that runs `first`, then `second`."""
    def run():
        first()
        second()
    return run


def _wait_for(condition, timeout=IO_TIMEOUT, step=0.02):
    """Whether `condition()` came to hold within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


@unittest.skipUnless(NATIVE, NEEDS_NATIVE)
@unittest.skipUnless(LINUX_ROOT, NEEDS_LINUX_ROOT)
class FullPipeNoThreadToSpareTest(OwnServerTestCase):
    """A container's pids limit reached after start-up, and a paused reader
    on a small standard output pipe."""

    # Connections that each pipeline this many GETs while the pipe is full:
    # with the one that filled it, about 180 greetings held at once.
    HELD_CONNECTIONS = 60
    PIPELINED = 3

    def test_held_greetings_follow_their_lines_once_the_pipe_drains_with_no_thread_to_spare(self):
        cgroup = PidsCgroup(self)
        pipe = SmallPipe(self)
        self.run_server(stdout=pipe.write_end)
        pipe.close_write_end()
        # Put in a container's limit once it runs: from here on the system
        # refuses it any further thread.
        cgroup.add(self.server.proc.pid)
        cgroup.limit(cgroup.tasks())

        first = self.connect()
        answered = self.fill_console_pipe(first, pipe)
        held = [(first, 1)]
        for _ in range(self.HELD_CONNECTIONS):
            sock = self.connect()
            sock.sendall(GET * self.PIPELINED)
            held.append((sock, self.PIPELINED))
        self.assert_alive("while its console pipe was full")
        self.assertEqual(select.select([s for s, _ in held], [], [], HELD_PROBE)[0], [],
                         "answered before its console line was out")
        self.check_answers_without_console_line(rounds=2)
        self.assertEqual(select.select([s for s, _ in held], [], [], 0)[0], [],
                         "answered before its console line was out")
        self.assertEqual(pipe.buffered(), answered * len(CONSOLE_LINE))

        # The reader comes back, the limit stays. Each held greeting arrives,
        # and when it does its line is in the pipe already.
        reader = PipeReader(self, pipe)
        reader.start()
        greetings = answered
        for i, (sock, count) in enumerate(held):
            for n in range(count):
                self.assertEqual(self.mask_date(self.read_response(sock)), GREETING,
                                 f"held connection {i}, request {n}")
                greetings += 1
                self.assertGreaterEqual(reader.lines_written(), greetings, "a greeting before its line")
        # The connections go on, and new ones are served, lines and all.
        for sock, _ in held[:EVERY_LOOP]:
            sock.sendall(GET)
            self.assertEqual(self.mask_date(self.read_response(sock)), GREETING)
            greetings += 1
        for i in range(EVERY_LOOP):
            with self.subTest(new_connection=i):
                self.assertEqual(self.mask_date(self.request(GET)), GREETING)
                greetings += 1
        self.check_answers_without_console_line(rounds=1)
        _wait_for(lambda: reader.written() >= greetings * len(CONSOLE_LINE))
        self.assertEqual(reader.read(), CONSOLE_LINE * greetings)
        self.assert_alive("after its console pipe drained")


@unittest.skipUnless(NATIVE, NEEDS_NATIVE)
@unittest.skipUnless(LINUX_ROOT, NEEDS_LINUX_ROOT)
class FrozenFileNoThreadToSpareTest(OwnServerTestCase):
    """Standard output a file on a file system frozen for a snapshot, on a
    server with one loop and a pids limit that leaves it no further thread."""

    def test_a_frozen_console_file_stalls_nothing_but_the_answer_behind_its_line(self):
        mount_point = freezable_file_system(self)
        console = os.path.join(mount_point, "console")
        cgroup = PidsCgroup(self)
        # One CPU: one loop, which also accepts. Were its write left to wait
        # on it, nobody at all would be served.
        self.run_server(stdout=console_file(self, console), preexec_fn=_both(cgroup.entry(), on_one_cpu()))
        self.assertEqual(self.mask_date(self.request(GET)), GREETING)
        cgroup.limit(cgroup.tasks())

        freezer = Freezer(self, mount_point)
        freezer.freeze()
        held = self.held_get()
        # Fresh connections, accepted and answered while the line waits.
        self.check_answers_without_console_line(rounds=1)
        self.assertEqual(select.select([held], [], [], 0)[0], [], "answered before its console line was out")
        self.assert_alive("while its standard output was frozen")

        freezer.thaw()
        self.assertEqual(self.mask_date(self.read_response(held)), GREETING)
        held.sendall(GET)
        self.assertEqual(self.mask_date(self.read_response(held)), GREETING)
        self.assertEqual(self.mask_date(self.request(GET)), GREETING)
        with open(console, "rb") as f:
            self.assertEqual(f.read(), CONSOLE_LINE * 4)


@unittest.skipUnless(NATIVE, "under Wine and qemu the console pipe is written through their layers, not by the program")
@unittest.skipUnless(os.name == "posix", "needs a POSIX pipe as standard output")
class ResetBehindHeldAnswerTest(OwnServerTestCase):
    """A client pipelines GETs while standard output is blocked, then resets
    its connection. Only the first request may have been handled: the ones
    behind its answer, which waits for its line, are never read."""

    CASES = [("3 pipelined GETs", 3), ("100 pipelined GETs", 100)]
    # How long the pipe must stay quiet before its lines are counted: the
    # server has nothing left to write by then.
    SETTLE = 1.0

    def test_requests_behind_an_answer_that_waits_for_its_line_are_not_handled(self):
        pipe = SmallPipe(self)
        self.run_server(stdout=pipe.write_end)
        for name, count in self.CASES:
            with self.subTest(name):
                # The pipe full, and a line waiting for it on every loop.
                filler = pipe.fill()
                held = []
                for _ in range(EVERY_LOOP):
                    held.append(self.connect())
                    held[-1].sendall(GET)
                sock = self.connect()
                sock.sendall(GET * count)
                self.assertIsNone(self.server.wait_exit(HELD_PROBE))
                self.assertEqual(select.select(held + [sock], [], [], 0)[0], [], "answered before its line was out")
                sock.close()  # a reset: the harness's sockets linger 0
                self.check_answers_without_console_line(rounds=1)

                # Drained, the pipe takes every line there is: the held
                # answers follow theirs; then one GET more on each loop.
                reader = PipeReader(self, pipe)
                reader.start()
                for other in held:
                    self.assertEqual(self.mask_date(self.read_response(other)), GREETING)
                for _ in range(EVERY_LOOP):
                    self.assertEqual(self.mask_date(self.request(GET)), GREETING)
                self._settle(reader)
                reader.stop()
                out = reader.read() + pipe.drain()
                self.assertEqual(out[:filler], b"x" * filler)
                lines = out[filler:].count(CONSOLE_LINE)
                self.assertEqual(out[filler:], CONSOLE_LINE * lines, "not whole console lines")
                others = 2 * EVERY_LOOP
                self.assertGreaterEqual(lines, others)
                self.assertLessEqual(lines - others, 1, "console lines from the connection that reset")
                self.assert_alive("after the reset")

    def _settle(self, reader):
        """Waits until nothing new has come for SETTLE seconds (bounded)."""
        deadline = time.monotonic() + 10 * self.SETTLE
        seen, since = reader.written(), time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(0.05)
            now = reader.written()
            if now != seen:
                seen, since = now, time.monotonic()
            elif time.monotonic() - since >= self.SETTLE:
                return
        self.fail("standard output never settled")


def _readable(socks):
    """Those of `socks` that have something to read (or an end) right now;
    poll, since their descriptors may lie beyond select's reach."""
    poller = select.poll()
    for sock in socks:
        poller.register(sock, select.POLLIN)
    return [fd for fd, _ in poller.poll(0)]


def _rss_kib(pid):
    return int(process_status(pid)["VmRSS"].split()[0])


@unittest.skipUnless(NATIVE, "under Wine and qemu most of the size of the process is theirs")
@unittest.skipUnless(os.path.isdir("/proc/self"), "needs /proc (Linux) to read the size of the server")
class HeldConnectionsMemoryTest(OwnServerTestCase):
    """Many connections wait at once for their console lines behind a full
    pipe. While they wait each keeps its answer and little else; once they are
    answered and gone the server is back at the size that the same
    connections, served with no wait, leave it at."""

    CONNECTIONS = 1500
    # What one waiting connection may cost: its answer (about 130 bytes) and
    # its place in the loop, with room for the allocator's rounding; a read
    # block (8 KiB) or a response kept per waiting connection is far beyond.
    WAITING_KIB_EACH = 2
    # What may be left once they have gone, beyond the size after the same
    # round with no wait: the allocator's slack, not a per-connection cost
    # (1,500 connections kept at 700 bytes each would be this much).
    LEFT_KIB = 1024

    def open_with_gets(self):
        socks = []
        for _ in range(self.CONNECTIONS):
            sock = self.connect()
            sock.sendall(GET)
            socks.append(sock)
        return socks

    def wait_all_read(self):
        """Waits until the server has accepted every connection and read its
        GET: every established socket on its side has an empty receive
        queue."""
        def all_read():
            server_side = tcp_queues_on_port(TCP_ESTABLISHED)
            return len(server_side) >= self.CONNECTIONS and all(read == 0 for _, read in server_side)
        return _wait_for(all_read, timeout=30)

    def answer_and_close(self, socks, descriptors):
        """Reads each greeting, resets each connection, and waits until the
        server is back to `descriptors` open descriptors: it has let every
        one of them go."""
        for i, sock in enumerate(socks):
            self.assertEqual(self.mask_date(self.read_response(sock)), GREETING, f"connection {i}")
            sock.close()
        fds = f"/proc/{self.server.proc.pid}/fd"
        self.assertTrue(_wait_for(lambda: len(os.listdir(fds)) <= descriptors, timeout=30),
                        f"the server still holds {len(os.listdir(fds))} descriptors, {descriptors} before")

    def settled_rss(self, pid):
        """The server's resident size once it has been still for a moment."""
        time.sleep(0.5)
        return _rss_kib(pid)

    def test_connections_held_by_a_full_console_pipe_give_back_what_they_took(self):
        pipe = SmallPipe(self)
        reader = PipeReader(self, pipe)
        server = self.run_server(stdout=pipe.write_end)
        pid = server.proc.pid
        if runtime := sanitizer_runtime(pid):
            self.skipTest(f"the server runs with {runtime}, which keeps memory back and maps shadow memory")
        reader.start()
        at_start = _rss_kib(pid)
        # A GET on each loop first, so that whatever the first lines open
        # is open before the server's descriptors are counted.
        for _ in range(EVERY_LOOP):
            sock = self.connect()
            sock.sendall(GET)
            self.assertEqual(self.mask_date(self.read_response(sock)), GREETING)
            sock.close()
        time.sleep(0.2)
        descriptors = len(os.listdir(f"/proc/{pid}/fd"))

        # The same round of connections with nothing in the way first: the
        # size it leaves the server at is the resting size that the round
        # with a wait is held to.
        self.answer_and_close(self.open_with_gets(), descriptors)
        rest = self.settled_rss(pid)

        # The reader stops and the pipe fills: every GET of the round waits.
        reader.stop()
        self.assertEqual(reader.read() + pipe.drain(), CONSOLE_LINE * (EVERY_LOOP + self.CONNECTIONS))
        filler = pipe.fill()
        socks = self.open_with_gets()
        self.assertTrue(self.wait_all_read(), "the server did not read every GET")
        self.assertEqual(_readable(socks), [], "answered before its console line was out")
        waiting = self.settled_rss(pid)

        # Drained, the pipe takes every line; every GET is answered.
        reader = PipeReader(self, pipe)
        reader.start()
        self.answer_and_close(socks, descriptors)
        after = self.settled_rss(pid)
        self.assertTrue(_wait_for(lambda: reader.written() >= filler + self.CONNECTIONS * len(CONSOLE_LINE)))
        self.assertEqual(reader.read(), b"x" * filler + CONSOLE_LINE * self.CONNECTIONS)

        figures = (f"resident KiB: {at_start} at start, {rest} after {self.CONNECTIONS} connections served, "
                   f"{waiting} while as many waited for their lines, {after} once they had gone")
        self.assertLessEqual(waiting - rest, self.CONNECTIONS * self.WAITING_KIB_EACH, figures)
        self.assertLessEqual(after - rest, self.LEFT_KIB, figures)
        self.assert_alive("after the round")



@unittest.skipUnless(NATIVE, "under Wine and qemu the threads that switch are theirs too")
@unittest.skipUnless(os.path.isdir("/proc/self/task"), "needs /proc (Linux) to count the server's context switches")
class QuietWatchTest(OwnServerTestCase):
    """Requests one at a time on one keep-alive connection: each costs its
    loop a sleep until the next, and no other thread of the server may wake
    for it. The watch over the console writes looks now and then while they
    come; it is not woken by each of them."""

    REQUESTS = 2000

    def _switches(self):
        total = 0
        for task in os.listdir(f"/proc/{self.server.proc.pid}/task"):
            try:
                with open(f"/proc/{self.server.proc.pid}/task/{task}/status") as status:
                    total += sum(int(line.split()[1]) for line in status
                                 if line.startswith("voluntary_ctxt_switches"))
            except FileNotFoundError:
                pass  # a thread that ended meanwhile
        return total

    def test_a_lone_connection_wakes_only_its_own_loop(self):
        # One CPU, so that one loop serves and accepts; the console is a
        # pipe, which the harness drains.
        self.run_server(preexec_fn=on_one_cpu())
        sock = self.connect()
        sock.sendall(GET)
        self.assertEqual(self.mask_date(self.read_response(sock)), GREETING)
        before = self._switches()
        for _ in range(self.REQUESTS):
            sock.sendall(GET)
            self.read_response(sock)
        woken = self._switches() - before
        # The loop sleeps once a request; other threads wake a few times a
        # second at most, whatever the requests.
        self.assertLess(woken, self.REQUESTS * 1.25,
                        f"{woken} context switches for {self.REQUESTS} requests")


if __name__ == "__main__":
    unittest.main()
