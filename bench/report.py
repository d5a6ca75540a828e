"""The benchmark's figures: medians over rounds, per-round ratios of homepage
against the floor and nginx, the targets with pass or miss, the CSV, the chart
and the printed tables.

A ratio is taken within each round (homepage's figure over the other server's
figure from the same round), so a machine that slows down between rounds moves
both sides of it; the median of those ratios is what a target is judged by.
"""

import csv
import os
import statistics
import subprocess
import tempfile

SERVERS = ("homepage", "floor", "nginx")

# metric -> (unit, label for the tables)
METRICS = {
    "rps": ("requests/s", "keep-alive requests/s"),
    "cpu_us": ("us/request", "server CPU per request"),
    "p99_ms": ("ms", "p99 latency"),
    "pipeline_rps": ("requests/s", "pipelined requests/s"),
    "pipeline_cpu_us": ("us/request", "pipelined CPU per request"),
    "close_rps": ("requests/s", "connection-per-request rate"),
    "close_cpu_us": ("us/request", "connection-per-request CPU"),
    "idle_bytes": ("bytes/connection", "memory per idle connection"),
}


def targets(config):
    """(metric, connections, against, comparison, bound) for each target."""
    found = []
    for conns in (16, 256, 1000):
        if conns in config["connections"]:
            found.append(("rps", conns, "floor", ">=", 1.0))
            found.append(("rps", conns, "nginx", ">=", 1.0))
    found.append(("close_rps", config["close_connections"], "floor", ">=", 1.0))
    found.append(("close_rps", config["close_connections"], "nginx", ">=", 1.0))
    # The floor does not parse, so it sets a bound that no real server reaches.
    found.append(("pipeline_rps", config["pipeline_connections"], "floor", ">=", 0.6))
    found.append(("pipeline_rps", config["pipeline_connections"], "nginx", ">=", 2.0))
    for conns in (256, 1000):
        if conns in config["connections"]:
            found.append(("p99_ms", conns, "floor", "<=", 1.2))
            found.append(("p99_ms", conns, "nginx", "<=", 1.0))
    if 256 in config["connections"]:
        found.append(("cpu_us", 256, "floor", "<=", 1.10))
        found.append(("cpu_us", 256, "nginx", "<=", 1.0))
    for count in config["idle"]:
        found.append(("idle_bytes", count, "nginx", "<=", 1.0))
    return found


def spread(values):
    return (statistics.median(values), min(values), max(values)) if values else None


def round_ratios(samples, metric, conns, against):
    mine = samples.get((metric, conns, "homepage"), {})
    theirs = samples.get((metric, conns, against), {})
    return [mine[r] / theirs[r] for r in sorted(mine) if r in theirs and theirs[r] > 0]


def meets(value, comparison, bound):
    return {">=": value >= bound, ">": value > bound, "<=": value <= bound}[comparison]


def fmt(value):
    if value is None:
        return "-"
    if abs(value) >= 100:
        return f"{value:,.0f}"
    return f"{value:.2f}" if abs(value) >= 1 else f"{value:.3f}"


def write(samples, config, info, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    keys = sorted({(m, c) for (m, c, _) in samples}, key=lambda k: (list(METRICS).index(k[0]), k[1]))
    rows = [["info", key, "", value, "", "", "", "", "", "", ""] for key, value in info.items()]
    print("\nFigures (median over rounds; min-max in the CSV)")
    print(f"  {'figure':<40}{'homepage':>12}{'floor':>12}{'nginx':>12}  unit")
    for metric, conns in keys:
        unit, label = METRICS[metric]
        medians = []
        for server in SERVERS:
            values = samples.get((metric, conns, server), {})
            s = spread(list(values.values()))
            medians.append(s[0] if s else None)
            if s:
                rounds = " ".join(f"{values[r]:.4g}" for r in sorted(values))
                rows.append(["value", metric, conns, server, unit, f"{s[0]:.6g}", f"{s[1]:.6g}",
                             f"{s[2]:.6g}", rounds, "", ""])
        print(f"  {label + ' @' + str(conns):<40}" + "".join(f"{fmt(m):>12}" for m in medians) + f"  {unit}")

    print("\nTargets (homepage / other, median of per-round ratios [min-max])")
    print(f"  {'figure':<40}{'against':>8}{'ratio':>8}{'range':>16}{'target':>10}  verdict")
    misses = 0
    for metric, conns, against, comparison, bound in targets(config):
        ratios = round_ratios(samples, metric, conns, against)
        target = f"{comparison} {bound:.2f}"
        label = f"{METRICS[metric][1]} @{conns}"
        if not ratios:
            print(f"  {label:<40}{against:>8}{'-':>8}{'':>16}{target:>10}  not measured")
            rows.append(["ratio", metric, conns, f"homepage/{against}", "x", "", "", "", "", target, "not measured"])
            continue
        med, low, high = spread(ratios)
        verdict = "pass" if meets(med, comparison, bound) else "miss"
        misses += verdict == "miss"
        print(f"  {label:<40}{against:>8}{med:>8.2f}{f'[{low:.2f}-{high:.2f}]':>16}{target:>10}  {verdict}")
        rows.append(["ratio", metric, conns, f"homepage/{against}", "x", f"{med:.3f}", f"{low:.3f}",
                     f"{high:.3f}", " ".join(f"{r:.3f}" for r in ratios), target, verdict])

    csv_path = os.path.join(out_dir, "latest.csv")
    with open(csv_path, "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(["kind", "metric", "connections", "subject", "unit", "median", "min", "max",
                         "rounds", "target", "verdict"])
        writer.writerows(rows)
    chart_path = os.path.join(out_dir, "latest.png")
    chart(samples, config, info, chart_path)
    print(f"\n{misses} target(s) missed. Wrote {csv_path} and {chart_path}")
    return misses == 0


def chart(samples, config, info, path):
    """Keep-alive requests/s against connections, one line per server, with
    min-max bars over the rounds."""
    with tempfile.NamedTemporaryFile("w", suffix=".dat", delete=False) as data:
        for conns in config["connections"]:
            fields = [str(conns)]
            for server in SERVERS:
                s = spread(list(samples.get(("rps", conns, server), {}).values()))
                fields += [f"{v:.1f}" for v in s] if s else ["NaN"] * 3
            data.write(" ".join(fields) + "\n")
    xtics = ", ".join(f'"{c:,}" {c}' for c in config["connections"])
    title = (f"Keep-alive requests/s, server on CPU {info['server_cpus']}, wrk on CPU {info['client_cpus']}"
             f" (median of {info['rounds']} round{'s' if info['rounds'] != 1 else ''}, bars min-max)")
    plots = ", ".join(f"'{data.name}' using 1:{2 + 3 * i}:{3 + 3 * i}:{4 + 3 * i} with yerrorlines "
                      f"lw 2 pt 7 title '{server}'" for i, server in enumerate(SERVERS))
    script = f"""
set terminal pngcairo size 900,520 font "sans,10"
set output '{path}'
set title "{title}"
set xlabel "concurrent connections"
set ylabel "requests/s"
set logscale x
set xrange [0.7:{max(config['connections']) * 1.5}]
set xtics ({xtics})
set yrange [0:*]
set format y "%.0f"
set grid
set key top left
plot {plots}
"""
    try:
        subprocess.run(["gnuplot"], input=script, text=True, check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError) as error:
        print(f"chart not drawn: {getattr(error, 'stderr', error)}")
    finally:
        os.unlink(data.name)
