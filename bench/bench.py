"""The load benchmark: homepage against the floor server and its peers, nginx
and h2o, and against a baseline build of homepage when one is given.

The servers (servers.py) take port 10000 one at a time, each pinned to the
server CPUs while the load generator runs on the client CPUs (servers.Layout:
on a machine with the CPUs, several for the client and one for the server).
Every figure is taken once per server per round, the servers taking turns on
it, so that the figures a ratio compares are taken moments apart; the order of
the turns rotates from round to round (homepage, floor, nginx, h2o; then
floor, nginx, h2o, homepage; ...), so that no server always goes first or
last. A figure may ask for more rounds than the others (the fixed-load figure
does): the rounds after the common ones take that figure alone. With
BENCH_SCALING, the scaling run takes the place of these figures: the servers
on 1, 2, 4, ... CPUs, keep-alive and a new connection per request.
Each standard output mode of BENCH_STDOUT gets a whole run of its own, one
after the other. report.py turns the rounds into medians, per-round ratios, a
CSV, a chart and a table of targets. bench/run starts this inside a network
namespace of its own with the binaries built; the settings come from the
environment (see bench/run).
"""

import os
import signal
import subprocess
import sys
import tempfile
import time
from collections import defaultdict

sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report  # noqa: E402
from servers import PORT, STDOUT_MODES, Layout, Server, cpu_count, cpu_list, descriptor_limit, pinned  # noqa: E402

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


LAYOUT = Layout()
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
    "server_cpus": LAYOUT.server_cpus,
    "client_cpus": LAYOUT.client_cpus,
    "stdout": setting("BENCH_STDOUT", "null").split(),
    "scaling": numbers(setting("BENCH_SCALING", "")),
    "scaling_connections": int(setting("BENCH_SCALING_CONNECTIONS", "1000")),
    "scaling_close_connections": int(setting("BENCH_SCALING_CLOSE_CONNECTIONS", "256")),
    "baseline": os.environ.get("BENCH_BASELINE", ""),
    "out": setting("BENCH_OUT", os.path.join(HERE, "results")),
}
SERVERS = ("homepage", "floor", "nginx", "h2o") + (("baseline",) if CONFIG["baseline"] else ())
# The scaling run compares homepage with the peers (and the baseline) only:
# the floor listens on a socket per loop, which homepage may not.
SCALING_SERVERS = ("homepage", "nginx", "h2o") + (("baseline",) if CONFIG["baseline"] else ())


def wrk_report(out, what):
    """The figures of the BENCH line that wrk_report.lua adds to wrk's
    output `out`, by name; `what` names the target for the error."""
    line = next((l for l in out.splitlines() if l.startswith("BENCH ")), None)
    if line is None:
        raise RuntimeError(f"wrk gave no result against {what}:\n{out}")
    return {k: int(v) for k, v in (item.split("=") for item in line.split()[1:])}


_said = set()


def wrk_threads(connections, cpus=None):
    """wrk's threads for `connections`: one per client CPU, at most one per
    connection. wrk opens connections // threads on each thread, so when that
    would leave more than 2% of them unopened, the threads are as many as the
    largest divisor of `connections` below that (16 connections on 7 CPUs: 4
    threads of 4); a smaller loss is said once per count (1,000 on 7: 994)."""
    threads = min(cpu_count(cpus or CONFIG["client_cpus"]), connections)
    if connections % threads * 50 > connections:
        threads = max(t for t in range(1, threads + 1) if connections % t == 0)
    opened = connections // threads * threads
    if opened != connections and connections not in _said:
        _said.add(connections)
        print(f"    note: wrk opens {opened:,} of {connections:,} connections "
              f"({connections // threads} on each of {threads} threads)", flush=True)
    return threads


def wrk(server, connections, duration, extra=(), depth=1, rate=0):
    """wrk against `server` for `duration` seconds: the rate it reached, the
    server's CPU per request over the run and the p99 latency. With a `rate`,
    wrk_report.lua paces the requests to that many a second in all."""
    threads = wrk_threads(connections)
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


