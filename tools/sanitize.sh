#!/usr/bin/env bash
# The sanitizer step of the test suite:
#  1. AddressSanitizer + UndefinedBehaviorSanitizer (leaks included) on every
#     C++ unit test and fuzz-corpus replay;
#  2. the same sanitizers on the module, under the host-surface, fuzzing and
#     engine tests of pytest (leak checking off there: the interpreter itself
#     keeps memory until exit);
#  3. ThreadSanitizer on the routing tests, whose driver runs parallel
#     episodes (KORVEX_SANITIZE_THREADS=0 skips it).
# Before step 1, a canary program with deliberate faults, built with the same
# flags, must be stopped by each sanitizer, and every library, test and the
# module must carry the instrumentation: an unchecked build cannot pass.
# Usage: tools/sanitize.sh [python]   (the python needs requirements-test.txt)
# KORVEX_SANITIZE_PYTEST overrides the pytest files of step 2;
# KORVEX_ASAN_BUILD and KORVEX_TSAN_BUILD the build folders.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
python=${1:-python3}
python_path=$(command -v "$python")
asan_build=${KORVEX_ASAN_BUILD:-$root/build/asan}
tsan_build=${KORVEX_TSAN_BUILD:-$root/build/tsan}

log() { printf '\n== %s (%ds)\n' "$*" "$SECONDS"; }

# Failed allocations must reach the code as std::bad_alloc, as they do
# without the sanitizer, instead of ending the process.
asan_options=abort_on_error=1:allocator_may_return_null=1:detect_stack_use_after_return=1
ubsan_options=print_stacktrace=1:halt_on_error=1

log "ASan+UBSan: building the C++ tests and the module"
cmake -S "$root" -B "$asan_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_SANITIZE=address,undefined \
  -DKORVEX_BUILD_TESTS=ON -DKORVEX_BUILD_MODULE=ON -DPython_EXECUTABLE="$python_path" >/dev/null
cmake --build "$asan_build" -j2

log "ASan+UBSan: the canary's deliberate faults must be reported"
cmake --build "$asan_build" --target sanitizer_canary
expect_report() {  # mode, report pattern
  local output
  if output=$(ASAN_OPTIONS="$asan_options:detect_leaks=1" UBSAN_OPTIONS="$ubsan_options" \
    "$asan_build/sanitizer_canary" "$1" 2>&1); then
    printf '%s\n' "$output"
    echo "sanitizer step broken: the canary's $1 ran to the end unreported" >&2
    exit 1
  fi
  if ! grep -q "$2" <<<"$output"; then
    printf '%s\n' "$output"
    echo "sanitizer step broken: the canary's $1 failed without the report '$2'" >&2
    exit 1
  fi
  echo "canary $1: reported"
}
expect_report out-of-bounds "ERROR: AddressSanitizer: heap-buffer-overflow"
expect_report signed-overflow "runtime error: signed integer overflow"
expect_report leak "ERROR: LeakSanitizer: detected memory leaks"
# The weights library holds data only; everything else must call into both runtimes.
for binary in "$asan_build"/libkorvex_*.a "$asan_build"/*_tests "$asan_build"/*_replay "$asan_build"/korvex*.so; do
  case $binary in *libkorvex_weights.a) continue ;; esac
  symbols=$(nm -u "$binary" 2>/dev/null; nm -D --undefined-only "$binary" 2>/dev/null || true)
  for runtime in __asan_report_load __ubsan_handle_; do
    if ! grep -q "$runtime" <<<"$symbols"; then
      echo "sanitizer step broken: $binary is built without $runtime instrumentation" >&2
      exit 1
    fi
  done
done
echo "instrumented: $(ls "$asan_build"/libkorvex_*.a "$asan_build"/*_tests "$asan_build"/*_replay "$asan_build"/korvex*.so | wc -l) libraries and programs"

log "ASan+UBSan: C++ unit tests and fuzz-corpus replays"
ASAN_OPTIONS="$asan_options:detect_leaks=1" UBSAN_OPTIONS="$ubsan_options" \
  ctest --test-dir "$asan_build" --output-on-failure -j2

log "ASan+UBSan: the module under pytest"
# The interpreter is not instrumented: the sanitizer runtime must be loaded
# first, and the C++ runtime with it, or ASan cannot intercept the module's throws.
asan_runtime="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
pytest_files=${KORVEX_SANITIZE_PYTEST:-test_host_surface.py test_fuzz_host.py test_configuration.py \
test_permutation.py test_linear_function.py test_clifford.py test_pauli.py test_routing.py test_limits.py}
# Run from the tests folder with the sanitized build first on the path; the
# module's own output stays uncaptured, so a sanitizer report is never lost.
(cd "$root/tests" && \
  LD_PRELOAD="$asan_runtime" ASAN_OPTIONS="$asan_options:detect_leaks=0" UBSAN_OPTIONS="$ubsan_options" \
  PYTHONPATH="$asan_build:$root/python" \
  "$python" -m pytest -q -p no:cacheprovider --capture=sys $pytest_files)

# ThreadSanitizer builds keep the default version of the cloned kernels
# (support/cpu_dispatch.hpp): their resolvers run before its runtime starts.
if [ "${KORVEX_SANITIZE_THREADS:-1}" = 1 ]; then
  log "TSan: routing tests"
  cmake -S "$root" -B "$tsan_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_SANITIZE=thread \
    -DKORVEX_BUILD_TESTS=ON -DKORVEX_BUILD_MODULE=OFF -DPython_EXECUTABLE="$python_path" \
    -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST >/dev/null
  cmake --build "$tsan_build" -j2 --target routing_tests
  TSAN_OPTIONS=halt_on_error=1 "$tsan_build/routing_tests" --gtest_brief=1
fi

log "sanitizers: all passed"
