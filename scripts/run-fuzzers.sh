#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for SECONDS each, seeded from fuzz/corpus/<target>/.
# Usage: run-fuzzers.sh BUILD_DIR SECONDS [TARGET ...]
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
mapfile -t targets < <(if [ $# -gt 0 ]; then printf '%s\n' "$@"; else find "$build/fuzz" -type f -name '*_fuzzer' -perm -u+x -printf '%f\n' | sort; fi)
failed=0
for target in "${targets[@]}"; do
  binary=$(find "$build/fuzz" -type f -name "$target" | head -n 1)
  corpus="$root/fuzz/corpus/$target"
  work=$(mktemp -d)
  seeds=()
  [ -d "$corpus" ] && seeds=("$corpus")
  echo "fuzz: $target for ${seconds}s"
  if ! (cd "$work" && "$binary" -max_total_time="$seconds" -print_final_stats=0 "$work" "${seeds[@]}" >"$work/log" 2>&1); then
    echo "fuzz: $target FAILED"; tail -n 40 "$work/log"; failed=1
  else
    grep -E '^Done [0-9]+ runs' "$work/log" | tail -n 1 || true
  fi
  rm -rf "$work"
done
exit $failed