def idle_skipped():
    """The idle connection counts that the descriptor limit cannot hold,
    with room for the servers' own descriptors."""
    limit = descriptor_limit()
    return [n for n in CONFIG["idle"] if n + 64 > limit]


def figures():
    """Each figure: (title, the rounds it is taken in, whether the server
    answers in its connection-closing mode, a function measuring it on one
    server)."""
    c = CONFIG
    found = []
    skipped = idle_skipped()
    for count in c["idle"]:
        if count in skipped:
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
    found.append((f"new connection per request, {c['close_connections']} connections", c["rounds"], True, closing))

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


def warm_up(server):
    """Load after a start that no figure counts, so that a figure finds the
    server's buffers and caches as a running server has them."""
    wrk(server, 256, CONFIG["warmup"])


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
            server = Server(name, options, scratch, CONFIG["server_cpus"])
            server.start(close_mode)
            try:
                if not close_mode:
                    warm_up(server)
                for (metric, conns), value in measure(server).items():
                    if value is not None:
                        samples[(metric, conns, name)][number] = value
            finally:
                server.stop()


def scaling_counts():
    """The CPU counts of BENCH_SCALING that the machine can give a server,
    saying which it cannot."""
    found = []
    for n in CONFIG["scaling"]:
        if LAYOUT.scaling_cpus(n) is None:
            print(f"scaling: {n} CPUs skipped: the servers have {len(LAYOUT.pool)} "
                  f"(CPU {cpu_list(LAYOUT.pool)}, wrk CPU {LAYOUT.client_cpus})", flush=True)
        else:
            found.append(n)
    return found


def scaling_figures():
    """The scaling run's figures at each N: (title, whether the server
    answers in its connection-closing mode, a function measuring it)."""
    c = CONFIG

    def keep_alive(s):
        got = wrk(s, c["scaling_connections"], c["duration"])
        return {"scale_rps": got["rate"], "scale_cpu_us": got["cpu_us"]}

    def closing(s):
        got = wrk(s, c["scaling_close_connections"], c["duration"], extra=("-H", "Connection: close"))
        return {"scale_close_rps": got["rate"], "scale_close_cpu_us": got["cpu_us"]}

    return [(f"keep-alive, {c['scaling_connections']:,} connections", False, keep_alive),
            (f"new connection per request, {c['scaling_close_connections']:,} connections", True, closing)]


def run_scaling(options, scratch, samples):
    """The scaling run: homepage on N CPUs, so with N loops, against nginx
    with N workers and h2o with N threads (and the baseline on N CPUs), for
    each N of BENCH_SCALING that the layout has the CPUs for: a server on N
    CPUs runs on the first N of the layout's server CPUs (servers.Layout),
    wrk on the client's throughout. In each round every N and figure is taken once per server,
    the servers taking turns in an order that rotates with the round.
    Samples are keyed (metric, N, server); returns the counts measured."""
    counts = scaling_counts()
    for number in range(1, CONFIG["rounds"] + 1):
        shift = (number - 1) % len(SCALING_SERVERS)
        order = SCALING_SERVERS[shift:] + SCALING_SERVERS[:shift]
        for n in counts:
            cpus = LAYOUT.scaling_cpus(n)
            for title, close_mode, measure in scaling_figures():
                print(f"round {number}: {n} CPU{'s' if n != 1 else ''} ({cpus}), {title}", flush=True)
                for name in order:
                    server = Server(name, options, scratch, cpus)
                    server.start(close_mode)
                    try:
                        if not close_mode:
                            warm_up(server)
                        for metric, value in measure(server).items():
                            samples[(metric, n, name)][number] = value
                    finally:
                        server.stop()
    return counts


def stdout_info(mode):
    if mode == "file":
        return f"file in {tempfile.gettempdir()}"
    return "pipe drained by cat" if mode == "pipe" else mode


