"""The figures of http_bench.py, apart from the processes that make them:
the goals as data, the medians and spreads of rounds, the goal checks, the
parsing of wrk's and the helper scripts' output, and the tables printed
from the record. Nothing here starts a process or reads a clock, so that
bench/figures_test.py can try it on stored text.
"""
import collections
import math
import re
import statistics

# The peers koch is measured against, in the order of their columns.
PEERS = ("nginx", "h2o")


class Goal(collections.namedtuple("Goal", "kind metric peer lowest highest op bound")):
    """A goal of koch/PEER for a metric of a req/s part: op ">=" (at least)
    or "<=" (at most) bound, at connection counts from lowest to highest
    (None: no bound on that side)."""

    def applies(self, kind, metric, peer, conns):
        return (self.kind == kind and self.metric == metric and self.peer == peer
                and (self.lowest is None or conns >= self.lowest)
                and (self.highest is None or conns <= self.highest))

    def missed(self, ratio):
        return ratio < self.bound if self.op == ">=" else ratio > self.bound


# The req/s parts' goals. kind "keepalive" is wrk on keep-alive connections,
# "close" a new connection per request; with "close" only req/s has goals,
# its p99 and CPU ratios only inform, as do koch-before's.
GRID_GOALS = (
    Goal("keepalive", "rps", "nginx", 16, 2048, ">=", 1.3),
    Goal("keepalive", "rps", "h2o", 16, 2048, ">=", 1.0),
    Goal("keepalive", "p99", "nginx", 64, None, "<=", 1.0),
    Goal("keepalive", "p99", "h2o", 64, None, "<=", 1.0),
    Goal("keepalive", "cpu", "nginx", 64, None, "<=", 0.7),
    Goal("keepalive", "cpu", "h2o", 64, None, "<=", 0.85),
    Goal("close", "rps", "nginx", None, None, ">=", 1.2),
    Goal("close", "rps", "h2o", None, None, ">=", 1.0),
)

# The other parts' goals, each on koch's own figure.
IDLE_KIB = 1.0                 # at most, per idle keep-alive connection
STALL_P99_MS = {"open": 20, "new": 50}   # /pippo p99 under the /pluto load
FLOOD_RSS_MB = 1000            # growth at the peak with head flooders
FLOOD_P99_MS = 5               # /pippo p99 on a new connection, and <= nginx's
FLOOD_WATCHED_MB = 64          # growth at the end of a watch after the close (-W)
PNG_GOALS = (                  # ours/libpng at most
    ("encoding the Koch canvas", ("koch encode",), 0.25),
    ("drawing and encoding /koch.png", ("/koch.png draw+encode",), 0.15),
    # An older png_bench (a before/after of the codec) names /pluto's pair
    # by its file.
    ("decoding and encoding /pluto", ("/pluto decode+encode", "neve decode+encode"), 0.30),
)

# The metrics of a grid's tables: record column, title, decimals.
METRICS = (
    ("rps", "requests per second", 0),
    ("p99", "p99 latency, ms", 2),
    ("cpu", "server CPU time per request, us", 1),
)
RECORD_COLUMNS = ("part", "cpus", "server", "connections", "round", "req_s", "p99_ms",
                  "cpu_us_per_req", "note")
_METRIC_COLUMN = {"rps": "req_s", "p99": "p99_ms", "cpu": "cpu_us_per_req"}


def goals_text(peers):
    """One line naming the req/s goals against the peers that are here."""
    metric_names = {"rps": "req/s", "p99": "p99", "cpu": "CPU per request"}
    parts = []
    for g in GRID_GOALS:
        if g.peer not in peers:
            continue
        where = ""
        if g.lowest is not None and g.highest is not None:
            where = f" at {g.lowest:,} to {g.highest:,} connections"
        elif g.lowest is not None:
            where = f" from {g.lowest:,} connections up"
        parts.append(f"{g.kind} {metric_names[g.metric]} koch/{g.peer} {g.op} {g.bound}{where}")
    return "goals (marked ! where the median misses): " + "; ".join(parts)


def grid_goal(kind, metric, peer, conns):
    for g in GRID_GOALS:
        if g.applies(kind, metric, peer, conns):
            return g
    return None


