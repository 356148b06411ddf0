#!/usr/bin/env bash
# Times two png_bench binaries against each other in ABBA order, so that a
# spell of load on the machine weighs on both alike: ROUNDS times the order
# A B B A, each run with 5 repetitions of every benchmark. Prints, for each
# figure the bench prints at its end (each route's own work, paired and as
# a difference of medians; ours and libpng's time of each route and their
# ratio), its median over the runs of each binary, the spread (least and
# most), and the ratio after/before of the medians.
#
# usage: bench/png_rounds.sh BEFORE_PNG_BENCH AFTER_PNG_BENCH [ROUNDS]   (default 3)
#
# The allocator keeps the picture-sized blocks on its heap (no mmap for
# blocks under 4 MiB, no trim under 32 MiB), so that neither binary pays
# page faults the other does not.
set -euo pipefail
if [ $# -lt 2 ]; then
  awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0" >&2
  exit 2
fi
A=$1
B=$2
N=${3:-3}
export GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4194304:glibc.malloc.trim_threshold=33554432
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for i in $(seq "$N"); do
  for w in A B B A; do
    bin=$A
    [ "$w" = B ] && bin=$B
    echo "round $i: $w" >&2
    "$bin" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null \
      | grep -E 'own work, paired|draw\+encode: ours|decode\+encode: ours|own work: ' \
      | sed "s/^/$w /" >>"$out/all" || true
  done
done
python3 - "$out/all" <<'PY'
import collections
import re
import statistics
import sys

d = collections.defaultdict(list)
for line in open(sys.argv[1]):
    w, rest = line.split(' ', 1)
    rest = rest.strip()
    m = re.match(r'(/\S+) own work, paired: (\d+) ns', rest)
    if m:
        d[(w, m.group(1) + ' own (paired) ns')].append(float(m.group(2)))
        continue
    m = re.match(r'(/\S+) own work: (-?\d+) ns', rest)
    if m:
        d[(w, m.group(1) + ' own (difference of medians) ns')].append(float(m.group(2)))
        continue
    m = re.match(r'(/\S+) (\S+): ours (\d+) ns, libpng (\d+) ns, ours/libpng ([\d.]+)', rest)
    if m:
        d[(w, m.group(1) + ' ours ns')].append(float(m.group(3)))
        d[(w, m.group(1) + ' libpng ns')].append(float(m.group(4)))
        d[(w, m.group(1) + ' ours/libpng')].append(float(m.group(5)))
if not d:
    sys.exit('no figures: did the binaries run?')
for k in sorted(set(k for _, k in d)):
    a, b = d[('A', k)], d[('B', k)]
    if not a or not b:
        continue
    ma, mb = statistics.median(a), statistics.median(b)
    ratio = mb / ma if ma else float('nan')
    print(f"{k:40s} before {ma:12.3f} [{min(a):.3f}..{max(a):.3f}]  "
          f"after {mb:12.3f} [{min(b):.3f}..{max(b):.3f}]  after/before {ratio:.3f}")
PY
