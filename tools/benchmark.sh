#!/usr/bin/env bash
# Runs the benchmarks on a fresh machine: a virtual environment under build/,
# the module built and installed into it, the pinned benchmark requirements,
# then `python -m benchmarks` with the given arguments (e.g. --quick, or a
# family name). Results go to bench-results/ (JSON and PNG per family).
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-python3}
venv=build/venv-bench
[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip
"$venv/bin/python" -m pip install -q -r benchmarks/requirements.txt
"$venv/bin/python" -m pip install -q .
exec "$venv/bin/python" -m benchmarks "$@"
