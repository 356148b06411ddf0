"""Reads callgrind's output for instr_bench.py: each function's own cost,
and each call's count and inclusive cost. A phase's cost is the inclusive
cost of its functions less what they spend in the allocator; a callee shared
by several callers is shared out in proportion to each one's calls of it.

Only what callgrind writes by default is read: one event (instructions),
"fn=", "cfn=" and "calls=" lines, names compressed as "(N) name" on first
use and "(N)" after, and cost lines whose first field is a position
(a number, or "+N", "-N", "*" relative to the last one).
"""
import collections
import re

# The allocator's functions, wherever they are called from; the second set
# is those of them that hand out memory, counted as allocations.
ALLOC = re.compile(r"^(malloc|free|calloc|realloc|cfree|posix_memalign|aligned_alloc|memalign|valloc"
                   r"|_int_\w+|malloc_consolidate|tcache_\w+|__libc_\w*(alloc|free)\w*"
                   r"|operator new(\[\])?\(.*|operator delete(\[\])?\(.*)$")
ALLOCATES = re.compile(r"^(malloc|calloc|realloc|posix_memalign|aligned_alloc|memalign|valloc"
                       r"|operator new(\[\])?\(.*)$")

# The phases of a request: name, the pattern of the functions whose
# inclusive cost is the phase's. "head" is readHead less the route's lookup
# made inside it; an indented name is part of the row above.
PHASES = (
    ("head", r"^http::Session::readHead\("),
    ("route", r"^http::FindRoute\("),
    ("handler", r"^http::ServeRoute\("),
    ("completion", r"^http::Session::finish\("),
    ("  sniffing", r"^http::DetectContentType\(std::span"),
)
# Per request, at most.
GOAL_INSTRUCTIONS = 3500
GOAL_ALLOCATIONS = 1

_NAME = re.compile(r"\((\d+)\)(?: (.*))?")


class Profile:
    """The costs of one callgrind output file."""

    def __init__(self, lines):
        self.self_cost = collections.Counter()
        self.edges = collections.defaultdict(lambda: [0, 0])  # (caller, callee) -> [calls, inclusive]
        self.callees = collections.defaultdict(set)
        names = {}

        def named(ref):
            m = _NAME.match(ref)
            if not m:
                return ref
            if m.group(2) is not None:
                names[m.group(1)] = m.group(2)
            return names[m.group(1)]

        fn = cfn = None
        pending_calls = None
        for line in lines:
            line = line.rstrip("\n")
            if not line:
                continue
            c = line[0]
            if c.isdigit() or c in "+-*":
                parts = line.split()
                cost = int(parts[1]) if len(parts) > 1 else 0
                if pending_calls is not None:
                    e = self.edges[(fn, cfn)]
                    e[0] += pending_calls
                    e[1] += cost
                    self.callees[fn].add(cfn)
                    pending_calls = None
                else:
                    self.self_cost[fn] += cost
            elif line.startswith("fn="):
                fn = named(line[3:])
            elif line.startswith("cfn="):
                cfn = named(line[4:])
            elif line.startswith("calls="):
                pending_calls = int(line[6:].split()[0])

        self.incl = collections.Counter(self.self_cost)
        self.calls_into = collections.Counter()
        for (a, b), (n, cost) in self.edges.items():
            if a != b:
                self.incl[a] += cost
            self.calls_into[b] += n
        self._memo = {}

    def total(self):
        return sum(self.self_cost.values())

    def in_alloc(self, f, stack=None):
        """(allocator cost, allocations) inside all calls of f."""
        if f in self._memo:
            return self._memo[f]
        stack = set() if stack is None else stack
        if f in stack:
            return (0, 0)
        stack.add(f)
        cost = count = 0.0
        for g in self.callees[f]:
            n, c = self.edges[(f, g)]
            if g == f:
                continue
            if ALLOC.match(g):
                cost += c
                if ALLOCATES.match(g):
                    count += n
            else:
                gc, gn = self.in_alloc(g, stack)
                if self.incl[g]:
                    cost += gc * c / self.incl[g]
                if self.calls_into[g]:
                    count += gn * n / self.calls_into[g]
        stack.discard(f)
        self._memo[f] = (cost, count)
        return self._memo[f]

    def phase(self, pattern):
        """(cost less the allocator's, allocations, whether any function matched)."""
        r = re.compile(pattern)
        fs = [f for f in self.incl if r.search(f)]
        cost = sum(self.incl[f] - self.in_alloc(f)[0] for f in fs)
        count = sum(self.in_alloc(f)[1] for f in fs)
        return cost, count, bool(fs)

    def allocator(self):
        """(cost, allocations) of the calls into the allocator from outside it."""
        cost = count = 0
        for (a, b), (n, c) in self.edges.items():
            if ALLOC.match(b) and not ALLOC.match(a):
                cost += c
                if ALLOCATES.match(b):
                    count += n
        return cost, count


def phase_rows(profile):
    """[(name, (cost, allocations, found))] in the order of PHASES."""
    got = {name: profile.phase(pattern) for name, pattern in PHASES}
    head, route = got["head"], got["route"]
    got["head"] = (head[0] - route[0], head[1] - route[1], head[2])
    return [(name, got[name]) for name, _ in PHASES]


def summary(profile, served, top=0):
    """The lines instr_bench prints for a profile of served requests."""
    total = profile.total()
    out = [f"{served} requests, {total:,} instructions in all",
           f"{'phase':<12} {'instr/req':>10} {'allocs/req':>11}"]
    shown = 0
    for name, (cost, count, found) in phase_rows(profile):
        if not found:
            out.append(f"{name:<12} {'(no function found)':>22}")
            continue
        if not name.startswith(" "):
            shown += cost
        out.append(f"{name:<12} {cost / served:>10,.0f} {count / served:>11.2f}")
    alloc_cost, alloc_count = profile.allocator()
    out.append(f"{'allocator':<12} {alloc_cost / served:>10,.0f} {alloc_count / served:>11.2f}")
    rest = total - shown - alloc_cost
    out.append(f"{'rest':<12} {rest / served:>10,.0f}")
    per_req = total / served
    allocs = alloc_count / served
    out.append(f"{'total':<12} {per_req:>10,.0f}{'!' if per_req > GOAL_INSTRUCTIONS else ' '}"
               f"{allocs:>10.2f}{'!' if allocs > GOAL_ALLOCATIONS else ' '}"
               f"  goals at most {GOAL_INSTRUCTIONS:,} and {GOAL_ALLOCATIONS}")
    if top:
        out.append("functions of most instructions of their own, per request:")
        for f, cost in profile.self_cost.most_common(top):
            out.append(f"{cost / served:>10,.0f}  {f[:150]}")
    return out
