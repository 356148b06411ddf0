#!/usr/bin/env python3
"""Draws charts with plot_bench.py from a small stored record of the bench
(testdata/bench_record.tsv: 2 rounds of 2 s for koch, the same build again
as koch-before, nginx and h2o, on keep-alive connections at 1 and 64 with the
servers on all 15 CPUs and on 2, and with a new connection per request) and
from parts of it, and checks that each SVG parses and that its legend names the servers
of the record and no others.

usage: plot_bench_test.py   (exit status 0 when every case passes)
"""
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
PLOT = os.path.join(HERE, "plot_bench.py")
RECORD = os.path.join(HERE, "testdata", "bench_record.tsv")
SERVERS = ("koch", "koch-before", "nginx", "h2o")
SVG = "{http://www.w3.org/2000/svg}"


def keep(line, servers=SERVERS, parts=("keepalive", "keepalive2"), rounds=("1", "2")):
    """Whether a line of the record stays: meta and header lines always."""
    if line.startswith("#") or line.startswith("part\t"):
        return True
    f = line.split("\t")
    return f[0] in parts and f[2] in servers and f[4] in rounds


# name, which lines of the record to keep, the servers the legend names,
# texts the chart must show, texts it must not show; or, for a record that
# cannot be drawn, None and the words of the message.
CASES = [
    ("the whole record", lambda l: keep(l), SERVERS,
     ["requests per second, servers on all 15 CPUs", "p99 latency, servers on 2 CPUs"], []),
    ("without koch-before", lambda l: keep(l, servers=("koch", "nginx", "h2o")), ("koch", "nginx", "h2o"),
     ["requests per second, servers on 2 CPUs"], []),
    ("servers on all CPUs only", lambda l: keep(l, parts=("keepalive",)), SERVERS,
     ["p99 latency, servers on all 15 CPUs"], ["requests per second, servers on 2 CPUs"]),
    ("one round", lambda l: keep(l, rounds=("1",)), SERVERS, ["one round"], ["medians of 2 rounds"]),
    ("a record with other parts only", lambda l: keep(l, parts=("close",)), None,
     ["no keep-alive lines"], []),
]


def texts(svg_path):
    """Every <text> element's text: with the fonts kept as text, the titles,
    labels and legend entries."""
    root = ET.parse(svg_path).getroot()
    if root.tag != SVG + "svg":
        raise AssertionError(f"root element is {root.tag}, not svg")
    return ["".join(t.itertext()).strip() for t in root.iter(SVG + "text")]


def main():
    with open(RECORD) as f:
        lines = f.readlines()
    meta = dict(l[1:].strip().split("=", 1) for l in lines if l.startswith("#"))
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for i, (name, keep_line, servers, want, unwanted) in enumerate(CASES):
            record = os.path.join(tmp, f"case{i}.tsv")
            chart = os.path.join(tmp, f"case{i}.svg")
            with open(record, "w") as f:
                f.writelines(l for l in lines if keep_line(l))
            run = subprocess.run([sys.executable, PLOT, record, "-o", chart], capture_output=True, text=True)
            problems = []
            if servers is None:
                if run.returncode == 0:
                    problems.append("drew a chart")
                problems += [f"message lacks {w!r}: {run.stderr.strip()!r}" for w in want if w not in run.stderr]
            elif run.returncode != 0:
                problems.append(f"plot_bench.py failed ({run.returncode}): {run.stderr.strip()}")
            else:
                try:
                    found = texts(chart)
                except (ET.ParseError, AssertionError) as e:
                    found = None
                    problems.append(f"the SVG does not parse: {e}")
                if found is not None:
                    whole = "\n".join(found)
                    # A legend entry is a text of its own that is the name.
                    named = [s for s in SERVERS if s in found]
                    if named != list(servers):
                        problems.append(f"legend names {named}, want {list(servers)}")
                    title = [meta["date"], "code " + meta["commit"]]
                    problems += [f"no text {w!r}" for w in want + title if w not in whole]
                    problems += [f"unwanted text {u!r}" for u in unwanted if u in whole]
            print(("FAIL " if problems else "ok   ") + name)
            for p in problems:
                print("     " + p)
            failures += bool(problems)
    print(f"{len(CASES) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
