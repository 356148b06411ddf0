#!/usr/bin/env bash
# The HTTP benchmark: bench/http_bench.py, run with Debian's python3 (where
# python3-matplotlib is) even when another python3 comes first on PATH.
# The same options; -h lists them.
py=/usr/bin/python3
[ -x "$py" ] || py=python3
exec "$py" "$(dirname "$0")/http_bench.py" "$@"