def measure_mode(mode, options, suffix):
    """One whole run with the console lines going to `mode`: the figures, or
    the scaling run when BENCH_SCALING names its CPU counts; `suffix` goes
    at the end of the names of the files written ("-pipe")."""
    options = dict(options, stdout=mode)
    load = os.getloadavg()[0]
    print(f"== standard output: {stdout_info(mode)}; load average {load:.2f}", flush=True)
    if load > 0.5:
        print(f"warning: load average {load:.2f} before the run: other work shares these cores", flush=True)
    samples = defaultdict(dict)  # (metric, connections or CPUs, server) -> {round: value}
    started = time.monotonic()
    # The console lines' file, when there is one, lives in the scratch
    # directory (under TMPDIR, so on its file system) and goes with it.
    with tempfile.TemporaryDirectory(prefix="homepage-bench-") as scratch:
        if CONFIG["scaling"]:
            counts = run_scaling(options, scratch, samples)
        else:
            for number in range(1, max(r for _, r, _, _ in figures()) + 1):
                run_round(number, options, scratch, samples)
    info = {
        "rounds": CONFIG["rounds"],
        "duration_s": CONFIG["duration"],
        "server_cpus": CONFIG["server_cpus"],
        "client_cpus": CONFIG["client_cpus"],
        "layout": LAYOUT.kind,
        "network_namespace": os.environ.get("BENCH_NAMESPACE", "shared"),
        "stdout": stdout_info(mode),
        "baseline": CONFIG["baseline"] or "none",
        "load_average_before": f"{load:.2f}",
        "load_average_after": f"{os.getloadavg()[0]:.2f}",
        "wall_s": f"{time.monotonic() - started:.0f}",
    }
    if CONFIG["scaling"]:
        info.update(server_cpus=" ".join(f"{n}:{LAYOUT.scaling_cpus(n)}" for n in counts),
                    keep_alive_connections=CONFIG["scaling_connections"],
                    close_connections=CONFIG["scaling_close_connections"])
        report.write_scaling(samples, CONFIG, info, CONFIG["out"], SCALING_SERVERS, counts, suffix)
        return
    info.update(fixed_load_rounds=CONFIG["fixed_rounds"], fixed_load_rate=CONFIG["fixed_rate"],
                idle_skipped=" ".join(str(n) for n in idle_skipped()) or "none")
    report.write(samples, CONFIG, info, CONFIG["out"], SERVERS, suffix)


def main():
    # Ended from outside, the run still stops the server it has started and
    # removes its scratch directory.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    modes = CONFIG["stdout"]
    wrong = [m for m in modes if m not in STDOUT_MODES] or ([] if modes else [""])
    if wrong:
        print(f"bench: BENCH_STDOUT must list some of {', '.join(STDOUT_MODES)}, not {wrong[0]!r}",
              file=sys.stderr)
        return 2
    if CONFIG["scaling"] and any(n < 1 for n in CONFIG["scaling"]):
        print("bench: BENCH_SCALING must list CPU counts of 1 or more", file=sys.stderr)
        return 2
    options = {
        "binaries": {"homepage": os.environ["BENCH_HOMEPAGE"], "floor": os.environ["BENCH_FLOOR"],
                     "baseline": CONFIG["baseline"]},
        # The pipe's reader stands for whoever watches the console: it runs
        # beside the load generator, off the server's CPUs.
        "reader_cpus": CONFIG["client_cpus"],
    }
    print(LAYOUT.describe(), flush=True)
    if not CONFIG["scaling"]:
        for n in idle_skipped():
            print(f"idle connections: {n} skipped, the descriptor limit is {descriptor_limit()}", flush=True)
    for mode in modes:
        # One mode keeps the files' usual names; several get one set each.
        measure_mode(mode, options, f"-{mode}" if len(modes) > 1 else "")
    return 0  # the benchmark reports; a missed target is not a failure


if __name__ == "__main__":
    sys.exit(main())
