#!/usr/bin/python3
"""Unit tests of bench/figures.py: medians and spreads, the ABBA order, the
goal checks, wrk's output, the tables of a stored record (the tables the
bash driver printed from it, kept in testdata), and the rows of the other
parts.

usage: figures_test.py [-v]   (exit status 0 when every case passes)
"""
import csv
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import figures  # noqa: E402

TESTDATA = os.path.join(HERE, "testdata")


def record_rows(part):
    with open(os.path.join(TESTDATA, "bench_record.tsv"), newline="") as f:
        lines = [l for l in f if not l.startswith("#")]
    return [r for r in csv.DictReader(lines, delimiter="\t") if r["part"] == part]


def row(server, conns, rnd, rps, p99="1.00", cpu="10.0", note=""):
    return dict(part="keepalive", cpus="15", server=server, connections=str(conns), round=str(rnd),
                req_s=rps, p99_ms=p99, cpu_us_per_req=cpu, note=note)


class SpreadTest(unittest.TestCase):
    def test_median_lowest_highest(self):
        cases = [
            ([], None),
            ([5.0], (5.0, 5.0, 5.0)),
            ([3.0, 1.0, 2.0], (2.0, 1.0, 3.0)),
            ([4.0, 1.0, 3.0, 2.0], (2.5, 1.0, 4.0)),   # even: the mean of the middle two
            ([7.0, 7.0, 1.0], (7.0, 1.0, 7.0)),
        ]
        for values, want in cases:
            with self.subTest(values=values):
                self.assertEqual(figures.spread(values), want)

    def test_abba(self):
        servers = ["koch", "koch-before", "nginx", "h2o"]
        self.assertEqual(figures.abba(servers, 1), servers)
        self.assertEqual(figures.abba(servers, 2), list(reversed(servers)))
        self.assertEqual(figures.abba(servers, 3), servers)


class GoalTest(unittest.TestCase):
    def test_goals(self):
        # kind, metric, peer, connections, ratio, expected: None (no goal),
        # "met" or "missed"
        cases = [
            ("keepalive", "rps", "nginx", 1, 0.5, None),
            ("keepalive", "rps", "nginx", 16, 1.29, "missed"),
            ("keepalive", "rps", "nginx", 16, 1.3, "met"),
            ("keepalive", "rps", "nginx", 2048, 1.31, "met"),
            ("keepalive", "rps", "nginx", 4096, 0.1, None),
            ("keepalive", "rps", "h2o", 512, 0.99, "missed"),
            ("keepalive", "rps", "h2o", 512, 1.0, "met"),
            ("keepalive", "p99", "nginx", 16, 9.0, None),
            ("keepalive", "p99", "h2o", 64, 1.01, "missed"),
            ("keepalive", "p99", "nginx", 8192, 1.0, "met"),
            ("keepalive", "cpu", "nginx", 64, 0.71, "missed"),
            ("keepalive", "cpu", "h2o", 1024, 0.85, "met"),
            ("keepalive", "cpu", "h2o", 1024, 0.86, "missed"),
            ("close", "rps", "nginx", 64, 1.19, "missed"),
            ("close", "rps", "h2o", 64, 1.0, "met"),
            ("close", "p99", "nginx", 64, 9.0, None),
            ("close", "cpu", "h2o", 64, 9.0, None),
            ("keepalive", "rps", "koch-before", 64, 0.1, None),
        ]
        for kind, metric, peer, conns, ratio, want in cases:
            with self.subTest(kind=kind, metric=metric, peer=peer, conns=conns, ratio=ratio):
                g = figures.grid_goal(kind, metric, peer, conns)
                got = None if g is None else ("missed" if g.missed(ratio) else "met")
                self.assertEqual(got, want)

    def test_goals_text_names_only_the_peers_here(self):
        both = figures.goals_text(["nginx", "h2o"])
        self.assertIn("koch/h2o", both)
        self.assertIn("keepalive req/s koch/nginx >= 1.3 at 16 to 2,048 connections", both)
        alone = figures.goals_text(["nginx"])
        self.assertIn("koch/nginx", alone)
        self.assertNotIn("h2o", alone)


WRK_OK = """\
Running 3s test @ http://127.0.0.1:3000/pippo
  8 threads and 64 connections
  Thread Stats   Avg      Stdev     Max   +/- Stdev
    Latency   201.52us  512.01us  20.43ms   95.61%
    Req/Sec    48.29k     5.11k   60.12k    71.25%
  Latency Distribution
     50%   98.00us
     75%  142.00us
     90%  252.00us
     99%    2.39ms
  1154826 requests in 3.00s, 388.60MB read
Requests/sec: 384856.12
Transfer/sec:    129.51MB
"""
WRK_ERRORS = """\
  Latency Distribution
     50%    1.20s
     99%    1.50m
  2000 requests in 3.00s, 1.00MB read
  Socket errors: connect 0, read 12, write 0, timeout 3
  Non-2xx or 3xx responses: 7
Requests/sec:    666.67
"""
WRK_FAILED = "unable to connect to 127.0.0.1:3000 Connection refused\n"


