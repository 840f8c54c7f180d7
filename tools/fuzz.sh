#!/usr/bin/env bash
# Coverage-guided fuzzing of the weight-file reader, the JSON header parser and
# the Pauli label parser with libFuzzer, under AddressSanitizer and
# UndefinedBehaviorSanitizer. Installs Debian's clang when it is missing.
#
# Usage: tools/fuzz.sh [seconds per target] [target ...]
#   targets: safetensors json pauli_label (default: all three, one at a time)
# Each target starts from its committed corpus (fuzz/corpus/<target>) and grows
# a working corpus under the build folder; an input that crashes is kept there
# as crash-*, and the script fails. Copy such an input into fuzz/corpus/<target>
# once it is fixed: every test build replays that folder.
# KORVEX_FUZZ_CXX picks the compiler (clang 15 or newer: the code uses
# std::source_location); KORVEX_FUZZ_BUILD the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-300}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(safetensors json pauli_label)
cxx=${KORVEX_FUZZ_CXX:-clang++-16}
build=${KORVEX_FUZZ_BUILD:-$root/build/fuzz}

# libFuzzer ships in the compiler-rt package of the same clang version.
version=${cxx##*-}
if ! command -v "$cxx" >/dev/null ||
  [ -z "$(find "/usr/lib/llvm-$version/lib/clang" -name 'libclang_rt.fuzzer-x86_64.a' 2>/dev/null)" ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "clang-$version" "libclang-rt-$version-dev" >/dev/null
fi

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVEX_SANITIZE=address,undefined -DKORVEX_BUILD_FUZZERS=ON -DKORVEX_BUILD_MODULE=OFF -DKORVEX_BUILD_TESTS=OFF \
  -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build "$build" -j2 --target "${targets[@]/%/_fuzzer}"

status=0
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  log="$build/$target.log"
  mkdir -p "$corpus"
  printf '\n== %s: %d s\n' "$target" "$seconds"
  # One worker on a shared machine; the committed corpus seeds the working one.
  if ASAN_OPTIONS=allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    nice -n 10 "$build/${target}_fuzzer" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 \
    -artifact_prefix="$build/$target-" "$corpus" "$root/fuzz/corpus/$target" >"$log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)' "$log" || true
  else
    status=1
    echo "$target: the fuzzer stopped on a failing input (see $log):"
    ls "$build/$target"-* 2>/dev/null || true
    grep -E 'ERROR|SUMMARY|runtime error' "$log" | head -5 || true
  fi
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" || true
  echo "working corpus: $(find "$corpus" -type f | wc -l) inputs"
done
exit $status
