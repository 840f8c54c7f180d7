#!/usr/bin/env bash
# Runs the whole test suite from a fresh clone: installs what the machine
# lacks, builds and tests the module under CPython 3.9 and python3 (3.11) in
# their own virtual environments, after building and running the C++ unit
# tests, and finally the same tests under the sanitizers (tools/sanitize.sh).
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

log() { printf '\n== %s\n' "$*"; }

# GoogleTest for the C++ tests comes from Debian's packages.
if [ ! -f /usr/lib/x86_64-linux-gnu/cmake/GTest/GTestConfig.cmake ] && [ ! -f /usr/lib/cmake/GTest/GTestConfig.cmake ]; then
  log "installing GoogleTest"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev cmake g++ >/dev/null
fi

interpreters=()
if [ -n "${KORVEX_PYTHONS:-}" ]; then
  read -r -a interpreters <<< "$KORVEX_PYTHONS"
else
  for candidate in "$HOME"/.pyenv/versions/3.9.*/bin/python3.9; do
    [ -x "$candidate" ] && interpreters+=("$candidate") && break
  done
  interpreters+=("$(command -v python3)")
fi

# The C++ tests come first; the same build carries the training probes (the
# trainers' windows on the engines), which python3's pytest run needs for the
# parity and smoke-training tests.
log "C++ unit tests"
cmake -S "$root" -B "$root/build/cpp-tests" -DKORVEX_BUILD_TESTS=ON -DKORVEX_BUILD_MODULE=OFF \
  -DKORVEX_BUILD_TRAINING_PROBE=ON -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build "$root/build/cpp-tests" -j2
ctest --test-dir "$root/build/cpp-tests" --output-on-failure -j2

sanitize_python=""
for python in "${interpreters[@]}"; do
  version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  venv="$root/build/venv-$version"
  log "Python $version: building the module into $venv"
  [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q -r requirements-test.txt
  # The training pipeline (and its smoke test) runs on python3 only: its
  # pinned CPU build of PyTorch exists for that interpreter.
  if [ "$python" = "$(command -v python3)" ] && [ -f training/requirements.txt ]; then
    "$venv/bin/python" -m pip install -q -r training/requirements.txt
  fi
  "$venv/bin/python" -m pip install -q .
  log "Python $version: pytest"
  # Run from the tests folder so that the installed module, not the source tree, is imported.
  probes=""
  if [ "$python" = "$(command -v python3)" ]; then probes="$root/build/cpp-tests"; fi
  (cd "$root/tests" && PYTHONPATH="$probes" "$venv/bin/python" -m pytest -q -p no:cacheprovider .)
  if [ "$python" = "$(command -v python3)" ]; then sanitize_python="$venv/bin/python"; fi
done

# The sanitizer builds run once, with python3's environment for the module's tests.
if [ -n "$sanitize_python" ]; then
  log "Sanitizers"
  bash tools/sanitize.sh "$sanitize_python"
fi