def spread(values):
    """(median, lowest, highest) of the values, or None for none."""
    if not values:
        return None
    return statistics.median(values), min(values), max(values)


def number(text):
    """A float from a field of the record or of a tool's output; None for
    an empty or unreadable field."""
    try:
        v = float(text)
    except (TypeError, ValueError):
        return None
    return v if not math.isnan(v) else None


def fmt(value, decimals):
    return "-" if value is None else f"{value:.{decimals}f}"


def fields(line):
    """The name=value fields of one line of flood.py or latency_probe.py,
    after its first word."""
    out = {}
    for word in line.split()[1:]:
        name, sep, value = word.partition("=")
        if sep:
            out[name] = value
    return out


def lines_of(text, first_word):
    """The fields of the first line of text whose first word is first_word."""
    for line in text.splitlines():
        words = line.split()
        if words and words[0] == first_word:
            return fields(line)
    return None


_DURATION = re.compile(r"^([0-9.]+)(us|ms|s|m)$")
_SCALE_MS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 6e4}


def wrk_ms(text):
    """wrk's 812.00us, 1.23ms, 2.01s or 1.50m in milliseconds."""
    m = _DURATION.match(text)
    return float(m.group(1)) * _SCALE_MS[m.group(2)] if m else None


def parse_wrk(text):
    """From the output of wrk --latency: (requests, req/s, p99 ms, errors),
    the first three None where wrk did not print them, errors "" when there
    were none."""
    requests = rps = p99 = None
    errors = []
    for line in text.splitlines():
        words = line.split()
        if " requests in " in line and words:
            requests = int(words[0])
        elif line.startswith("Requests/sec:") and len(words) > 1:
            rps = float(words[1])
        elif words[:1] == ["99%"] and len(words) > 1:
            p99 = wrk_ms(words[1])
        elif "Socket errors:" in line:
            counts = [int(w) for w in line.replace(",", "").split()[3::2]]
            if sum(counts):
                errors.append("socket errors: connect {}, read {}, write {}, timeout {}".format(*counts))
        elif "Non-2xx" in line:
            errors.append(f"{words[-1]} non-2xx replies")
    return requests, rps, p99, "; ".join(errors)


def ratio_spread(rows, metric, server, peer, conns):
    """The median and spread of koch/peer over the rounds where both have a
    figure, each round's ratio of figures measured next to each other."""
    col = _METRIC_COLUMN[metric]
    by_round = collections.defaultdict(dict)
    for r in rows:
        if int(r["connections"]) == conns and r["server"] in (server, peer):
            by_round[r["round"]][r["server"]] = number(r[col])
    ratios = [f[server] / f[peer] for f in by_round.values()
              if f.get(server) is not None and f.get(peer) is not None and f[peer] > 0]
    return spread(ratios)


def grid_tables(kind, conns_list, rounds, servers, rows):
    """The tables of one grid (lines of text): for req/s, p99 and CPU per
    request, each server's median over the rounds and koch's ratios to the
    others (medians of the rounds' ratios), with the lowest and highest
    round below each when there are rounds, and "!" on a ratio whose median
    misses its goal. rows are the record's lines as dicts."""
    others = [s for s in servers if s not in ("koch", "koch-before")]
    others += [s for s in servers if s == "koch-before"]
    out = []
    for metric, title, dec in METRICS:
        col = _METRIC_COLUMN[metric]
        out.append(title + (f" (medians of {rounds} rounds; below each, the lowest and the highest round)"
                            if rounds > 1 else ""))
        line = f"{'conns':>6} | {'koch':>15}" + "".join(f" {s:>15}" for s in others) + " |"
        line += "".join(f" {'koch/' + ('before' if s == 'koch-before' else s):>12}" for s in others)
        out.append(line)
        for c in conns_list:
            figures, spreads = [], []
            for s in ["koch"] + others:
                st = spread([v for v in (number(r[col]) for r in rows
                                         if r["server"] == s and int(r["connections"]) == c) if v is not None])
                figures.append(f" {fmt(st and st[0], dec):>15}")
                spreads.append(f" {'-' if st is None else f'{st[1]:.{dec}f}-{st[2]:.{dec}f}':>15}")
            row = f"{c:>6} |" + figures[0] + "".join(figures[1:]) + " |"
            below = f"{'':>6} |" + spreads[0] + "".join(spreads[1:]) + " |"
            for s in others:
                st = ratio_spread(rows, metric, "koch", s, c)
                goal = grid_goal(kind, metric, s, c)
                mark = " "
                if st is not None and goal is not None and goal.missed(st[0]):
                    mark = "!"
                row += f" {fmt(st and st[0], 2):>11}{mark}"
                below += f" {'-' if st is None else f'{st[1]:.2f}-{st[2]:.2f}':>11} "
            out.append(row.rstrip())
            if rounds > 1:
                out.append(below.rstrip())
    for r in rows:
        if r.get("note"):
            out.append(f"   round {r['round']}, {r['connections']} connections, {r['server']}: {r['note']}")
    return out


