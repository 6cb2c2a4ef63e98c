#!/bin/bash
# Correctness under load: 2,000 connections echo through the pool's server while devfleet checks
# every byte, then a churn of short connections. Afterwards every context must be released within
# two monitor passes and the server must hold no socket but its listener.
# Then the abort round, on a server of its own with a short receive time-out: 100 clients send
# 4 MB each without reading the echo and close, which resets their connections while the server
# still has echoes queued for them; a client still sending when the server's echo has waited unread
# for that time-out is reset by the server instead, which is as right, but a client reset before it
# has lived that long is one the server should have served: a failure. Either way, within two monitor
# passes after the time-out the server must be back to its listener alone, with the descriptors it
# started with.
# Usage: load-test.sh <tarnel-echo> <devfleet>
set -u
server=$1
fleet=$2
monitor_ms=2500
recv_timeout_ms=3000
min_fds=5000

. "$(dirname "$0")/control.sh"
need_fds "$min_fds"

errlog=$(mktemp)
trap 'rm -f "$errlog"' EXIT

start_server() {
  srv_start "$server" --tcp 127.0.0.1 --min-fds "$min_fds" "$@" 2>"$errlog" ||
    fail "server did not start: $(cat "$errlog")"
  port=$tcp_port
}
stop_server() { srv_stop || fail "server exited with $?: $(cat "$errlog")"; }
stats() { srv_stats || fail "server does not answer: $(cat "$errlog")"; }
descriptors() { ls "/proc/$srv_pid/fd" | wc -l; }

run_fleet() {
  local out
  out=$("$fleet" "$@" --port "$port" --min-fds "$min_fds") || fail "devfleet $1: $out"
  echo "$out"
}

# wait_idle <ms> [descriptors]: until every accepted connection is released, the server holds only
# its listener (and, when given, exactly that many descriptors), at most <ms> from now.
wait_idle() {
  local start_ms elapsed
  start_ms=$(date +%s%3N)
  while :; do
    line=$(stats)
    [ "$(field accepted "$line")" = "$(field released "$line")" ] && [ "$(field sockets "$line")" = 1 ] &&
      { [ -z "${2:-}" ] || [ "$(descriptors)" = "$2" ]; } && return 0
    elapsed=$(( $(date +%s%3N) - start_ms ))
    [ "$elapsed" -le "$1" ] || fail "not back to the listener alone within $1 ms: $line, $(descriptors) descriptors"
    sleep 0.1
  done
}

start_server
run_fleet tcp --conns 2000 --threads 2 --size 3000 --seconds 3 --connect-window 200 --timeout 5000
run_fleet churn --conns 200 --total 2000 --size 700 --timeout 5000
# Everything is closed by the client now; the monitor releases what the pool holds.
wait_idle $((2 * monitor_ms + 500))
echo "server: $line"
accepted=$(field accepted "$line")
[ "$accepted" -eq 4000 ] || fail "server accepted $accepted connections, expected 4000"
[ "$(field refused_sends "$line")" = 0 ] || fail "server refused sends: $line"
stop_server

start_server --recv-timeout "$recv_timeout_ms"
fds_before=$(descriptors)
run_fleet abort --conns 100 --bytes 4194304 --threads 2 --timeout 30000 --reset-after "$recv_timeout_ms"
wait_idle $((recv_timeout_ms + 2 * monitor_ms + 500)) "$fds_before"
echo "abort round: $line, $(descriptors) descriptors as at the start"
[ "$(field accepted "$line")" -eq 100 ] || fail "server accepted $(field accepted "$line") connections, expected 100"
stop_server
echo "PASS"
