#!/usr/bin/env bash
# A simulated office for the agent: the recorded printers served on 127.0.0.2... port 161, the local
# management server, a settings file that registers the printers, and KvMpsSrv itself, all in a scratch
# folder. Meant to run inside a network namespace of its own (scripts/run-office.sh puts it there), so
# that the agent's search sweeps nothing real.
#
# Usage: office.sh --bin BUILD_DIR [--duration SECONDS] [--recordings DIR] [--work DIR] [--verbose]
#   --bin        build folder with KvMpsSrv, kvmpsctl, mgmt-server (and snmprec-responder)
#   --duration   stop by itself after SECONDS (default: run until Ctrl-C / SIGTERM)
#   --recordings folder of .snmprec files (default: ../shared/testdata/snmprec beside the checkout)
#   --work       scratch folder (default: a new folder under /tmp, removed at the end)
#   --verbose    show every line of the agent's debug log, not only the interesting ones
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=""
duration=0
recordings="$root/../shared/testdata/snmprec"
work=""
keep_work=0
verbose=0

die() { echo "office: $*" >&2; exit 2; }
say() { printf 'office | %s\n' "$*"; }

while [ $# -gt 0 ]; do
  case "$1" in
    --bin) bin=${2:?}; shift 2 ;;
    --duration) duration=${2:?}; shift 2 ;;
    --recordings) recordings=${2:?}; shift 2 ;;
    --work) work=${2:?}; keep_work=1; shift 2 ;;
    --verbose) verbose=1; shift ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument: $1 (see --help)" ;;
  esac
done
case "$duration" in ''|*[!0-9]*) die "--duration wants whole seconds: $duration" ;; esac
[ -n "$bin" ] || die "--bin BUILD_DIR is required"
[ -d "$recordings" ] || die "no recordings folder: $recordings"
[ "$(id -u)" -eq 0 ] || die "needs root (port 161); run it through scripts/run-office.sh"

# The namespace must be private: refuse to run where the search would reach a real network.
if ip -4 -o addr show scope global 2>/dev/null | grep -q .; then
  die "this network namespace has global addresses; run through scripts/run-office.sh (scripts/netns-run)"
fi

find_program() {  # find_program NAME: the executable NAME in the build folder
  local found
  found=$(find "$bin" -type f -name "$1" -perm -u+x 2>/dev/null | head -n 1)
  [ -n "$found" ] || return 1
  echo "$found"
}

agent_bin=$(find_program KvMpsSrv) || die "KvMpsSrv not built in $bin"
ctl_bin=$(find_program kvmpsctl) || die "kvmpsctl not built in $bin"
server_bin=$(find_program mgmt-server) || die "mgmt-server not built in $bin"
register_bin=$(find_program office-register) || die "office-register not built in $bin"
responder_bin=$(find_program snmprec-responder || true)

if [ -z "$work" ]; then
  work=$(mktemp -d /tmp/kvmps-office.XXXXXX)
fi
mkdir -p "$work" || die "cannot create $work"
work=$(cd "$work" && pwd)

# Every process this script starts is recorded here and nothing else is ever signalled. Ctrl-C reaches
# the whole process group; the agent, the server and the responder run in sessions of their own (they
# read SIGINT even when it is ignored) and are stopped by cleanup with SIGTERM, the agent first, so that
# it finishes its printer while the printers and the server still answer.
pids=()
stopping=0