def abba(servers, round_number):
    """The order of the servers' turns in a round (numbered from 1): as
    given in odd rounds, reversed in even ones, so that a drift of the
    machine over the run weighs on every server alike."""
    return list(servers) if round_number % 2 else list(reversed(servers))


def idle_kib(text):
    """The KiB per idle connection that idle_connections.py printed."""
    m = re.search(r", ([0-9.]+) KiB per idle connection", text)
    return float(m.group(1)) if m else None


def idle_summary(kib):
    """koch's line of the idle part from each server's KiB (None: no figure)."""
    k = kib.get("koch")
    if k is None:
        return "koch: no figure"
    line = f"koch {k:.2f} KiB per idle connection"
    line += f"! (goal at most {IDLE_KIB} KiB)" if k > IDLE_KIB else f" (goal at most {IDLE_KIB} KiB: met)"
    for peer in PEERS:
        if kib.get(peer):
            line += f", koch/{peer} {k / kib[peer]:.2f}"
    return line


def probe_row(label, text, kind, goal_ms):
    """A row of the stall part's table from latency_probe.py's output."""
    f = lines_of(text, kind)
    if f is None:
        return f"{label:<34} no figures"
    mark = ""
    if goal_ms is not None:
        p99 = number(f.get("p99_ms"))
        met = p99 is not None and not math.isinf(p99) and p99 <= goal_ms
        mark = f"<= {goal_ms} ms: " + ("met" if met else "MISSED")
    extra = ""
    if f.get("errors"):
        extra = f"  ({f['errors']}" + (f", reopened {f['reopened']}" if f.get("reopened") else "") + ")"
    return (f"{label:<34} {f.get('n', ''):>8} {f.get('failed', ''):>7} {f.get('p50_ms', ''):>9} "
            f"{f.get('p99_ms', ''):>9} {f.get('max_ms', ''):>9}  {mark}{extra}")


FLOOD_FMT = "{:<14} {:<6} {:>6} {:>6} {:>6} {:>7} {:<9} {:>8} {:>7} {:<6} | {:>7} {:>8} {:>8} | {:>15} {:>9} | {:>15} {:>9}"
_MB_PER_KIB = 1024 / 1e6


