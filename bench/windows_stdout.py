"""What the console's stream costs the Windows build, under Wine.

homepage.exe writes a console line for every greeting. In each round it is
started three times, its standard output once /dev/null, once a pipe that a
reader process (cat into /dev/null, on the client's CPUs) drains, and once a
regular file in a temporary directory, emptied at each start; each time wrk
sends keep-alive requests over a few connections after a warm-up, and the
server's CPU per request counts homepage.exe and the wineserver. The order of
the three rotates from round to round. It prints each mode's medians and
their per-round ratios to /dev/null's, and writes windows-stdout.csv; there
is no target, only the figures. bench/windows runs this after
windows_idle.py, in the same namespace and with the same wineserver.
"""

import csv
import os
import statistics
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from servers import STDOUT_MODES as MODES, console_output  # noqa: E402
from windows_idle import CLIENT_CPUS, CONNECTIONS, DURATION, OUT, ROUNDS, load, start_server  # noqa: E402
from windows_idle import wait_closed, wineserver_pid  # noqa: E402


def measure(mode, scratch):
    """One start of homepage.exe with its standard output to `mode`: the
    load figures after a warm-up."""
    path = os.path.join(scratch, "homepage.stdout")
    out, reader = console_output(mode, path, CLIENT_CPUS)
    try:
        server = start_server(out)
    finally:
        if out is not subprocess.DEVNULL:
            os.close(out)
    try:
        pids = [server.pid, wineserver_pid()]
        load(pids, 1)  # warm-up, not counted
        got = load(pids, DURATION)
    finally:
        server.terminate()
        server.wait()
        if reader is not None:
            reader.wait(timeout=30)
        if mode == "file":
            os.unlink(path)
    wait_closed()
    return got


def main():
    os.makedirs(OUT, exist_ok=True)
    rounds = []
    with tempfile.TemporaryDirectory(prefix="homepage-windows-") as scratch:
        for number in range(1, ROUNDS + 1):
            shift = (number - 1) % len(MODES)
            figures = {}
            for mode in MODES[shift:] + MODES[:shift]:
                figures[mode] = measure(mode, scratch)
            rounds.append(figures)
            print(f"round {number}: " + ", ".join(f"{m} {figures[m]['rate']:,.0f}" for m in MODES)
                  + " requests/s", flush=True)
    report(rounds)
    return 0


def report(rounds):
    """Prints each mode's medians with its ratios to /dev/null's and writes
    windows-stdout.csv; `rounds` holds the figures of each mode per round."""
    print(f"\nhomepage.exe under Wine, {CONNECTIONS} keep-alive connections, by standard output "
          f"(median of {len(rounds)} round{'s' if len(rounds) != 1 else ''}; ratios to null per round)")
    print(f"  {'':<8}{'requests/s':>12}{'CPU us/request':>16}{'p99 ms':>10}{'rate/null':>11}{'CPU/null':>10}")
    rows = [["kind", "stdout", "connections", "median", "min", "max", "rounds"]]
    for mode in MODES:
        cells = {}
        for figure in ("rate", "cpu_us", "p99_ms"):
            values = [r[mode][figure] for r in rounds]
            cells[figure] = statistics.median(values)
            rows.append([figure, mode, CONNECTIONS, f"{cells[figure]:.6g}", f"{min(values):.6g}",
                         f"{max(values):.6g}", " ".join(f"{v:.4g}" for v in values)])
        for figure in ("rate", "cpu_us"):
            ratios = [r[mode][figure] / r["null"][figure] for r in rounds if r["null"][figure] > 0]
            cells[f"{figure}_ratio"] = statistics.median(ratios)
            if mode != "null":
                rows.append([f"{figure}_ratio", f"{mode}/null", CONNECTIONS, f"{cells[f'{figure}_ratio']:.3f}",
                             f"{min(ratios):.3f}", f"{max(ratios):.3f}", " ".join(f"{v:.3f}" for v in ratios)])
        print(f"  {mode:<8}{cells['rate']:>12,.0f}{cells['cpu_us']:>16.1f}{cells['p99_ms']:>10.2f}"
              f"{cells['rate_ratio']:>11.2f}{cells['cpu_us_ratio']:>10.2f}")
    path = os.path.join(OUT, "windows-stdout.csv")
    with open(path, "w", newline="") as f:
        csv.writer(f).writerows(rows)
    print(f"Wrote {path}")


if __name__ == "__main__":
    sys.exit(main())
