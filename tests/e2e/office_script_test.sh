#!/usr/bin/env bash
# The simulated office as a person runs it (tools/office/office.sh), for a few seconds in this test's
# own network namespace: printers registered, the immediate pass uploads them, the server summarises
# the uploads, and the office stops by itself leaving none of its processes behind.
# Usage: office_script_test.sh SOURCE_DIR BUILD_DIR
set -u
src=$1
bin=$2
work=$(mktemp -d /tmp/kv-office-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
out="$work/screen.txt"

bash "$src/tools/office/office.sh" --bin "$bin" --duration 3 --work "$work/office" >"$out" 2>&1
rc=$?
fail() { echo "FAIL: $*"; echo "---- screen"; cat "$out"; exit 1; }
[ "$rc" -eq 0 ] || fail "office.sh exited with $rc"
grep -q 'registered: CANON LBP6670, serial MKRA012345' "$out" || fail "the Canon was not registered"
grep -q '^server | POST /api/login/pcagent' "$out" || fail "no login reached the server"
grep -q '^server | upload  LBP6670  (serial MKRA012345)' "$out" || fail "no upload summary for the Canon"
grep -qE '^server \|         supply   \[#{14}-{6}\]  70%  70/100' "$out" || fail "no supply bar for the Canon's toner"
grep -q '^pass   | GetPrinterInfo Result:\[RICOH Aficio MP C3002\]\[W492KB03439\],Status=1' "$out" || fail "the Ricoh was not collected"
grep -q 'KvMpsSrv started' "$out" || fail "the agent did not start"
grep -q 'Service OnStop End:KvMpsService' "$out" || fail "the agent did not stop cleanly"
grep -q '^office | stopped' "$out" || fail "the office did not say it stopped"
# Nothing the office started is left: its copy of the agent, its server, its responder.
for p in /proc/[0-9]*; do
  exe=$(readlink "$p/exe" 2>/dev/null) || continue
  case "$exe" in
    "$work"/*) fail "process ${p#/proc/} ($exe) is still running" ;;
  esac
done

# Ctrl-C: the terminal sends SIGINT to the whole process group of the office.
out="$work/screen-ctrl-c.txt"
env --default-signal=INT setsid bash "$src/tools/office/office.sh" --bin "$bin" --work "$work/office2" >"$out" 2>&1 &
office=$!
# The agent takes the stop control once its service has started; a Ctrl-C before that (a slow start
# under a sanitizer on a loaded machine) would end it by the signal's default action.
for i in $(seq 1 120); do grep -q 'Service OnStart:' "$out" && break; sleep 0.5; done
grep -q 'Service OnStart:' "$out" || fail "the agent did not start before Ctrl-C"
kill -INT -- "-$office"
wait "$office"
rc=$?
[ "$rc" -eq 0 ] || fail "office.sh ended with $rc after Ctrl-C"
grep -q 'Service OnStop End:KvMpsService' "$out" || fail "the agent did not stop cleanly after Ctrl-C"
grep -q 'KvMpsSrv ended by itself' "$out" && fail "the agent took Ctrl-C itself instead of the office stopping it"
for p in /proc/[0-9]*; do
  exe=$(readlink "$p/exe" 2>/dev/null) || continue
  case "$exe" in
    "$work"/*) fail "process ${p#/proc/} ($exe) is still running after Ctrl-C" ;;
  esac
done
echo "office script: 2 passed, 0 failed"
