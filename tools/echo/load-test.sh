#!/bin/bash
# Correctness under load: 2,000 connections echo through the pool's server while devfleet checks
# every byte, then a churn of short connections. Afterwards every context must be released within
# two monitor passes and the server must hold no socket but its listener.
# Usage: load-test.sh <tarnel-echo> <devfleet>
set -u
server=$1
fleet=$2
monitor_ms=2500
min_fds=5000

fail() { echo "FAIL: $*" >&2; exit 1; }

hard=$(ulimit -Hn)
[ "$hard" = unlimited ] || [ "$hard" -ge "$min_fds" ] ||
  fail "descriptor limit $hard is below $min_fds: raise the hard limit (ulimit -Hn) for this test"

errlog=$(mktemp)
trap 'rm -f "$errlog"' EXIT
coproc SRV { exec "$server" --tcp 127.0.0.1 --min-fds "$min_fds" 2>"$errlog"; }
srv_pid=$SRV_PID
port=
while read -r -t 5 -u "${SRV[0]}" key value; do
  case $key in
    tcp) port=$value ;;
    ready) break ;;
  esac
done
[ -n "$port" ] && [ "$port" != 0 ] || fail "server did not start: $(cat "$errlog")"

stats() {
  echo stats >&"${SRV[1]}"
  read -r -t 5 -u "${SRV[0]}" line || fail "server does not answer: $(cat "$errlog")"
  echo "$line"
}
field() { sed -n "s/.*\b$1=\([0-9]*\).*/\1/p" <<<"$2"; }

run_fleet() {
  local out
  out=$("$fleet" "$@" --port "$port" --min-fds "$min_fds") || fail "devfleet $1: $out"
  echo "$out"
}
run_fleet tcp --conns 2000 --threads 2 --size 3000 --seconds 3 --connect-window 200 --timeout 5000
run_fleet churn --conns 200 --total 2000 --size 700 --timeout 5000

# Everything is closed by the client now; the monitor releases what the pool holds.
start_ms=$(date +%s%3N)
while :; do
  line=$(stats)
  accepted=$(field accepted "$line")
  released=$(field released "$line")
  [ "$accepted" = "$released" ] && break
  elapsed=$(( $(date +%s%3N) - start_ms ))
  [ "$elapsed" -le $((2 * monitor_ms + 500)) ] || fail "contexts not released within two monitor passes: $line"
  sleep 0.1
done
echo "server: $line"
[ "$accepted" -eq 4000 ] || fail "server accepted $accepted connections, expected 4000"
[ "$(field refused_sends "$line")" = 0 ] || fail "server refused sends: $line"
[ "$(field sockets "$line")" = 1 ] || fail "server sockets are not back to the listener only: $line"

echo quit >&"${SRV[1]}"
wait "$srv_pid" || fail "server exited with $?: $(cat "$errlog")"
echo "PASS"
