#!/usr/bin/env bash
# Builds and installs the module into build/venv-demo, then runs the demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-python3}
venv=build/venv-demo
[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q . qiskit==2.2.3-upgrade pip
"$venv/bin/python" -m pip install -q . qiskit==2.2.3
cd examples && exec "../$venv/bin/python" demo.py
