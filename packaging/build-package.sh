#!/usr/bin/env bash
# Builds the Debian package from a release build (build/release) and checks it with lintian.
# Usage: packaging/build-package.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
cd "$root"
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target KvMpsSrv kvmpsctl kv_package_changelog
# cpack runs the install step, which first brings the whole build up to date.
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls -t "$build"/kvmps_*.deb | head -n 1)
echo "package: $deb"
dpkg-deb -c "$deb"
if command -v lintian >/dev/null 2>&1; then
  lintian --info --display-info --show-overrides "$deb" || true
else
  echo "lintian not installed (bash scripts/install-deps.sh)"
fi
