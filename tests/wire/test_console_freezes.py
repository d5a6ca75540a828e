"""A console file frozen and thawed again and again under steady traffic, on
the real binary: standard output a file on a loop-mounted file system that
a snapshot tool freezes for a moment, many times over, while keep-alive
clients on every loop keep asking for the greeting.

Each greeting must arrive only once its line is in the file, the file must
hold one whole line per greeting and nothing else, and once the last thaw
has passed the server must be back to the threads it started with. Run on a
ThreadSanitizer build too (label "concurrency"): the sanitizer halts the
server on the first data race, and the harness fails a test whose server
died.

It needs root on Linux (a loop mount, fsfreeze); it says why it skips.
"""

import os
import threading
import time
import unittest

from hostile_host import (LINUX_ROOT, NATIVE, NEEDS_LINUX_ROOT, NEEDS_NATIVE, Freezer, OwnServerTestCase,
                          console_file, freezable_file_system)
from wire import CONSOLE_LINE, GET, GREETING, IO_TIMEOUT

# Connections that reach every loop twice: they go to the loops in turn.
CLIENTS = 2 * len(os.sched_getaffinity(0))


@unittest.skipUnless(NATIVE, NEEDS_NATIVE)
@unittest.skipUnless(LINUX_ROOT, NEEDS_LINUX_ROOT)
class RepeatedFreezeTest(OwnServerTestCase):
    ROUNDS = 20
    # Each freeze outlasts two looks of a monitor that looks every 100 ms, so
    # a loop whose write waits on it is one that a monitor would retake;
    # between freezes the clients get a moment of free traffic.
    FROZEN = 0.25
    THAWED = 0.15
    # How long the server may take to be back to its threads after the last
    # thaw: the threads that waited finish their lines and end.
    SETTLE = 5.0

    def test_each_greeting_follows_its_line_through_twenty_freezes_and_threads_come_back(self):
        mount_point = freezable_file_system(self)
        console = os.path.join(mount_point, "console")
        self.run_server(stdout=console_file(self, console))
        # What start-up made, once it is done.
        time.sleep(0.2)
        threads_at_start = self.task_count()

        lock = threading.Lock()
        greetings = [0]
        faults = []
        stop = threading.Event()

        served = [0] * CLIENTS

        def client(i, sock):
            """GET after GET on one keep-alive connection until told to stop;
            each greeting counted, and checked against the file."""
            try:
                while not stop.is_set():
                    sock.sendall(GET)
                    # A freeze holds the answer back; the deadline is for
                    # one that never comes.
                    answer = self.read_response(sock, timeout=IO_TIMEOUT + self.FROZEN)
                    with lock:
                        greetings[0] += 1
                        lines = os.stat(console).st_size // len(CONSOLE_LINE)
                        if lines < greetings[0]:
                            faults.append(f"greeting {greetings[0]} arrived with {lines} lines in the file")
                    if self.masked(answer) != GREETING:
                        faults.append(f"not the greeting: {answer!r}")
                    served[i] += 1
            except BaseException as e:  # an assertion of the reader, a reset
                faults.append(f"client stopped: {e}")

        socks = [self.connect() for _ in range(CLIENTS)]
        threads = [threading.Thread(target=client, args=(i, sock), daemon=True) for i, sock in enumerate(socks)]
        for thread in threads:
            thread.start()
        self.addCleanup(lambda: [thread.join(IO_TIMEOUT) for thread in threads])
        self.addCleanup(stop.set)

        freezer = Freezer(self, mount_point)
        for _ in range(self.ROUNDS):
            time.sleep(self.THAWED)
            freezer.freeze()
            time.sleep(self.FROZEN)
            freezer.thaw()
            if faults:
                break
        time.sleep(self.THAWED)
        stop.set()
        for thread in threads:
            thread.join(2 * IO_TIMEOUT)
        self.assertFalse(any(thread.is_alive() for thread in threads), "a client is stuck")
        self.assertEqual(faults, [])
        self.assert_alive("after the freezes")
        self.assertNotIn(0, served, "a client that got no greeting through tells nothing")

        with open(console, "rb") as f:
            self.assertEqual(f.read(), CONSOLE_LINE * greetings[0], "not one whole line per greeting")

        deadline = time.monotonic() + self.SETTLE
        while (threads_now := self.task_count()) != threads_at_start and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(threads_now, threads_at_start,
                         f"threads {threads_at_start} after start-up, {threads_now} {self.SETTLE:g} s "
                         f"after the last thaw ({greetings[0]} greetings through {self.ROUNDS} freezes)")


if __name__ == "__main__":
    unittest.main()
