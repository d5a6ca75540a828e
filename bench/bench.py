"""The load benchmark: homepage against the floor server and nginx.

The three servers take port 10000 one at a time, each pinned to the server
cores while the load generator runs on the client cores. Every figure is taken
once per server per round, the servers taking turns on it, so that the
figures a ratio compares are taken moments apart; the order of the turns
rotates from round to round (homepage, floor, nginx; then floor, nginx,
homepage; ...), so that no server always goes first or last. report.py turns
the rounds into medians, per-round ratios, a CSV, a chart and a table of
targets. bench/run starts this inside a network namespace of its own with the
binaries built; the settings come from the environment (see bench/run).
"""

import os
import socket
import subprocess
import sys
import tempfile
import time
from collections import defaultdict

sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PORT = 10000
URL = f"http://127.0.0.1:{PORT}/"
LUA = os.path.join(HERE, "wrk_report.lua")
TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")
SERVERS = ("homepage", "floor", "nginx")


def setting(name, default, quick_default=None):
    if os.environ.get("BENCH_QUICK") == "1" and quick_default is not None:
        default = quick_default
    return os.environ.get(name, default)


def numbers(text):
    return [int(x) for x in text.split()]


CONFIG = {
    "rounds": int(setting("BENCH_ROUNDS", "5", "3")),
    "duration": int(setting("BENCH_DURATION", "3", "1")),
    "warmup": int(setting("BENCH_WARMUP", "1", "1")),
    "connections": numbers(setting("BENCH_CONNECTIONS", "1 16 256 1000")),
    "close_connections": int(setting("BENCH_CLOSE_CONNECTIONS", "64")),
    "pipeline_connections": int(setting("BENCH_PIPELINE_CONNECTIONS", "64")),
    "pipeline_depth": int(setting("BENCH_PIPELINE_DEPTH", "16")),
    "idle": numbers(setting("BENCH_IDLE", "10000 50000", "1000")),
    "server_cpus": setting("BENCH_SERVER_CPUS", "0"),
    "client_cpus": setting("BENCH_CLIENT_CPUS", "1"),
    "out": setting("BENCH_OUT", os.path.join(HERE, "results")),
}


def cpu_count(cpus):
    total = 0
    for part in cpus.split(","):
        low, _, high = part.partition("-")
        total += int(high or low) - int(low) + 1
    return total


def pinned(cpus, argv):
    return ["taskset", "-c", cpus] + argv


def read_stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    # The command name may hold spaces; the fields after it do not.
    return text[text.rindex(")") + 2:].split()


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if int(read_stat(entry)[1]) == pid:
                    found.append(int(entry))
            except (OSError, ValueError):
                pass
    return found


class Server:
    """One server process (and, for nginx, its workers) on port 10000."""

    def __init__(self, name, binaries, scratch):
        self.name, self.binaries, self.scratch = name, binaries, scratch
        self.process = None

    def argv(self, close_mode):
        if self.name == "homepage":
            return [self.binaries["homepage"]]
        if self.name == "floor":
            return [self.binaries["floor"]] + (["close"] if close_mode else [])
        prefix = os.path.join(self.scratch, "nginx")
        os.makedirs(prefix, exist_ok=True)
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(nginx_config(prefix))
        return ["nginx", "-p", prefix, "-c", conf, "-e", os.path.join(prefix, "error.log")]

    def start(self, close_mode=False):
        log = open(os.path.join(self.scratch, f"{self.name}.stderr"), "ab")
        self.process = subprocess.Popen(pinned(CONFIG["server_cpus"], self.argv(close_mode)),
                                        stdout=subprocess.DEVNULL, stderr=log)
        log.close()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"{self.name} exited with {self.process.returncode} at start")
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                if self.name != "nginx" or children(self.process.pid):
                    return
            except OSError:
                pass
            time.sleep(0.05)
        self.stop()
        raise RuntimeError(f"{self.name} did not listen on port {PORT}")

    def pids(self):
        return [self.process.pid] + children(self.process.pid)

    def cpu_ticks(self):
        """utime + stime of every thread of every process of the server."""
        return sum(int(f[11]) + int(f[12]) for f in map(read_stat, self.pids()))

    def private_bytes(self):
        total = 0
        for pid in self.pids():
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Private_Dirty:"):
                        total += int(line.split()[1]) * 1024
        return total

    def stop(self):
        if self.process is None:
            return
        workers = children(self.process.pid)
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        for pid in workers:  # only if the master died before its workers
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        self.process = None


