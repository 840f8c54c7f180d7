#!/usr/bin/env bash
# The sanitizer step of the test suite:
#  1. AddressSanitizer + UndefinedBehaviorSanitizer (leaks included) on every
#     C++ unit test and fuzz-corpus replay;
#  2. the same sanitizers on the module, under the host-surface, fuzzing and
#     engine tests of pytest (leak checking off there: the interpreter itself
#     keeps memory until exit);
#  3. ThreadSanitizer on the routing tests, whose driver runs parallel
#     episodes (KORVEX_SANITIZE_THREADS=0 skips it).
# Usage: tools/sanitize.sh [python]   (the python needs requirements-test.txt)
# KORVEX_SANITIZE_PYTEST overrides the pytest files of step 2.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
python=${1:-python3}
python_path=$(command -v "$python")

log() { printf '\n== %s (%ds)\n' "$*" "$SECONDS"; }

# Failed allocations must reach the code as std::bad_alloc, as they do
# without the sanitizer, instead of ending the process.
asan_options=abort_on_error=1:allocator_may_return_null=1:detect_stack_use_after_return=1
ubsan_options=print_stacktrace=1:halt_on_error=1

log "ASan+UBSan: building the C++ tests and the module"
cmake -S "$root" -B "$root/build/asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_SANITIZE=address,undefined \
  -DKORVEX_BUILD_TESTS=ON -DKORVEX_BUILD_MODULE=ON -DPython_EXECUTABLE="$python_path" >/dev/null
cmake --build "$root/build/asan" -j2

log "ASan+UBSan: C++ unit tests and fuzz-corpus replays"
ASAN_OPTIONS="$asan_options:detect_leaks=1" UBSAN_OPTIONS="$ubsan_options" \
  ctest --test-dir "$root/build/asan" --output-on-failure -j2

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
  PYTHONPATH="$root/build/asan:$root/python" \
  "$python" -m pytest -q -p no:cacheprovider --capture=sys $pytest_files)

# ThreadSanitizer builds keep the default version of the cloned kernels
# (support/cpu_dispatch.hpp): their resolvers run before its runtime starts.
if [ "${KORVEX_SANITIZE_THREADS:-1}" = 1 ]; then
  log "TSan: routing tests"
  cmake -S "$root" -B "$root/build/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_SANITIZE=thread \
    -DKORVEX_BUILD_TESTS=ON -DKORVEX_BUILD_MODULE=OFF -DPython_EXECUTABLE="$python_path" \
    -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST >/dev/null
  cmake --build "$root/build/tsan" -j2 --target routing_tests
  TSAN_OPTIONS=halt_on_error=1 "$root/build/tsan/routing_tests" --gtest_brief=1
fi

log "sanitizers: all passed"