stop_pid() {  # stop_pid PID NAME: SIGTERM, then SIGKILL after 10 s
  local pid=$1 name=$2 i
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null
  for i in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
    sleep 0.1
  done
  say "$name ($pid) did not stop within 10 s; killing it"
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

cleanup() {
  [ "$stopping" -eq 1 ] && return
  stopping=1
  trap '' INT TERM
  say "stopping"
  # The agent first (it finishes the printer it is on), then the pieces it talks to.
  [ -n "${agent_pid:-}" ] && stop_pid "$agent_pid" KvMpsSrv
  local p
  for ((p = ${#pids[@]} - 1; p >= 0; p--)); do
    [ "${pids[p]}" = "${agent_pid:-}" ] && continue
    stop_pid "${pids[p]}" "process"
  done
  [ -n "${render_pid:-}" ] && wait "$render_pid" 2>/dev/null
  if [ "${sim_state:-}" != "" ] && [ -d "$sim_state" ]; then
    "$root/../shared/tools/printer-sim" stop -s "$sim_state" >/dev/null 2>&1
  fi
  say "stopped; logs are in $work"
  [ "$keep_work" -eq 1 ] || [ "${KV_OFFICE_KEEP:-0}" = 1 ] || rm -rf "$work"
}
trap 'cleanup; exit 0' INT TERM
trap cleanup EXIT

# Lines of one child's output, prefixed with the child's name; runs in a subshell of its own.
prefix() {  # prefix NAME FILTER: FILTER is an extended regular expression, empty for all lines
  local name=$1 filter=$2 line
  while IFS= read -r line; do
    if [ -z "$filter" ] || [[ "$line" =~ $filter ]]; then
      printf '%-6s | %s\n' "$name" "$line"
    fi
  done
}

# --- printers --------------------------------------------------------------------------------------
mapfile -t files < <(find "$recordings" -maxdepth 1 -name '*.snmprec' | sort)
[ "${#files[@]}" -gt 0 ] || die "no .snmprec files in $recordings"
addresses=()
for i in "${!files[@]}"; do addresses+=("127.0.0.$((i + 2))"); done

if [ -n "$responder_bin" ]; then
  setsid "$responder_bin" "${addresses[0]}" 161 "${files[@]}" >"$work/responder.out" 2>"$work/responder.log" &
  responder_pid=$!
  pids+=("$responder_pid")
  # It prints one line per recording once every address listens.
  for i in $(seq 1 100); do
    [ "$(wc -l <"$work/responder.out")" -ge "${#files[@]}" ] && break
    kill -0 "$responder_pid" 2>/dev/null || { cat "$work/responder.log" >&2; die "snmprec-responder ended at start"; }
    sleep 0.1
  done
  say "serving ${#files[@]} recordings with snmprec-responder on ${addresses[0]}..${addresses[-1]} port 161"
else
  sim_state="$work/printer-sim"
  say "serving ${#files[@]} recordings with printer-sim (snmpsim) on ${addresses[0]}..${addresses[-1]} port 161"
  "$root/../shared/tools/printer-sim" start -s "$sim_state" "${files[@]}" >"$work/printer-sim.log" 2>&1 ||
    { cat "$work/printer-sim.log" >&2; die "printer-sim did not start"; }
fi
for i in "${!files[@]}"; do
  printf '  %-11s %s\n' "${addresses[i]}" "$(basename "${files[i]}" .snmprec)"
done

# --- management server -----------------------------------------------------------------------------
server_out="$work/mgmt-server.out"
: >"$server_out"
setsid "$server_bin" --port 0 >"$server_out" 2>"$work/mgmt-server.log" &
server_pid=$!
pids+=("$server_pid")
server_port=""
for i in $(seq 1 100); do
  server_port=$(sed -n 's#^mgmt-server listening on http://127\.0\.0\.1:\([0-9]*\)$#\1#p' "$server_out")
  [ -n "$server_port" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/mgmt-server.log" >&2; die "mgmt-server ended at start"; }
  sleep 0.1
done
[ -n "$server_port" ] || die "mgmt-server did not report its port"
# The server's summaries (one per request; uploads decrypted) go to the screen as they come.
# Not in pids: the pipeline ends by itself once the server has ended (tail --pid), and cleanup waits
# for it then.
(trap '' INT TERM; tail --pid="$server_pid" -n +2 -f "$server_out" | awk -f "$here/render-uploads.awk" | prefix server "") &
render_pid=$!
say "management server on 127.0.0.1:$server_port"

# --- settings and agent folder ---------------------------------------------------------------------
agent_dir="$work/agent"
mkdir -p "$agent_dir"
# A copy, not a link: the agent looks for its settings beside its own resolved path.
cp "$agent_bin" "$agent_dir/KvMpsSrv"
ini="$agent_dir/kv_agent.ini"
(
  umask 077
  cat >"$ini" <<EOF
[AGENT]
CPID=OFFICE01
ID=office
PASS=6f6666696365
CPNAME=Simulated office
install_location=Server room
debug=1
server_path=127.0.0.1
server_port=$server_port
process_stop=1

[PRINTERS]
EOF
)

say "registering the printers that answer"
"$register_bin" --config "$ini" "${addresses[@]}" 2>"$work/register.log" | prefix office ""
registered=$(sed -n '/^\[PRINTERS\]/,/^\[/p' "$ini" | grep -c '=' || true)
say "$registered printers registered in $ini"

# --- immediate pass, then the agent ----------------------------------------------------------------
say "one status pass now (kvmpsctl pass); the agent's own first working pass comes 120 s after its start"
"$ctl_bin" pass --config "$ini" 2>&1 | tee "$work/pass.log" | prefix pass \
  "GetPrinterInfo Result|SendPrintInfo|ERROR|error|fail|Login|pass:"

interesting='Service On|StartMpsService|GetPrinterInfo Result|Update Printer|ERROR|Error|error|fail|SearchService Start:|SendPrintInfo|skip'
[ "$verbose" -eq 1 ] && interesting=""
# Standard error first: a later "> >(...)" would otherwise also catch the filter's own output. The
# filters ignore Ctrl-C so that the agent never writes into a closed pipe while it stops.
(cd "$agent_dir" && exec setsid ./KvMpsSrv) \
  2> >(trap '' INT TERM; tee "$work/agent.log" | prefix agent "$interesting") > >(trap '' INT TERM; prefix agent "") &
agent_pid=$!
pids+=("$agent_pid")
say "KvMpsSrv started (pid $agent_pid) in $agent_dir; Ctrl-C stops the office"

# Waits until the agent ends by itself, the duration has passed, or a signal arrives (the trap).
waiters=("$agent_pid")
if [ "$duration" -gt 0 ]; then
  sleep "$duration" &
  timer_pid=$!
  pids+=("$timer_pid")
  waiters+=("$timer_pid")
fi
while :; do
  wait -n "${waiters[@]}" 2>/dev/null
  if ! kill -0 "$agent_pid" 2>/dev/null; then
    say "KvMpsSrv ended by itself"
    exit 1
  fi
  if [ -n "${timer_pid:-}" ] && ! kill -0 "$timer_pid" 2>/dev/null; then
    say "$duration s have passed"
    exit 0
  fi
done