def nginx_config(prefix):
    files = int(subprocess.run(["sh", "-c", "ulimit -n"], capture_output=True, text=True).stdout)
    temp = "\n".join(f"  {kind}_temp_path {prefix}/{kind};"
                     for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    return f"""daemon off;
master_process on;
worker_processes {cpu_count(CONFIG["server_cpus"])};
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
worker_rlimit_nofile {files};
events {{ worker_connections {min(files, 65535)}; }}
http {{
  access_log off;
  server_tokens off;
  default_type text/plain;
  keepalive_requests 1000000000;
  keepalive_timeout 3600s;
{temp}
  server {{
    listen [::]:{PORT} ipv6only=off backlog=65535;
    location / {{ return 200 "Welcome homepage"; }}
  }}
}}
"""


def wrk_report(out, what):
    """The figures of the BENCH line that wrk_report.lua adds to wrk's
    output `out`, by name; `what` names the target for the error."""
    line = next((l for l in out.splitlines() if l.startswith("BENCH ")), None)
    if line is None:
        raise RuntimeError(f"wrk gave no result against {what}:\n{out}")
    return {k: int(v) for k, v in (item.split("=") for item in line.split()[1:])}


def wrk(server, connections, duration, extra=(), depth=1):
    threads = min(cpu_count(CONFIG["client_cpus"]), connections)
    argv = pinned(CONFIG["client_cpus"], [
        "wrk", f"-t{threads}", f"-c{connections}", f"-d{duration}s", "--timeout", "10s",
        "-s", LUA, *extra, URL, "--", str(depth)])
    before = server.cpu_ticks()
    out = subprocess.run(argv, capture_output=True, text=True, timeout=duration + 120).stdout
    ticks = server.cpu_ticks() - before
    got = wrk_report(out, server.name)
    requests = max(got["requests"], 1)
    if got["errors"]:
        print(f"    note: {got['errors']} socket errors against {server.name}", flush=True)
    return {
        "rate": got["requests"] * 1e6 / got["duration_us"],
        "cpu_us": ticks * 1e6 / TICKS_PER_SECOND / requests,
        "p99_ms": got["p99_us"] / 1000.0,
    }


def idle_cost(server, binaries, count):
    """Bytes of server memory per idle keep-alive connection, or None when
    the client could not hold them all."""
    # Each loopback address brings its own range of ephemeral ports.
    addresses = [f"127.0.0.{i + 1}" for i in range(count // 20000 + 1)]
    before = server.private_bytes()
    client = subprocess.Popen(pinned(CONFIG["client_cpus"],
                                     [binaries["idle_clients"], str(count), str(PORT), *addresses]),
                              stdout=subprocess.PIPE, text=True)
    try:
        line = client.stdout.readline()
        held = int(line.split("held=")[1].split()[0]) if "held=" in line else 0
        time.sleep(1)
        after = server.private_bytes()
    finally:
        client.kill()
        client.wait()
    time.sleep(1)  # let the server close them before the next figure
    if held < count:
        print(f"    note: {server.name} held {held} of {count} idle connections", flush=True)
        return None
    return (after - before) / held


def descriptor_limit():
    return int(subprocess.run(["sh", "-c", "ulimit -n"], capture_output=True, text=True).stdout)


def figures():
    """Each figure of a round: (title, whether the server answers in its
    connection-closing mode, a function measuring it on one server)."""
    c = CONFIG
    found = []
    for count in c["idle"]:
        if count + 64 > descriptor_limit():
            continue
        found.append((f"{count:,} idle connections", False,
                      lambda s, b, n=count: {("idle_bytes", n): idle_cost(s, b, n)}))
    for conns in c["connections"]:
        def keep_alive(s, b, conns=conns):
            got = wrk(s, conns, c["duration"])
            return {("rps", conns): got["rate"], ("cpu_us", conns): got["cpu_us"],
                    ("p99_ms", conns): got["p99_ms"]}
        found.append((f"keep-alive, {conns} connections", False, keep_alive))

    def pipelined(s, b, conns=c["pipeline_connections"]):
        got = wrk(s, conns, c["duration"], depth=c["pipeline_depth"])
        return {("pipeline_rps", conns): got["rate"], ("pipeline_cpu_us", conns): got["cpu_us"]}
    found.append((f"pipelined {c['pipeline_depth']} deep", False, pipelined))

    def closing(s, b, conns=c["close_connections"]):
        got = wrk(s, conns, c["duration"], extra=("-H", "Connection: close"))
        return {("close_rps", conns): got["rate"], ("close_cpu_us", conns): got["cpu_us"]}
    found.append(("connection per request", True, closing))
    return found


def run_round(number, binaries, scratch, samples):
    """Every figure of one round. The three servers take turns on each figure,
    so the figures that a ratio compares are taken a few seconds apart, each
    from a freshly started and warmed-up server. Whoever goes first follows
    the last server of the figure before, and whatever that one left behind
    in the kernel; the order rotates with the round so that this falls on
    each server in turn."""
    shift = (number - 1) % len(SERVERS)
    order = SERVERS[shift:] + SERVERS[:shift]
    for title, close_mode, measure in figures():
        print(f"round {number}: {title}", flush=True)
        for name in order:
            server = Server(name, binaries, scratch)
            server.start(close_mode)
            try:
                if not close_mode:
                    wrk(server, 256, CONFIG["warmup"])
                for (metric, conns), value in measure(server, binaries).items():
                    if value is not None:
                        samples[(metric, conns, name)][number] = value
            finally:
                server.stop()


def main():
    binaries = {
        "homepage": os.environ["BENCH_HOMEPAGE"],
        "floor": os.environ["BENCH_FLOOR"],
        "idle_clients": os.environ["BENCH_IDLE_CLIENTS"],
    }
    limit = descriptor_limit()
    skipped = [n for n in CONFIG["idle"] if n + 64 > limit]
    for n in skipped:
        print(f"idle connections: {n} skipped, the descriptor limit is {limit}", flush=True)
    load = os.getloadavg()[0]
    if load > 0.5:
        print(f"warning: load average {load:.2f} before the run: other work shares these cores", flush=True)
    samples = defaultdict(dict)  # (metric, connections, server) -> {round: value}
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="homepage-bench-") as scratch:
        for number in range(1, CONFIG["rounds"] + 1):
            run_round(number, binaries, scratch, samples)
    info = {
        "rounds": CONFIG["rounds"],
        "duration_s": CONFIG["duration"],
        "server_cpus": CONFIG["server_cpus"],
        "client_cpus": CONFIG["client_cpus"],
        "load_average_before": f"{load:.2f}",
        "load_average_after": f"{os.getloadavg()[0]:.2f}",
        "idle_skipped": " ".join(map(str, skipped)) or "none",
        "wall_s": f"{time.monotonic() - started:.0f}",
    }
    report.write(samples, CONFIG, info, CONFIG["out"])
    return 0  # the benchmark reports; a missed target is not a failure


if __name__ == "__main__":
    sys.exit(main())
