"""Requests/s through HAProxy in front of three replicas against one replica
spoken to directly, on this machine.

The replica set is the one of the balancer's wire test (tests/wire/replicas.py):
each replica in a network namespace of its own, HAProxy with
deploy/haproxy/haproxy.cfg in another, and wrk there too, so both figures
cross the same veth pair to a replica; through the balancer, every request
also passes through HAProxy. The two figures take turns in every round;
the median, lowest and highest over the rounds are printed and written to
BENCH_OUT/balancer.csv. bench/balancer runs this in a network namespace of
its own; the settings come from the environment (see bench/balancer).
"""

import csv
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "wire"))
import bench  # noqa: E402
import replicas  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
DURATION = int(os.environ.get("BENCH_DURATION", "5"))
CONNECTIONS = int(os.environ.get("BENCH_CONNECTIONS", "64"))
OUT = os.environ.get("BENCH_OUT", os.path.join(HERE, "results"))


def wrk(cluster, url):
    """Requests/s of one wrk run against `url` from the balancer's namespace."""
    out = subprocess.run(cluster.balancer.command(
        ["wrk", "-t1", f"-c{CONNECTIONS}", f"-d{DURATION}s", "--timeout", "5s", "-s", bench.LUA, url]),
        capture_output=True, text=True, timeout=DURATION + 60, check=True).stdout
    got = bench.wrk_report(out, url)
    if got["errors"]:
        raise RuntimeError(f"wrk saw {got['errors']} errors (socket errors or statuses not 2xx/3xx) "
                           f"against {url}:\n{out}")
    return got["requests"] * 1e6 / got["duration_us"]


def main():
    figures = {
        "one replica, direct": f"http://{replicas.replica_address(1)}:10000/",
        "three replicas through HAProxy": f"http://127.0.0.1:{replicas.FRONTEND_PORT}/",
    }
    results = {name: [] for name in figures}
    cluster = replicas.ReplicaSet()
    try:
        for name, url in figures.items():  # warm-up, not counted
            wrk(cluster, url)
        for r in range(ROUNDS):
            for name, url in figures.items():
                results[name].append(wrk(cluster, url))
                print(f"round {r + 1}: {name}: {results[name][-1]:.0f} requests/s", flush=True)
    finally:
        cluster.close()

    direct, balanced = (statistics.median(results[name]) for name in figures)
    ratios = [b / d for d, b in zip(*results.values())]
    rows = [[name, "requests/s", round(statistics.median(v)), round(min(v)), round(max(v))]
            for name, v in results.items()]
    rows.append(["balanced over direct", "ratio", f"{balanced / direct:.2f}",
                 f"{min(ratios):.2f}", f"{max(ratios):.2f}"])
    print(f"\n{'figure':32} {'unit':>11} {'median':>8} {'min':>8} {'max':>8}")
    for row in rows:
        print(f"{row[0]:32} {row[1]:>11} {row[2]:>8} {row[3]:>8} {row[4]:>8}")
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "balancer.csv"), "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f)
        w.writerow(["figure", "unit", "median", "min", "max"])
        w.writerows(rows)
        w.writerow(["settings", f"{ROUNDS} rounds of {DURATION} s, {CONNECTIONS} keep-alive connections, "
                    f"{os.cpu_count()} CPUs shared by wrk, HAProxy and the replicas", "", "", ""])

if __name__ == "__main__":
    main()
