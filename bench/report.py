"""The benchmark's figures: medians over rounds, per-round ratios of homepage
against every other server (the floor, the peers nginx and h2o, and the
baseline build when there is one), the targets with pass or miss, homepage
against the baseline, the CSV, the chart and the printed tables; and the same
for the scaling run, by the number of server CPUs.

A ratio is taken within each round (homepage's figure over the other server's
figure from the same round), so a machine that slows down between rounds moves
both sides of it; the median of those ratios is what a target is judged by.
"""

import csv
import os
import statistics
import subprocess
import tempfile

PEERS = ("nginx", "h2o")

# metric -> (unit, label for the tables, whether a higher figure is better)
METRICS = {
    "rps": ("requests/s", "keep-alive requests/s", True),
    "cpu_us": ("us/request", "server CPU per request", False),
    "p99_ms": ("ms", "p99 latency", False),
    "pipeline_rps": ("requests/s", "pipelined requests/s", True),
    "pipeline_cpu_us": ("us/request", "pipelined CPU per request", False),
    "close_rps": ("connections/s", "new connections/s", True),
    "close_cpu_us": ("us/connection", "CPU per new connection", False),
    "fixed_rps": ("requests/s", "fixed load: requests/s answered", True),
    "fixed_cpu_us": ("us/request", "fixed load: CPU per request", False),
    "fixed_p99_ms": ("ms", "fixed load: p99 latency", False),
    "idle_bytes": ("bytes/connection", "memory per idle connection", False),
    # The scaling run's, by the number of server CPUs.
    "scale_rps": ("requests/s", "keep-alive requests/s", True),
    "scale_cpu_us": ("us/request", "keep-alive CPU per request", False),
    "scale_close_rps": ("connections/s", "new connections/s", True),
    "scale_close_cpu_us": ("us/connection", "CPU per new connection", False),
}
SCALING_METRICS = ("scale_rps", "scale_cpu_us", "scale_close_rps", "scale_close_cpu_us")
# A new connection per request on eight CPUs against one: the rate that the
# scaling run's target asks of eight loops.
SCALING_TARGET = (8, 1.80)


def targets(config):
    """(metric, connections, against, comparison, bound) for each target.
    The peers share their targets: homepage is to be level with or ahead of
    each of them."""
    found = []

    def level(metric, conns, floor_bound, peer_bound, comparison):
        if floor_bound is not None:
            found.append((metric, conns, "floor", comparison, floor_bound))
        for peer in PEERS:
            found.append((metric, conns, peer, comparison, peer_bound))

    for conns in (16, 256, 1000):
        if conns in config["connections"]:
            level("rps", conns, 1.0, 1.0, ">=")
    level("close_rps", config["close_connections"], 1.0, 1.0, ">=")
    # The floor does not parse, so it sets a bound that no real server reaches.
    level("pipeline_rps", config["pipeline_connections"], 0.6, 2.0, ">=")
    for conns in (256, 1000):
        if conns in config["connections"]:
            level("p99_ms", conns, 1.2, 1.0, "<=")
    if 256 in config["connections"]:
        level("cpu_us", 256, 1.10, 1.0, "<=")
    level("fixed_cpu_us", config["fixed_connections"], 1.10, 1.0, "<=")
    for count in config["idle"]:
        level("idle_bytes", count, None, 1.0, "<=")
    return found


def spread(values):
    return (statistics.median(values), min(values), max(values)) if values else None


def round_ratios(samples, metric, conns, against):
    mine = samples.get((metric, conns, "homepage"), {})
    theirs = samples.get((metric, conns, against), {})
    return [mine[r] / theirs[r] for r in sorted(mine) if r in theirs and theirs[r] > 0]


def against_baseline(samples, metric, conns):
    """"better" or "worse" when homepage's figures over the rounds all lie on
    one side of the baseline's, the gap wider than either build's spread;
    "level" when the two spreads overlap."""
    mine = list(samples.get((metric, conns, "homepage"), {}).values())
    theirs = list(samples.get((metric, conns, "baseline"), {}).values())
    if min(mine) > max(theirs):
        return "better" if METRICS[metric][2] else "worse"
    if max(mine) < min(theirs):
        return "worse" if METRICS[metric][2] else "better"
    return "level"


def meets(value, comparison, bound):
    return {">=": value >= bound, ">": value > bound, "<=": value <= bound}[comparison]


def fmt(value):
    if value is None:
        return "-"
    if abs(value) >= 100:
        return f"{value:,.0f}"
    return f"{value:.2f}" if abs(value) >= 1 else f"{value:.3f}"


