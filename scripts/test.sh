#!/usr/bin/env bash
# The whole test run of a fresh machine: dependencies, a release build with every test, a build with
# AddressSanitizer and UndefinedBehaviorSanitizer with every test, a ThreadSanitizer build of the
# concurrency tests, and a short run of each fuzz target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
fuzz_seconds=${KV_FUZZ_SECONDS:-15}

bash scripts/install-deps.sh

run_build() {  # run_build DIR [CMAKE ARGS...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j"$jobs" >"$dir.build.log" 2>&1 || { tail -n 80 "$dir.build.log"; return 1; }
}

mkdir -p build
passed=0
run_ctest() {  # run_ctest BUILD_DIR [CTEST ARGS...]: runs ctest and adds its passed count to the total
  local dir=$1
  shift
  local log
  log=$(mktemp)
  local rc=0
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure "$@" 2>&1 | tee "$log" || rc=$?
  local count
  count=$(sed -n 's/^[0-9]*% tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' "$log" | tail -n 1)
  passed=$((passed + ${count:-0}))
  rm -f "$log"
  return $rc
}

echo "== release build and tests"
run_build build/release
run_ctest build/release

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
run_build build/asan -DKV_SANITIZE=address,undefined -DKV_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1 run_ctest build/asan

echo "== ThreadSanitizer build, concurrency tests"
run_build build/tsan -DKV_SANITIZE=thread -DKV_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1 run_ctest build/tsan -L concurrency --no-tests=ignore

echo "== fuzz targets, ${fuzz_seconds}s each"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_FUZZ=ON -DKV_BENCH=OFF >build/fuzz.configure.log 2>&1 || { cat build/fuzz.configure.log; exit 1; }
cmake --build build/fuzz -j"$jobs" --target kv_fuzzers >build/fuzz.build.log 2>&1 || { tail -n 80 build/fuzz.build.log; exit 1; }
bash scripts/run-fuzzers.sh build/fuzz "$fuzz_seconds"

echo "== every build, test and fuzz run succeeded"
echo "all: ${passed} passed, 0 failed"