def flood_row(label, name, text, watched_goal_mb=None):
    """The rows of one server's flood from flood.py's output: the figures,
    then, after a watch of the close, the growth every 2 s and /pippo
    meanwhile ("!" where the last growth is over watched_goal_mb), then any
    other line it printed, indented."""
    f, notes = None, []
    for line in text.splitlines():
        if line.split()[:1] == ["flood"]:
            f = fields(line)
        elif line.strip():
            notes.append("  " + line)
    if f is None:
        return [f"{label:<14} {name:<6} no figures"] + notes

    def mb(kib):
        return f"{kib * _MB_PER_KIB:.1f}"
    start, peak, after = (float(f.get(k, 0)) for k in ("start_kib", "peak_kib", "after_kib"))
    g = f.get
    row = FLOOD_FMT.format(label, name, g("n", ""), g("open", ""), g("closed", ""), g("replied", ""),
                           g("statuses", ""), g("sent_mb", ""), g("write_s", ""), g("stop", ""),
                           mb(start), mb(peak - start), mb(after - start),
                           f"{g('w_p50_ms', '')}/{g('w_p99_ms', '')}", f"{g('w_failed', '')}/{g('w_probes', '')}",
                           f"{g('p50_ms', '')}/{g('p99_ms', '')}", f"{g('failed', '')}/{g('probes', '')}")
    rows = [row]
    if "held" in f:
        rows.append(f"  a head of {f['held']} bytes held open throughout: "
                    + ("still open at the end" if f.get("held_open") == "1" else "answered or closed"))
    if "after_2s_kib" in f:
        growth = [float(x) - start for x in f["after_2s_kib"].split(",") if x]
        last = growth[-1] * _MB_PER_KIB if growth else 0.0
        miss = "!" if watched_goal_mb is not None and last > watched_goal_mb else ""
        goal = f" (goal at most {watched_goal_mb} MB at the end)" if watched_goal_mb is not None else ""
        rows.append("  RSS growth every 2 s after the close, MB: "
                    + " ".join(mb(x) for x in growth) + miss + goal)
        rows.append(f"  /pippo after the close: p50/p99 {g('a_p50_ms', '')}/{g('a_p99_ms', '')} ms, "
                    f"no reply {g('a_failed', '')}/{g('a_probes', '')}")
    return rows + notes


def _p99_ratio(k, n):
    """koch/nginx of a flood p99, "!" when koch's is over the goal or over
    nginx's; "inf" stands for a probe that had no reply."""
    if k is None or n is None:
        return "-"
    if k == "inf":
        return ("inf/inf" if n == "inf" else "inf") + "!"
    kv = float(k)
    if n == "inf":
        return "0.00" + ("!" if kv > FLOOD_P99_MS else "")
    nv = float(n)
    r = f"{kv / nv:.2f}" if nv > 0 else "-"
    return r + ("!" if kv > FLOOD_P99_MS or kv > nv else "")


def flood_ratios(label, rss_goal_mb, koch_text, nginx_text):
    """koch/nginx of the growth at the peak and after, and of each p99."""
    k = lines_of(koch_text, "flood") or {}
    n = lines_of(nginx_text, "flood") or {} if nginx_text is not None else {}

    def growth(f, key):
        if "start_kib" not in f or key not in f:
            return None
        return float(f[key]) - float(f["start_kib"])

    def r(x, y):
        return f"{x / y:.2f}" if x is not None and y is not None and y > 0 else "-"
    gk, gn = growth(k, "peak_kib"), growth(n, "peak_kib")
    rss = r(gk, gn)
    if rss_goal_mb is not None and gk is not None:
        rss += ("!" if gk * _MB_PER_KIB > rss_goal_mb else "")
        rss += f" (koch {gk * _MB_PER_KIB:.0f} MB, goal at most {rss_goal_mb} MB)"
    else:
        rss += " (no goal)"
    return (f"{label:<14} koch/nginx: RSS growth at the peak {rss}, after the close "
            f"{r(growth(k, 'after_kib'), growth(n, 'after_kib'))}; /pippo p99 while written "
            f"{_p99_ratio(k.get('w_p99_ms'), n.get('w_p99_ms'))}, held open {_p99_ratio(k.get('p99_ms'), n.get('p99_ms'))}")


def png_rows(text):
    """The codec's rows from png_bench's output: ours and libpng in ms, and
    ours/libpng with "!" where it is over its goal."""
    out = []
    for label, prefixes, goal in PNG_GOALS:
        found = None
        for prefix in prefixes:
            for line in text.splitlines():
                if prefix + ": ours " in line:
                    found = line
                    break
            if found:
                break
        if found is None:
            out.append(f"{label:<32} no figures")
            continue
        ours = float(re.search(r": ours ([0-9.eE+-]+)", found).group(1))
        peer = float(re.search(r", libpng ([0-9.eE+-]+)", found).group(1))
        r = ours / peer
        out.append(f"{label:<32} {ours / 1e6:>10.2f} {peer / 1e6:>10.2f} {r:>11.3f}{'!' if r > goal else ' '}"
                   f"  goal at most {goal:.2f}")
    return out
