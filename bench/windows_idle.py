"""Whether idle connections slow the Windows build's busy ones, under Wine.

One run of homepage.exe under Wine serves every round. In each round wrk
sends keep-alive requests over a few connections for a while with no other
connection open, then bench/idle_clients opens the idle connections (each
carries one request, then stays open and silent), wrk runs again beside them,
and the idle connections close. The ratio of the second rate to the first is
taken in each round; its median is judged against the target. A server whose
cost per wake-up grows with the connections it holds shows here, since the
busy connections wake it thousands of times a second while the idle ones only
sit in its set. bench/windows starts this inside a network namespace of its
own, with a persistent wineserver of the prefix already running; the
settings come from the environment (see bench/windows).
"""

import csv
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench import LUA, TICKS_PER_SECOND, URL, wrk_report, wrk_threads  # noqa: E402
from servers import PORT, Layout, pinned, read_stat  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
DURATION = int(os.environ.get("BENCH_DURATION", "5"))
IDLE = int(os.environ.get("BENCH_WINDOWS_IDLE", "5000"))
CONNECTIONS = int(os.environ.get("BENCH_WINDOWS_CONNECTIONS", "16"))
LAYOUT = Layout()
SERVER_CPUS = LAYOUT.server_cpus
CLIENT_CPUS = LAYOUT.client_cpus
OUT = os.environ.get("BENCH_OUT", os.path.join(HERE, "results"))
TARGET = 0.80  # idle connections may cost the busy ones 20% of their rate


def wineserver_pid():
    """The persistent wineserver of this run's prefix."""
    wanted = f"WINEPREFIX={os.environ['WINEPREFIX']}".encode()
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/comm") as f:
                if not f.read().startswith("wineserver"):
                    continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if wanted in f.read().split(b"\0"):
                    return int(entry)
        except (OSError, ValueError):
            pass
    raise RuntimeError("no wineserver of the prefix is running")


def cpu_ticks(pids):
    return sum(int(f[11]) + int(f[12]) for f in map(read_stat, pids))


def start_server(stdout=subprocess.DEVNULL):
    """homepage.exe under Wine, once it accepts connections; `stdout` is
    what Popen takes for its standard output."""
    log = tempfile.TemporaryFile()
    process = subprocess.Popen(pinned(SERVER_CPUS, ["wine", os.environ["BENCH_HOMEPAGE_EXE"]]),
                               stdout=stdout, stderr=log)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if process.poll() is not None:
            log.seek(0)
            raise RuntimeError(f"homepage.exe exited with {process.returncode} at start:\n"
                               + log.read().decode(errors="replace"))
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            return process
        except OSError:
            time.sleep(0.1)
    process.kill()
    raise RuntimeError(f"homepage.exe did not listen on port {PORT}")


def load(pids, duration):
    """wrk's rate, the server's CPU per request and the p99 latency."""
    threads = wrk_threads(CONNECTIONS, CLIENT_CPUS)
    argv = pinned(CLIENT_CPUS, ["wrk", f"-t{threads}", f"-c{CONNECTIONS}", f"-d{duration}s",
                                "--timeout", "10s", "-s", LUA, URL])
    before = cpu_ticks(pids)
    out = subprocess.run(argv, capture_output=True, text=True, timeout=duration + 120).stdout
    ticks = cpu_ticks(pids) - before
    got = wrk_report(out, "homepage.exe")
    if got["errors"]:
        print(f"    note: {got['errors']} socket errors", flush=True)
    return {"rate": got["requests"] * 1e6 / got["duration_us"],
            "cpu_us": ticks * 1e6 / TICKS_PER_SECOND / max(got["requests"], 1),
            "p99_ms": got["p99_us"] / 1000.0}


