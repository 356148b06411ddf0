#!/usr/bin/env python3
"""Draws the keep-alive figures of an http_bench.py record as an SVG chart:
requests per second (top) and p99 latency (bottom) against connections, one
column of panels for the servers on all CPUs and one for them on 2 CPUs.
Each point is a server's median over the record's rounds; with more than one
round a bar spans the lowest to the highest round.

usage: plot_bench.py RECORD.tsv [-o CHART.svg]

The record is the tab-separated file that http_bench.py writes: "# key=value"
lines (date, commit, rounds, seconds, ...), a header line, then one line per
part, server CPUs, server, connections and round. The chart goes to CHART.svg
(default: RECORD with .svg for .tsv). Text stays text in the SVG, so that a
reader can search it and a test can find the servers' names.

It needs matplotlib: Debian's python3-matplotlib. Run by another python3
that lacks it (such as one that pyenv puts first on PATH), it runs itself
again with /usr/bin/python3.
"""
import argparse
import csv
import math
import os
import statistics
import sys

DEBIAN_PYTHON = "/usr/bin/python3"

try:
    import matplotlib
except ImportError:
    if (os.access(DEBIAN_PYTHON, os.X_OK)
            and os.path.realpath(sys.executable) != os.path.realpath(DEBIAN_PYTHON)
            and not os.environ.get("PLOT_BENCH_RERUN")):
        os.environ["PLOT_BENCH_RERUN"] = "1"
        os.execv(DEBIAN_PYTHON, [DEBIAN_PYTHON] + sys.argv)
    sys.exit(f"plot_bench: {sys.executable} has no matplotlib"
             + ("" if os.access(DEBIAN_PYTHON, os.X_OK) else f" and there is no {DEBIAN_PYTHON}")
             + ": install Debian's python3-matplotlib (bash scripts/setup.sh bench)")

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.lines import Line2D  # noqa: E402
from matplotlib.ticker import FixedLocator, FuncFormatter, LogLocator, NullLocator  # noqa: E402

# The order of the legend, and each server's look: told apart by marker and
# line style as well as by colour (Okabe and Ito's colour-blind-safe set).
STYLES = {
    "koch": dict(color="#0072B2", marker="o", linestyle="-"),
    "koch-before": dict(color="#555555", marker="D", linestyle=":", markerfacecolor="white"),
    "nginx": dict(color="#009E73", marker="s", linestyle="--"),
    "h2o": dict(color="#D55E00", marker="^", linestyle="-."),
}
# The keep-alive parts, one column of panels each.
PARTS = ("keepalive", "keepalive2")


def read_record(path):
    """Returns (meta, rows): the "# key=value" lines and the data lines as dicts."""
    meta, lines = {}, []
    with open(path, newline="") as f:
        for line in f:
            if line.startswith("#"):
                key, sep, value = line[1:].strip().partition("=")
                if sep:
                    meta[key.strip()] = value.strip()
            elif line.strip():
                lines.append(line)
    reader = csv.DictReader(lines, delimiter="\t")
    rows = list(reader)
    missing = {"part", "cpus", "server", "connections", "round", "req_s", "p99_ms"} - set(reader.fieldnames or [])
    if missing:
        sys.exit(f"plot_bench: {path}: columns missing: {', '.join(sorted(missing))}")
    return meta, rows


def number(text):
    try:
        v = float(text)
    except (TypeError, ValueError):
        return None
    return v if math.isfinite(v) else None


def series(rows, part, server, field):
    """[(connections, median, lowest, highest)] of one field, by connections."""
    by_conns = {}
    for r in rows:
        if r["part"] == part and r["server"] == server:
            v = number(r[field])
            if v is not None:
                by_conns.setdefault(int(r["connections"]), []).append(v)
    return [(c, statistics.median(vs), min(vs), max(vs)) for c, vs in sorted(by_conns.items())]


def thousands(v, _pos):
    return f"{v / 1000:,.0f}k" if v >= 1000 else f"{v:,.0f}"


def milliseconds(v, _pos):
    return f"{v:,.0f}" if v >= 1 else f"{v:g}"


