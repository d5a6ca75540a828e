"""How the service ends on SIGTERM and SIGINT: at once and with no output of
its own. An ordinary process has no handler for them and is ended by the
signal itself. As process 1 of a PID namespace (a container's first
process), where the kernel gives those signals no default action, it ends
with status 128 + the signal's number. The container's own case is in
test_image.py.
"""

import os
import shutil
import signal
import subprocess
import unittest

from harness import COMMAND, UNDER_EMULATOR, UNDER_WINE, Server, ServerTestCase, process_status
from wire import CONSOLE_LINE, GET

STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT)
EXIT_DEADLINE = 10  # seconds for the process to end after the signal


def caught_signals(pid):
    """The signals that process `pid` has handlers for."""
    mask = int(process_status(pid)["SigCgt"], 16)
    return {sig for sig in signal.Signals if mask & (1 << (sig - 1))}


def pid_namespaces_unavailable():
    """Why a new PID namespace cannot be made here, or "" when it can."""
    if shutil.which("unshare") is None:
        return "unshare is not installed (Debian package util-linux)"
    try:
        done = subprocess.run(["unshare", "--pid", "--fork", "--", "true"], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=10)
    except subprocess.TimeoutExpired:
        return "unshare --pid did not finish within 10 s"
    if done.returncode != 0:
        return f"cannot make a PID namespace here: {done.stderr.decode(errors='replace').strip()}"
    return ""


@unittest.skipIf(UNDER_WINE, "POSIX signals; a Windows console program ends on Ctrl+C by the system's default")
class StopSignalTest(ServerTestCase):
    start_server = False

    def run_and_signal(self, sig, command, target):
        """Starts `command`, has one request answered, sends `sig` to the pid
        that `target(server)` names, and returns the server once it has ended."""
        server = Server(command=command)
        self.addCleanup(server.stop)
        server.start()
        self.assertEqual(self.request(GET)[:15], b"HTTP/1.1 200 OK")
        self.assertTrue(server.wait_stdout_lines(1))
        pid = target(server)
        os.kill(pid, sig)
        status = server.wait_exit(EXIT_DEADLINE)
        self.assertIsNotNone(status, f"still running {EXIT_DEADLINE} s after {sig.name}")
        self.assertEqual(server.stdout(), CONSOLE_LINE, "output beyond the console line")
        self.assertEqual(server.stderr(), b"", "output on standard error")
        return server

    def test_an_ordinary_process_is_ended_by_the_signal_itself(self):
        for sig in STOP_SIGNALS:
            with self.subTest(sig.name):
                def no_handler(server):
                    # An emulator catches every signal itself and applies the
                    # emulated program's action; only the status shows it.
                    if not UNDER_EMULATOR:
                        self.assertEqual(caught_signals(server.proc.pid) & set(STOP_SIGNALS), set())
                    return server.proc.pid
                server = self.run_and_signal(sig, COMMAND, no_handler)
                self.assertEqual(server.returncode, -sig)

    def test_process_1_ends_with_128_plus_the_signal(self):
        reason = pid_namespaces_unavailable()
        if reason:
            self.skipTest(reason)
        # unshare forks the binary as process 1 of a new PID namespace, exits
        # with its status, and kills it if unshare itself is killed.
        command = ["unshare", "--pid", "--fork", "--kill-child", "--"] + COMMAND

        def process_1(server):
            with open(f"/proc/{server.proc.pid}/task/{server.proc.pid}/children", encoding="ascii") as f:
                children = f.read().split()
            self.assertEqual(len(children), 1, children)
            return int(children[0])

        for sig in STOP_SIGNALS:
            with self.subTest(sig.name):
                server = self.run_and_signal(sig, command, process_1)
                self.assertEqual(server.returncode, 128 + sig)


if __name__ == "__main__":
    unittest.main()