def ratio_row(metric, conns, against, ratios, target="", verdict=""):
    med, low, high = spread(ratios)
    return ["ratio", metric, conns, f"homepage/{against}", "x", f"{med:.3f}", f"{low:.3f}", f"{high:.3f}",
            " ".join(f"{r:.3f}" for r in ratios), target, verdict]


def scaling_row(metric, cpus, server, ratios, target="", verdict=""):
    med, low, high = spread(ratios)
    return ["scaling", metric, cpus, f"{server} {cpus}/1", "x", f"{med:.3f}", f"{low:.3f}", f"{high:.3f}",
            " ".join(f"{r:.3f}" for r in ratios), target, verdict]


def write(samples, config, info, out_dir, servers, suffix=""):
    """Prints the tables and writes latest.csv and latest.png into out_dir
    (latest-pipe.csv and latest-pipe.png with the `suffix` "-pipe");
    `servers` are the servers measured, homepage first."""
    os.makedirs(out_dir, exist_ok=True)
    others = [s for s in servers if s != "homepage"]
    keys = sorted({(m, c) for (m, c, _) in samples}, key=lambda k: (list(METRICS).index(k[0]), k[1]))
    label = {(m, c): f"{METRICS[m][1]} @{c}" for (m, c) in keys}
    rows = [["info", key, "", value, "", "", "", "", "", "", ""] for key, value in info.items()]
    print("\nFigures (median over rounds; min-max in the CSV)")
    print(f"  {'figure':<40}" + "".join(f"{s:>12}" for s in servers) + "  unit")
    for metric, conns in keys:
        unit = METRICS[metric][0]
        medians = []
        for server in servers:
            values = samples.get((metric, conns, server), {})
            s = spread(list(values.values()))
            medians.append(s[0] if s else None)
            if s:
                rounds = " ".join(f"{values[r]:.4g}" for r in sorted(values))
                rows.append(["value", metric, conns, server, unit, f"{s[0]:.6g}", f"{s[1]:.6g}",
                             f"{s[2]:.6g}", rounds, "", ""])
        print(f"  {label[(metric, conns)]:<40}" + "".join(f"{fmt(m):>12}" for m in medians) + f"  {unit}")

    print("\nRatios (homepage / other, median of per-round ratios)")
    print(f"  {'figure':<40}" + "".join(f"{'vs ' + s:>13}" for s in others))
    for metric, conns in keys:
        cells = []
        for against in others:
            ratios = round_ratios(samples, metric, conns, against)
            cells.append(fmt(spread(ratios)[0]) if ratios else "-")
        print(f"  {label[(metric, conns)]:<40}" + "".join(f"{c:>13}" for c in cells))

    print("\nTargets (homepage / other, median of per-round ratios [min-max])")
    print(f"  {'figure':<40}{'against':>8}{'ratio':>8}{'range':>16}{'target':>10}  verdict")
    misses = 0
    judged = set()
    for metric, conns, against, comparison, bound in targets(config):
        judged.add((metric, conns, against))
        ratios = round_ratios(samples, metric, conns, against)
        target = f"{comparison} {bound:.2f}"
        name = f"{METRICS[metric][1]} @{conns}"
        if not ratios:
            print(f"  {name:<40}{against:>8}{'-':>8}{'':>16}{target:>10}  not measured")
            rows.append(["ratio", metric, conns, f"homepage/{against}", "x", "", "", "", "", target, "not measured"])
            continue
        med, low, high = spread(ratios)
        verdict = "pass" if meets(med, comparison, bound) else "miss"
        misses += verdict == "miss"
        print(f"  {name:<40}{against:>8}{med:>8.2f}{f'[{low:.2f}-{high:.2f}]':>16}{target:>10}  {verdict}")
        rows.append(ratio_row(metric, conns, against, ratios, target, verdict))

    if "baseline" in servers:
        print("\nAgainst the baseline build (homepage / baseline, median of per-round ratios [min-max];")
        print("better or worse when the two builds' figures over the rounds do not overlap, level otherwise)")
        print(f"  {'figure':<40}{'ratio':>8}{'range':>16}  verdict")
    for metric, conns in keys:
        for against in others:
            ratios = round_ratios(samples, metric, conns, against)
            if not ratios or (metric, conns, against) in judged:
                continue
            if against != "baseline":
                rows.append(ratio_row(metric, conns, against, ratios))
                continue
            med, low, high = spread(ratios)
            verdict = against_baseline(samples, metric, conns)
            print(f"  {label[(metric, conns)]:<40}{med:>8.2f}{f'[{low:.2f}-{high:.2f}]':>16}  {verdict}")
            rows.append(ratio_row(metric, conns, against, ratios, "", verdict))

    return write_results(out_dir, f"latest{suffix}", "connections", rows, misses,
                         lambda path: chart(samples, config, info, path, servers))