def server_sockets():
    """Connections on the server's side of port 10000 in this namespace,
    whatever their state (the listening socket aside)."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[1].endswith(f":{PORT:04X}") and fields[3] != "0A":
                    count += 1
    return count


def wait_closed():
    """Waits until the server has closed every connection of the last
    figure, so that the next one does not pay for those closes."""
    deadline = time.monotonic() + 120
    while server_sockets() and time.monotonic() < deadline:
        time.sleep(0.2)


def hold_idle():
    """Starts bench/idle_clients and waits until it holds its connections;
    returns the process and how many it holds."""
    client = subprocess.Popen(pinned(CLIENT_CPUS, [os.environ["BENCH_IDLE_CLIENTS"], str(IDLE), str(PORT),
                                                   "127.0.0.1"]),
                              stdout=subprocess.PIPE, text=True)
    line = client.stdout.readline()
    held = int(line.split("held=")[1].split()[0]) if "held=" in line else 0
    return client, held


def main():
    os.makedirs(OUT, exist_ok=True)
    print(LAYOUT.describe(), flush=True)
    server = start_server()
    pids = [server.pid, wineserver_pid()]
    rounds = []
    try:
        load(pids, 1)  # warm-up, not counted
        for number in range(1, ROUNDS + 1):
            wait_closed()
            none = load(pids, DURATION)
            client, held = hold_idle()
            try:
                if held < IDLE:
                    print(f"round {number}: held {held} of {IDLE} idle connections; round left out",
                          flush=True)
                    continue
                time.sleep(1)
                idle = load(pids, DURATION)
            finally:
                client.kill()
                client.wait()
            wait_closed()
            rounds.append((none, idle))
            print(f"round {number}: {none['rate']:,.0f} requests/s with none idle, "
                  f"{idle['rate']:,.0f} with {IDLE:,} idle: ratio {idle['rate'] / none['rate']:.2f}",
                  flush=True)
    finally:
        server.terminate()
        server.wait()
    if not rounds:
        print("no round held every idle connection: nothing to judge", file=sys.stderr)
        return 1
    report(rounds)
    return 0  # it reports; a missed target is not a failure


def report(rounds):
    """Prints the medians and the verdict, and writes windows.csv; `rounds`
    holds a (none idle, idle) pair of load figures per round."""
    ratios = [idle["rate"] / none["rate"] for none, idle in rounds]
    med = statistics.median(ratios)
    verdict = "pass" if med >= TARGET else "miss"
    print(f"\nhomepage.exe under Wine, {CONNECTIONS} keep-alive connections "
          f"(median of {len(rounds)} round{'s' if len(rounds) != 1 else ''})")
    print(f"  {'':<28}{'requests/s':>12}{'CPU us/request':>16}{'p99 ms':>10}")
    rows = [["kind", "connections", "median", "min", "max", "rounds", "target", "verdict"]]
    for side, kind, title in ((0, "none", "no idle connection"), (1, "idle", f"{IDLE:,} idle connections")):
        medians = {}
        for figure in ("rate", "cpu_us", "p99_ms"):
            values = [r[side][figure] for r in rounds]
            medians[figure] = statistics.median(values)
            rows.append([f"{kind}_{figure}", CONNECTIONS, f"{medians[figure]:.6g}", f"{min(values):.6g}",
                         f"{max(values):.6g}", " ".join(f"{v:.4g}" for v in values), "", ""])
        print(f"  {title:<28}{medians['rate']:>12,.0f}{medians['cpu_us']:>16.1f}{medians['p99_ms']:>10.2f}")
    print(f"  ratio, {IDLE:,} idle / none: {med:.2f} [{min(ratios):.2f}-{max(ratios):.2f}]"
          f"  target >= {TARGET:.2f}  {verdict}")
    rows.append(["ratio_rate", CONNECTIONS, f"{med:.3f}", f"{min(ratios):.3f}", f"{max(ratios):.3f}",
                 " ".join(f"{r:.3f}" for r in ratios), f">= {TARGET:.2f}", verdict])
    path = os.path.join(OUT, "windows.csv")
    with open(path, "w", newline="") as f:
        csv.writer(f).writerows(rows)
    print(f"Wrote {path}")


if __name__ == "__main__":
    sys.exit(main())