def draw(meta, rows, out):
    plt.rcParams.update({
        "svg.fonttype": "none",          # text as <text>, not as glyph outlines
        "svg.hashsalt": "http_bench",    # the same ids from the same record
        "font.size": 10,
    })
    parts = [p for p in PARTS if any(r["part"] == p for r in rows)]
    if not parts:
        sys.exit("plot_bench: the record has no keep-alive lines (parts keepalive, keepalive2)")
    servers = [s for s in STYLES if any(r["server"] == s for r in rows if r["part"] in parts)]
    servers += sorted({r["server"] for r in rows if r["part"] in parts} - set(servers))
    rounds = max(int(r["round"]) for r in rows if r["part"] in parts)
    conns = sorted({int(r["connections"]) for r in rows if r["part"] in parts})
    # The counts measured, and powers of 4 from 1 to 2,048 between them, so
    # that a record of few counts still shows the scale.
    ticks = sorted(set(conns) | {4 ** k for k in range(6)} | {2048})

    fig, axes = plt.subplots(2, len(parts), figsize=(6.2 * len(parts) + 0.8, 8.4), squeeze=False)
    # Room above the panels for the title and the legend.
    fig.subplots_adjust(left=0.085, right=0.985, top=0.80, bottom=0.075, hspace=0.32, wspace=0.2)
    # With bars, the servers' points are set a little apart so that their
    # bars do not hide each other (a factor on a log axis: the same gap at
    # every count).
    spread = 1.09 if rounds > 1 else 1.0
    for col, part in enumerate(parts):
        cpus = sorted({r["cpus"] for r in rows if r["part"] == part})
        where = f"all {'/'.join(cpus)} CPUs" if part == "keepalive" else f"{'/'.join(cpus)} CPUs"
        for row, (field, label) in enumerate((("req_s", "requests per second"), ("p99_ms", "p99 latency (ms)"))):
            ax = axes[row][col]
            for i, server in enumerate(servers):
                pts = series(rows, part, server, field)
                if not pts:
                    continue
                style = dict(STYLES.get(server, dict(marker="x", linestyle="-")))
                shift = spread ** (i - (len(servers) - 1) / 2)
                x = [c * shift for c, *_ in pts]
                y = [m for _, m, _, _ in pts]
                err = None
                if rounds > 1:
                    err = [[m - lo for _, m, lo, _ in pts], [hi - m for _, m, _, hi in pts]]
                ax.errorbar(x, y, yerr=err, label=server, markersize=6, linewidth=1.6,
                            capsize=3 if err else 0, elinewidth=1, **style)
            ax.set_xscale("log")
            ax.set_xlim(0.75, max(2048, conns[-1]) * 1.35)
            ax.xaxis.set_major_locator(FixedLocator(ticks))
            ax.xaxis.set_minor_locator(NullLocator())
            ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _p: f"{v:,.0f}"))
            ax.set_xlabel("connections (log scale)")
            if field == "req_s":
                ax.set_ylim(bottom=0, top=ax.get_ylim()[1] * 1.05)
                ax.yaxis.set_major_formatter(FuncFormatter(thousands))
                ax.set_ylabel(label)
                ax.set_title(f"requests per second, servers on {where}", fontsize=11)
            else:
                ax.set_yscale("log")
                # Room above and below the extreme points and their bars.
                ax.margins(y=0.1)
                ax.yaxis.set_major_locator(LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
                ax.yaxis.set_minor_locator(NullLocator())
                ax.yaxis.set_major_formatter(FuncFormatter(milliseconds))
                ax.set_ylabel(f"{label}, log scale")
                ax.set_title(f"p99 latency, servers on {where}", fontsize=11)
            ax.grid(True, which="major", color="#dddddd", linewidth=0.8)
            ax.set_axisbelow(True)

    date = meta.get("date", "date unknown")
    commit = meta.get("commit", "unknown")
    seconds = meta.get("seconds")
    fig.suptitle(f"koch against nginx and h2o: GET {meta.get('page', '/pippo')} on keep-alive connections"
                 f"\n{date}, code {commit}", fontsize=13, y=0.985)
    how = f"medians of {rounds} rounds, bars from the lowest to the highest round" if rounds > 1 else "one round"
    load = f"wrk, {seconds} s per load" if seconds else "wrk"
    fig.text(0.5, 0.905, f"{how}; {load}; every server with as many workers as CPUs",
             ha="center", fontsize=10, color="#333333")
    handles = [Line2D([], [], markersize=7, linewidth=1.6, **STYLES.get(s, dict(marker="x")))
               for s in servers]
    fig.legend(handles, servers, loc="center", bbox_to_anchor=(0.5, 0.858), ncol=len(servers),
               frameon=False, fontsize=11, handlelength=3.2, columnspacing=2.5)
    fig.savefig(out, format="svg", metadata={"Date": None})


def main():
    ap = argparse.ArgumentParser(description="Chart of an http_bench.py record.")
    ap.add_argument("record", help="the record (TSV) that http_bench.py wrote")
    ap.add_argument("-o", "--output", help="the SVG to write (default: RECORD with .svg)")
    args = ap.parse_args()
    out = args.output or os.path.splitext(args.record)[0] + ".svg"
    meta, rows = read_record(args.record)
    draw(meta, rows, out)
    print(out)


if __name__ == "__main__":
    main()