def write_results(out_dir, name, count_column, rows, misses, draw):
    """Writes `name`.csv and, through `draw(path)`, `name`.png into `out_dir`,
    says how many targets were missed, and returns whether none was."""
    csv_path = os.path.join(out_dir, f"{name}.csv")
    write_csv(csv_path, count_column, rows)
    chart_path = os.path.join(out_dir, f"{name}.png")
    draw(chart_path)
    print(f"\n{misses} target(s) missed. Wrote {csv_path} and {chart_path}")
    return misses == 0


def write_csv(path, count_column, rows):
    with open(path, "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(["kind", "metric", count_column, "subject", "unit", "median", "min", "max",
                         "rounds", "target", "verdict"])
        writer.writerows(rows)


def chart(samples, config, info, path, servers):
    """Keep-alive requests/s against connections, one line per server, with
    min-max bars over the rounds."""
    with tempfile.NamedTemporaryFile("w", suffix=".dat", delete=False) as data:
        for conns in config["connections"]:
            fields = [str(conns)]
            for server in servers:
                s = spread(list(samples.get(("rps", conns, server), {}).values()))
                fields += [f"{v:.1f}" for v in s] if s else ["NaN"] * 3
            data.write(" ".join(fields) + "\n")
    xtics = ", ".join(f'"{c:,}" {c}' for c in config["connections"])
    title = (f"Keep-alive requests/s, server on CPU {info['server_cpus']}, wrk on CPU {info['client_cpus']},"
             f" stdout {info['stdout']}"
             f" (median of {info['rounds']} round{'s' if info['rounds'] != 1 else ''}, bars min-max)")
    plots = ", ".join(f"'{data.name}' using 1:{2 + 3 * i}:{3 + 3 * i}:{4 + 3 * i} with yerrorlines "
                      f"lw 2 pt 7 title '{server}'" for i, server in enumerate(servers))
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
    run_gnuplot(script, data.name)


def run_gnuplot(script, data_path):
    """Draws with `script`, then removes its data file; a chart that cannot be
    drawn is said, not fatal."""
    try:
        subprocess.run(["gnuplot"], input=script, text=True, check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError) as error:
        print(f"chart not drawn: {getattr(error, 'stderr', error)}")
    finally:
        os.unlink(data_path)


def scaling_ratios(samples, metric, n, server):
    """The server's figure on n CPUs over its figure on one, per round."""
    mine = samples.get((metric, n, server), {})
    one = samples.get((metric, 1, server), {})
    return [mine[r] / one[r] for r in sorted(mine) if r in one and one[r] > 0]


