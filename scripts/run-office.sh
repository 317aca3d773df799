#!/usr/bin/env bash
# Runs the agent's main job on a simulated office: installs what is missing, builds the programs it needs
# (release, build/release) and starts tools/office/office.sh in a network namespace of its own, so the
# agent's search sweeps only a private loopback. Ctrl-C stops it. Options go to office.sh (--help).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

build=build/release
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
wanted=(KvMpsSrv kvmpsctl mgmt-server office-register snmprec-responder)
known=$(cmake --build "$build" --target help 2>/dev/null)
targets=()
for t in "${wanted[@]}"; do
  if grep -qE "^\.\.\. $t( |\$)" <<<"$known"; then targets+=("$t"); fi
done
echo "run-office: building ${targets[*]} in $build"
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

if [ "$(id -u)" -ne 0 ]; then
  echo "run-office: the office serves printers on port 161 in a namespace of its own: run it as root" >&2
  exit 2
fi
exec bash scripts/netns-run bash tools/office/office.sh --bin "$build" "$@"
