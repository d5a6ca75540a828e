"""The load benchmark: homepage against the floor server and its peers, nginx
and h2o, and against a baseline build of homepage when one is given.

The servers (servers.py) take port 10000 one at a time, each pinned to the
server cores while the load generator runs on the client cores. Every figure
is taken once per server per round, the servers taking turns on it, so that
the figures a ratio compares are taken moments apart; the order of the turns
rotates from round to round (homepage, floor, nginx, h2o; then floor, nginx,
h2o, homepage; ...), so that no server always goes first or last. A figure may
ask for more rounds than the others (the fixed-load figure does): the rounds
after the common ones take that figure alone. report.py turns the rounds into
medians, per-round ratios, a CSV, a chart and a table of targets. bench/run
starts this inside a network namespace of its own with the binaries built;
the settings come from the environment (see bench/run).
"""

import os
import subprocess
import sys
import tempfile
import time
from collections import defaultdict

sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report  # noqa: E402
from servers import PORT, Server, cpu_count, descriptor_limit, pinned  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
URL = f"http://127.0.0.1:{PORT}/"
LUA = os.path.join(HERE, "wrk_report.lua")
TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")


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
    "fixed_rate": int(setting("BENCH_FIXED_RATE", "15000")),
    "fixed_connections": int(setting("BENCH_FIXED_CONNECTIONS", "256")),
    "fixed_rounds": int(setting("BENCH_FIXED_ROUNDS", "9", "3")),
    "idle": numbers(setting("BENCH_IDLE", "10000 50000", "1000")),
    "server_cpus": setting("BENCH_SERVER_CPUS", "0"),
    "client_cpus": setting("BENCH_CLIENT_CPUS", "1"),
    "stdout": setting("BENCH_STDOUT", "null"),
    "baseline": os.environ.get("BENCH_BASELINE", ""),
    "out": setting("BENCH_OUT", os.path.join(HERE, "results")),
}
SERVERS = ("homepage", "floor", "nginx", "h2o") + (("baseline",) if CONFIG["baseline"] else ())


def wrk_report(out, what):
    """The figures of the BENCH line that wrk_report.lua adds to wrk's
    output `out`, by name; `what` names the target for the error."""
    line = next((l for l in out.splitlines() if l.startswith("BENCH ")), None)
    if line is None:
        raise RuntimeError(f"wrk gave no result against {what}:\n{out}")
    return {k: int(v) for k, v in (item.split("=") for item in line.split()[1:])}


def wrk(server, connections, duration, extra=(), depth=1, rate=0):
    """wrk against `server` for `duration` seconds: the rate it reached, the
    server's CPU per request over the run and the p99 latency. With a `rate`,
    wrk_report.lua paces the requests to that many a second in all."""
    threads = min(cpu_count(CONFIG["client_cpus"]), connections)
    argv = pinned(CONFIG["client_cpus"], [
        "wrk", f"-t{threads}", f"-c{connections}", f"-d{duration}s", "--timeout", "10s",
        "-s", LUA, *extra, URL, "--", str(depth), str(rate / threads)])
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


