#!/usr/bin/env bash
# Instructions and allocations per keep-alive request under callgrind:
# bench/instr_bench.py, run with Debian's python3. The same options; -h
# lists them.
py=/usr/bin/python3
[ -x "$py" ] || py=python3
exec "$py" "$(dirname "$0")/instr_bench.py" "$@"