class WrkTest(unittest.TestCase):
    def test_parse(self):
        cases = [
            ("figures", WRK_OK, (1154826, 384856.12, 2.39, "")),
            ("seconds, minutes and errors", WRK_ERRORS,
             (2000, 666.67, 90000.0, "socket errors: connect 0, read 12, write 0, timeout 3; 7 non-2xx replies")),
            ("no figures", WRK_FAILED, (None, None, None, "")),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                self.assertEqual(figures.parse_wrk(text), want)

    def test_units(self):
        for text, ms in (("812.00us", 0.812), ("1.23ms", 1.23), ("2.01s", 2010.0), ("1.50m", 90000.0),
                         ("fast", None)):
            with self.subTest(text):
                got = figures.wrk_ms(text)
                if ms is None:
                    self.assertIsNone(got)
                else:
                    self.assertAlmostEqual(got, ms)


class GridTablesTest(unittest.TestCase):
    def test_the_stored_record_as_the_bash_driver_printed_it(self):
        servers = ["koch", "koch-before", "nginx", "h2o"]
        for kind, part, conns in (("keepalive", "keepalive", [1, 64]), ("close", "close", [64]),
                                  ("keepalive", "keepalive2", [1, 64])):
            with self.subTest(part):
                with open(os.path.join(TESTDATA, f"bench_record_tables_{part}.txt")) as f:
                    want = f.read().splitlines()
                self.assertEqual(figures.grid_tables(kind, conns, 2, servers, record_rows(part)), want)

    def test_ratio_is_the_median_of_the_rounds_ratios(self):
        # Round 2 ran at half speed for both: the ratio of the medians
        # would be 150/75 = 2.0, each round's ratio is 1.0.
        rows = [row("koch", 64, 1, "200"), row("nginx", 64, 1, "200"),
                row("koch", 64, 2, "100"), row("nginx", 64, 2, "100"),
                row("koch", 64, 3, "150"), row("nginx", 64, 3, "50")]
        st = figures.ratio_spread(rows, "rps", "koch", "nginx", 64)
        self.assertEqual(st, (1.0, 1.0, 3.0))

    def test_a_round_without_a_figure_is_left_out(self):
        rows = [row("koch", 16, 1, "300"), row("nginx", 16, 1, "", note="nginx exited during the load"),
                row("koch", 16, 2, "260"), row("nginx", 16, 2, "200")]
        lines = figures.grid_tables("keepalive", [16], 2, ["koch", "nginx"], rows)
        self.assertEqual(lines[2], "    16 |             280             200 |        1.30")
        self.assertEqual(lines[3], "       |         260-300         200-200 |   1.30-1.30")
        self.assertIn("   round 1, 16 connections, nginx: nginx exited during the load", lines)

    def test_a_miss_is_marked_and_one_round_has_no_spread(self):
        rows = [row("koch", 64, 1, "120", p99="2.00"), row("nginx", 64, 1, "100", p99="1.00")]
        lines = figures.grid_tables("keepalive", [64], 1, ["koch", "nginx"], rows)
        self.assertEqual(lines[0], "requests per second")
        self.assertEqual(lines[2], "    64 |             120             100 |        1.20!")
        self.assertEqual(lines[5], "    64 |            2.00            1.00 |        2.00!")
        self.assertEqual(len(lines), 9)

    def test_a_peer_that_is_not_here_has_no_column(self):
        rows = [row("koch", 64, 1, "120"), row("nginx", 64, 1, "100")]
        header = figures.grid_tables("keepalive", [64], 1, ["koch", "nginx"], rows)[1]
        self.assertNotIn("h2o", header)
        self.assertIn("koch/nginx", header)


class OtherPartsTest(unittest.TestCase):
    def test_idle(self):
        out = "idle connections: 10000, koch RSS 4800 KiB -> 10132 KiB, 0.53 KiB per idle connection\n"
        self.assertEqual(figures.idle_kib(out), 0.53)
        self.assertIsNone(figures.idle_kib("idle: 3 connections got no reply"))
        cases = [
            ({"koch": 0.53, "nginx": 0.82, "h2o": 1.05},
             "koch 0.53 KiB per idle connection (goal at most 1.0 KiB: met), koch/nginx 0.65, koch/h2o 0.50"),
            ({"koch": 1.2, "nginx": 0.6}, "koch 1.20 KiB per idle connection! (goal at most 1.0 KiB), koch/nginx 2.00"),
            ({"nginx": 0.6}, "koch: no figure"),
        ]
        for kib, want in cases:
            with self.subTest(kib=kib):
                self.assertEqual(figures.idle_summary(kib), want)

    def test_probe_rows(self):
        out = ("open n=300 failed=0 p50_ms=0.10 p99_ms=1.61 max_ms=4.00\n"
               "new n=290 failed=2 p50_ms=0.30 p99_ms=inf max_ms=inf errors=timeout reopened=1\n")
        cases = [
            ("open", 20, "1.61", "<= 20 ms: met"),
            ("open", 1, "1.61", "<= 1 ms: MISSED"),
            ("new", 50, "inf", "<= 50 ms: MISSED  (timeout, reopened 1)"),
            ("open", None, "1.61", ""),
        ]
        for kind, goal, p99, end in cases:
            with self.subTest(kind=kind, goal=goal):
                line = figures.probe_row("under load", out, kind, goal)
                self.assertIn(f" {p99} ", line + " ")
                self.assertTrue(line.endswith(end), line)
        self.assertTrue(figures.probe_row("x", "", "open", 20).endswith("no figures"))

    def test_flood_ratios(self):
        def flood(start, peak, after, w_p99, p99):
            return (f"flood mode=heads n=6000 start_kib={start} peak_kib={peak} after_kib={after} "
                    f"w_p99_ms={w_p99} p99_ms={p99}\n")
        mb = 1e6 / 1024
        cases = [
            ("under the goals", flood(0, 400 * mb, 100 * mb, "2.0", "1.0"), flood(0, 800 * mb, 100 * mb, "4.0", "2.0"),
             1000, "at the peak 0.50 (koch 400 MB, goal at most 1000 MB), after the close 1.00; "
                   "/pippo p99 while written 0.50, held open 0.50"),
            ("over the RSS goal, p99 over nginx's", flood(0, 1200 * mb, 0, "2.0", "6.0"),
             flood(0, 600 * mb, 0, "1.0", "7.0"), 1000,
             "at the peak 2.00! (koch 1200 MB, goal at most 1000 MB), after the close -; "
             "/pippo p99 while written 2.00!, held open 0.86!"),
            ("probes without a reply", flood(0, mb, 0, "inf", "3.0"), flood(0, mb, 0, "inf", "inf"), None,
             "at the peak 1.00 (no goal), after the close -; /pippo p99 while written inf/inf!, held open 0.00"),
        ]
        for name, koch, nginx, goal, want in cases:
            with self.subTest(name):
                self.assertTrue(figures.flood_ratios("heads", goal, koch, nginx).endswith(want),
                                figures.flood_ratios("heads", goal, koch, nginx))
        alone = figures.flood_ratios("heads", 1000, flood(0, 400 * mb, 0, "2.0", "1.0"), None)
        self.assertIn("(koch 400 MB, goal at most 1000 MB)", alone)
        self.assertIn("held open -", alone)

    def test_flood_row_keeps_other_lines(self):
        out = "flood mode=heads n=10 start_kib=1000 peak_kib=3000 after_kib=2000 stop=done\nkoch exited during the flood\n"
        lines = figures.flood_row("heads x 10", "koch", out)
        self.assertEqual(lines[1], "  koch exited during the flood")
        self.assertIn(" 1.0      2.0      1.0 |", lines[0])
        self.assertEqual(figures.flood_row("heads x 10", "koch", "")[0], "heads x 10     koch   no figures")

    def test_flood_row_after_a_watch(self):
        # Start 1,000 KiB; the readings after the close, 2 s apart.
        out = ("flood mode=heads n=10 start_kib=1000 peak_kib=300000 after_kib=70000 "
               "after_2s_kib=200000,70000 held=500000 held_open=1 a_probes=5 a_failed=0 a_p50_ms=0.3 "
               "a_p99_ms=2.1 stop=done\n")
        cases = [
            # goal (MB), the growth line's end
            (None, "203.8 70.7"),
            (100, "203.8 70.7 (goal at most 100 MB at the end)"),
            (64, "203.8 70.7! (goal at most 64 MB at the end)"),
        ]
        for goal, want in cases:
            with self.subTest(goal=goal):
                lines = figures.flood_row("heads x 10", "koch", out, goal)
                self.assertEqual(lines[1], "  a head of 500000 bytes held open throughout: still open at the end")
                self.assertTrue(lines[2].endswith(want), lines[2])
                self.assertEqual(lines[3], "  /pippo after the close: p50/p99 0.3/2.1 ms, no reply 0/5")

    def test_png_rows(self):
        # An older png_bench names /pluto's pair by its file.
        out = ("koch encode: ours 2000000 ns, libpng 10000000 ns, ours/libpng 0.200\n"
               "/koch.png draw+encode: ours 1770000 ns, libpng 9250000 ns, ours/libpng 0.191 (goal 0.15)\n"
               "neve decode+encode: ours 16760000 ns, libpng 54540000 ns, ours/libpng 0.307\n")
        lines = figures.png_rows(out)
        self.assertEqual(lines[0], "encoding the Koch canvas               2.00      10.00       0.200   goal at most 0.25")
        self.assertTrue(lines[1].startswith("drawing and encoding /koch.png         1.77       9.25       0.191!"))
        self.assertTrue(lines[2].endswith("0.307!  goal at most 0.30"), lines[2])
        self.assertTrue(figures.png_rows("")[0].endswith("no figures"))


if __name__ == "__main__":
    unittest.main()