def idle_cost(server, count):
    """Bytes of server memory per idle keep-alive connection, or None when
    the client could not hold them all."""
    # Each loopback address brings its own range of ephemeral ports.
    addresses = [f"127.0.0.{i + 1}" for i in range(count // 20000 + 1)]
    before = server.private_bytes()
    client = subprocess.Popen(pinned(CONFIG["client_cpus"],
                                     [os.environ["BENCH_IDLE_CLIENTS"], str(count), str(PORT), *addresses]),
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


def figures():
    """Each figure: (title, the rounds it is taken in, whether the server
    answers in its connection-closing mode, a function measuring it on one
    server)."""
    c = CONFIG
    found = []
    for count in c["idle"]:
        if count + 64 > descriptor_limit():
            continue
        found.append((f"{count:,} idle connections", c["rounds"], False,
                      lambda s, n=count: {("idle_bytes", n): idle_cost(s, n)}))
    for conns in c["connections"]:
        def keep_alive(s, conns=conns):
            got = wrk(s, conns, c["duration"])
            return {("rps", conns): got["rate"], ("cpu_us", conns): got["cpu_us"],
                    ("p99_ms", conns): got["p99_ms"]}
        found.append((f"keep-alive, {conns} connections", c["rounds"], False, keep_alive))

    def pipelined(s, conns=c["pipeline_connections"]):
        got = wrk(s, conns, c["duration"], depth=c["pipeline_depth"])
        return {("pipeline_rps", conns): got["rate"], ("pipeline_cpu_us", conns): got["cpu_us"]}
    found.append((f"pipelined {c['pipeline_depth']} deep", c["rounds"], False, pipelined))

    def closing(s, conns=c["close_connections"]):
        got = wrk(s, conns, c["duration"], extra=("-H", "Connection: close"))
        return {("close_rps", conns): got["rate"], ("close_cpu_us", conns): got["cpu_us"]}
    found.append(("connection per request", c["rounds"], True, closing))

    # Below saturation, so that the client is not what sets the pace and the
    # CPU per request is the server's own cost at an ordinary load, where
    # fewer requests share each wake-up than when the server is saturated.
    def fixed_load(s, conns=c["fixed_connections"], rate=c["fixed_rate"]):
        got = wrk(s, conns, c["duration"], rate=rate)
        if got["rate"] < 0.95 * rate:
            print(f"    note: {s.name} answered {got['rate']:,.0f} of {rate:,} requests/s", flush=True)
        return {("fixed_rps", conns): got["rate"], ("fixed_cpu_us", conns): got["cpu_us"],
                ("fixed_p99_ms", conns): got["p99_ms"]}
    found.append((f"fixed load, {c['fixed_rate']:,} requests/s", c["fixed_rounds"], False, fixed_load))
    return found


def run_round(number, options, scratch, samples):
    """Every figure of one round. The servers take turns on each figure, so
    the figures that a ratio compares are taken a few seconds apart, each
    from a freshly started and warmed-up server. Whoever goes first follows
    the last server of the figure before, and whatever that one left behind
    in the kernel; the order rotates with the round so that this falls on
    each server in turn."""
    shift = (number - 1) % len(SERVERS)
    order = SERVERS[shift:] + SERVERS[:shift]
    for title, rounds, close_mode, measure in figures():
        if number > rounds:
            continue
        print(f"round {number}: {title}", flush=True)
        for name in order:
            server = Server(name, options, scratch)
            server.start(close_mode)
            try:
                if not close_mode:
                    wrk(server, 256, CONFIG["warmup"])
                for (metric, conns), value in measure(server).items():
                    if value is not None:
                        samples[(metric, conns, name)][number] = value
            finally:
                server.stop()


def main():
    if CONFIG["stdout"] not in ("null", "file"):
        print(f"bench: BENCH_STDOUT must be null or file, not {CONFIG['stdout']!r}", file=sys.stderr)
        return 2
    options = {
        "binaries": {"homepage": os.environ["BENCH_HOMEPAGE"], "floor": os.environ["BENCH_FLOOR"],
                     "baseline": CONFIG["baseline"]},
        "server_cpus": CONFIG["server_cpus"],
        "stdout": CONFIG["stdout"],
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
    # The console lines' file, when there is one, lives in the scratch
    # directory (under TMPDIR, so on its file system) and goes with it.
    with tempfile.TemporaryDirectory(prefix="homepage-bench-") as scratch:
        for number in range(1, max(r for _, r, _, _ in figures()) + 1):
            run_round(number, options, scratch, samples)
    info = {
        "rounds": CONFIG["rounds"],
        "fixed_load_rounds": CONFIG["fixed_rounds"],
        "fixed_load_rate": CONFIG["fixed_rate"],
        "duration_s": CONFIG["duration"],
        "server_cpus": CONFIG["server_cpus"],
        "client_cpus": CONFIG["client_cpus"],
        "stdout": CONFIG["stdout"] if CONFIG["stdout"] == "null" else f"file in {tempfile.gettempdir()}",
        "baseline": CONFIG["baseline"] or "none",
        "load_average_before": f"{load:.2f}",
        "load_average_after": f"{os.getloadavg()[0]:.2f}",
        "idle_skipped": " ".join(map(str, skipped)) or "none",
        "wall_s": f"{time.monotonic() - started:.0f}",
    }
    report.write(samples, CONFIG, info, CONFIG["out"], SERVERS)
    return 0  # the benchmark reports; a missed target is not a failure


if __name__ == "__main__":
    sys.exit(main())