def write_scaling(samples, config, info, out_dir, servers, counts, suffix=""):
    """Prints the scaling run's tables (by the number of server CPUs: each
    server's medians, homepage against the others, each server against
    itself on one CPU) and its targets, and writes scaling.csv and
    scaling.png into out_dir (scaling-pipe.csv and so on with a `suffix`)."""
    os.makedirs(out_dir, exist_ok=True)
    others = [s for s in servers if s != "homepage"]
    rows = [["info", key, "", value, "", "", "", "", "", "", ""] for key, value in info.items()]
    titles = {"scale_rps": f"keep-alive, {config['scaling_connections']:,} connections",
              "scale_close_rps": f"new connection per request, {config['scaling_close_connections']:,} connections"}
    # The rows that the targets write, with their verdicts: the tables leave
    # them to those.
    target_n, bound = SCALING_TARGET
    judged = {("scale_close_rps", n, "homepage/nginx") for n in counts} | {("scale_close_rps", target_n, "homepage N/1")}
    for metric in SCALING_METRICS:
        unit, name, _ = METRICS[metric]
        if metric in titles:
            print(f"\nScaling: {titles[metric]} (median over {info['rounds']} rounds; "
                  f"ratios are medians of per-round ratios)")
        print(f"  {f'{name} ({unit})':<40}" + "".join(f"{s:>11}" for s in servers)
              + "".join(f"{'vs ' + s:>13}" for s in others)
              + ("".join(f"{s + ' N/1':>14}" for s in servers) if 1 in counts else ""))
        for n in counts:
            cells = []
            for server in servers:
                values = samples.get((metric, n, server), {})
                s = spread(list(values.values()))
                cells.append(fmt(s[0]) if s else "-")
                if s:
                    rows.append(["value", metric, n, server, unit, f"{s[0]:.6g}", f"{s[1]:.6g}", f"{s[2]:.6g}",
                                 " ".join(f"{values[r]:.4g}" for r in sorted(values)), "", ""])
            for against in others:
                ratios = round_ratios(samples, metric, n, against)
                cells.append(fmt(spread(ratios)[0]) if ratios else "-")
                if ratios and (metric, n, f"homepage/{against}") not in judged:
                    verdict = against_baseline(samples, metric, n) if against == "baseline" else ""
                    rows.append(ratio_row(metric, n, against, ratios, "", verdict))
            if 1 in counts:
                for server in servers:
                    ratios = scaling_ratios(samples, metric, n, server)
                    cells.append(fmt(spread(ratios)[0]) if ratios else "-")
                    if ratios and n != 1 and (metric, n, f"{server} N/1") not in judged:
                        rows.append(scaling_row(metric, n, server, ratios))
            widths = [11] * len(servers) + [13] * len(others) + [14] * len(servers)
            print(f"  {f'{n} CPU' + ('s' if n != 1 else ''):<40}"
                  + "".join(f"{c:>{w}}" for c, w in zip(cells, widths)))

    print("\nTargets (median of per-round ratios [min-max])")
    misses = 0
    checks = [(n, "nginx") for n in counts]
    for n, against in checks:
        ratios = round_ratios(samples, "scale_close_rps", n, against)
        if ratios:
            med, low, high = spread(ratios)
            verdict = "pass" if med >= 1.0 else "miss"
            misses += verdict == "miss"
            print(f"  new connections/s on {n} CPU{'s' if n != 1 else ''}, homepage/{against}: "
                  f"{med:.2f} [{low:.2f}-{high:.2f}]"
                  f"  target >= 1.00  {verdict}")
            rows.append(ratio_row("scale_close_rps", n, against, ratios, ">= 1.00", verdict))
    n = target_n
    ratios = scaling_ratios(samples, "scale_close_rps", n, "homepage") if n in counts else []
    if ratios:
        med, low, high = spread(ratios)
        verdict = "pass" if med >= bound else "miss"
        misses += verdict == "miss"
        print(f"  new connections/s, homepage on {n} CPUs / on 1: {med:.2f} [{low:.2f}-{high:.2f}]"
              f"  target >= {bound:.2f}  {verdict}")
        rows.append(scaling_row("scale_close_rps", n, "homepage", ratios, f">= {bound:.2f}", verdict))
    else:
        print(f"  new connections/s, homepage on {n} CPUs / on 1: not measured  target >= {bound:.2f}")
    if "baseline" in servers:
        print("  against the baseline build: better or worse when the two builds' figures over the rounds")
        print("  do not overlap, level otherwise")
        for metric in SCALING_METRICS:
            verdicts = [f"{n}: {against_baseline(samples, metric, n)}" for n in counts
                        if samples.get((metric, n, "homepage")) and samples.get((metric, n, "baseline"))]
            print(f"    {METRICS[metric][1]:<34}" + ", ".join(verdicts))

    return write_results(out_dir, f"scaling{suffix}", "cpus", rows, misses,
                         lambda path: scaling_chart(samples, info, path, servers, counts))


def scaling_chart(samples, info, path, servers, counts):
    """Keep-alive requests/s and new connections/s against the server's CPUs,
    side by side, one line per server, with min-max bars over the rounds."""
    with tempfile.NamedTemporaryFile("w", suffix=".dat", delete=False) as data:
        for n in counts:
            fields = [str(n)]
            for metric in ("scale_rps", "scale_close_rps"):
                for server in servers:
                    s = spread(list(samples.get((metric, n, server), {}).values()))
                    fields += [f"{v:.1f}" for v in s] if s else ["NaN"] * 3
            data.write(" ".join(fields) + "\n")
    step = 3 * len(servers)

    def plots(first):
        return ", ".join(f"'{data.name}' using 1:{first + 3 * i}:{first + 1 + 3 * i}:{first + 2 + 3 * i} "
                         f"with yerrorlines lw 2 pt 7 title '{server}'" for i, server in enumerate(servers))
    xtics = ", ".join(f'"{n}" {n}' for n in counts)
    script = f"""
set terminal pngcairo size 1200,520 font "sans,10"
set output '{path}'
set multiplot layout 1,2 title "Servers on N CPUs, wrk on CPU {info['client_cpus']}, stdout {info['stdout']} (median of {info['rounds']} rounds, bars min-max)"
set xlabel "server CPUs (homepage's loops, nginx's workers, h2o's threads)"
set logscale x 2
set xrange [0.8:{max(counts) * 1.25}]
set xtics ({xtics})
set yrange [0:*]
set format y "%.0f"
set grid
set key top left
set title "keep-alive, {info['keep_alive_connections']} connections"
set ylabel "requests/s"
plot {plots(2)}
set title "new connection per request, {info['close_connections']} connections"
set ylabel "connections/s"
plot {plots(2 + step)}
unset multiplot
"""
    run_gnuplot(script, data.name)
