#!/usr/bin/python3
"""Unit tests of bench/callgrind.py on a small stored callgrind output
(testdata/callgrind_sample.out): compressed names used again, relative
positions, a callee of two callers, an allocator that calls into itself.

Its costs, by hand: main 10 calls readHead (200 of its own, FindRoute 60,
malloc 70) and finish (100 of its own, DetectContentType 50, Reply::grow
120 of which malloc 70); malloc is 120 of its own and _int_malloc 20, in
two calls. 610 instructions in all.

usage: callgrind_test.py [-v]   (exit status 0 when every case passes)
"""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import callgrind  # noqa: E402

SAMPLE = os.path.join(HERE, "testdata", "callgrind_sample.out")
READ_HEAD = "http::Session::readHead(http::Exchange&)"
FINISH = "http::Session::finish(http::Exchange&)"
GROW = "http::Reply::grow(unsigned long)"


def profile():
    with open(SAMPLE) as f:
        return callgrind.Profile(f)


class ProfileTest(unittest.TestCase):
    def test_costs(self):
        p = profile()
        self.assertEqual(p.total(), 610)
        # name, own cost, inclusive cost, calls into it
        cases = [
            ("main", 10, 610, 0),
            (READ_HEAD, 200, 330, 2),
            (FINISH, 100, 270, 2),
            (GROW, 50, 120, 2),
            ("malloc", 120, 140, 2),
            ("_int_malloc", 20, 20, 2),
        ]
        for name, own, incl, calls in cases:
            with self.subTest(name):
                self.assertEqual(p.self_cost[name], own)
                self.assertEqual(p.incl[name], incl)
                self.assertEqual(p.calls_into[name], calls)

    def test_allocator_inside_each_function(self):
        p = profile()
        # (allocator cost, allocations) inside all calls of a function:
        # grow's one malloc is shared out over its two calls from finish.
        cases = [
            (READ_HEAD, (70, 1)),
            (GROW, (70, 1)),
            (FINISH, (70.0, 1.0)),
            ("main", (140.0, 2.0)),
            ("http::FindRoute(std::basic_string_view<char, std::char_traits<char> >)", (0, 0)),
        ]
        for name, want in cases:
            with self.subTest(name):
                self.assertEqual(p.in_alloc(name), want)
        # The allocator's calls into itself are not counted again.
        self.assertEqual(p.allocator(), (140, 2))

    def test_phases(self):
        rows = dict(callgrind.phase_rows(profile()))
        self.assertEqual(rows["head"], (200, 1, True))     # readHead less the route's lookup
        self.assertEqual(rows["route"], (60, 0, True))
        self.assertEqual(rows["handler"], (0, 0, False))   # no ServeRoute in the sample
        self.assertEqual(rows["completion"], (200.0, 1.0, True))
        self.assertEqual(rows["  sniffing"], (50, 0, True))


class SummaryTest(unittest.TestCase):
    def test_summary(self):
        # name, requests served, top functions, the lines or (tail) the
        # last lines of the summary
        cases = [
            ("2 requests", 2, 0, False, [
                "2 requests, 610 instructions in all",
                "phase         instr/req  allocs/req",
                "head                100        0.50",
                "route                30        0.00",
                "handler         (no function found)",
                "completion          100        0.50",
                "  sniffing           25        0.00",
                "allocator            70        1.00",
                "rest                  5",
                "total               305       1.00   goals at most 3,500 and 1",
            ]),
            # Two allocations per request miss the goal.
            ("1 request, top 2", 1, 2, True, [
                "total               610       2.00!  goals at most 3,500 and 1",
                "functions of most instructions of their own, per request:",
                f"       200  {READ_HEAD}",
                "       120  malloc",
            ]),
        ]
        for name, served, top, tail, want in cases:
            with self.subTest(name):
                got = callgrind.summary(profile(), served, top)
                self.assertEqual(got[-len(want):] if tail else got, want)


if __name__ == "__main__":
    unittest.main()
