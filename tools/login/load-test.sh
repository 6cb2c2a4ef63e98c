#!/bin/bash
# Correctness under load through the login service: zorvnet-login runs from a copy of the program
# folder (808config.ini is written beside the library there). 2,000 terminals register,
# authenticate and report for 5 s while devsim checks every reply; DevLoginCB must have run for
# each and VehicleRunningCB for every answered report, and within two pool monitor passes of the
# fleet's close the server must hold no socket but its listeners'. Then 1,000 provisioned terminals
# log in 500 at a time with the codes devsim wrote beside the library's own records.
# Usage: load-test.sh <zorvnet-login> <devsim>
set -u
login=$1
devsim=$2
monitor_ms=2500
min_fds=5000
terminals=2000
provisioned=1000

. "$(dirname "$0")/../echo/control.sh"
need_fds "$min_fds"

work=$(mktemp -d)
srv_pid=
trap '[ -n "$srv_pid" ] && kill "$srv_pid" 2>/dev/null; rm -rf "$work"' EXIT
cp -l "$login" "$(dirname "$login")"/*.so "$work"/ 2>/dev/null ||
  cp "$login" "$(dirname "$login")"/*.so "$work"/ || fail "cannot copy the program folder"
config=$work/808config.ini

srv_start env -C "$work" ./zorvnet-login --min-fds "$min_fds" 2>"$work/err" ||
  fail "zorvnet-login did not start: $(cat "$work/err")"
port=$tcp_port
stats() { srv_stats || fail "zorvnet-login does not answer: $(cat "$work/err")"; }
fleet() {
  local out
  out=$("$devsim" "$@" --port "$port" --min-fds "$min_fds" --timeout 25000) || fail "devsim $1: $out"
  echo "devsim: $out" >&2
  echo "$out"
}
# wait_sockets <ms> <n>: until the server holds <n> sockets, at most <ms> from now.
wait_sockets() {
  local start_ms elapsed
  start_ms=$(date +%s%3N)
  while :; do
    line=$(stats)
    [ "$(field sockets "$line")" = "$2" ] && return 0
    elapsed=$(( $(date +%s%3N) - start_ms ))
    [ "$elapsed" -le "$1" ] || fail "not back to the listeners alone within $1 ms: $line"
    sleep 0.1
  done
}

listeners=$(field sockets "$(stats)")
out=$(fleet register --conns "$terminals" --seconds 5 --threads 2 --connect-window 100 --phone-base 13800000000)
[ "$(field registrations "$out")" = "$terminals" ] || fail "registrations: $out"
[ "$(field logins "$out")" = "$terminals" ] || fail "logins: $out"
reports=$(field reports "$out")
[ "$reports" -gt 0 ] || fail "no report was answered: $out"
line=$(stats)
[ "$(field logins "$line")" = "$terminals" ] || fail "DevLoginCB ran $(field logins "$line") times, not $terminals"
[ "$(field reports "$line")" = "$reports" ] ||
  fail "VehicleRunningCB ran $(field reports "$line") times for $reports answered reports"
wait_sockets $((2 * monitor_ms + 500)) "$listeners"
echo "server after the registration round: $line"

"$devsim" provision --provision "$config" --phone-base 13700000000 --total "$provisioned" >/dev/null ||
  fail "devsim could not provision $config"
records=$(grep -c '^01[378]' "$config")
[ "$records" = $((terminals + provisioned)) ] || fail "808config.ini holds $records records after provisioning"
out=$(fleet login --provision "$config" --conns $((provisioned / 2)) --total "$provisioned" --reports 1 \
  --phone-base 13700000000)
[ "$(field logins "$out")" = "$provisioned" ] || fail "logins: $out"
line=$(stats)
[ "$(field logins "$line")" = $((terminals + provisioned)) ] || fail "DevLoginCB count after the logins: $line"
[ "$(field reports "$line")" = $((reports + provisioned)) ] || fail "VehicleRunningCB count after the logins: $line"
wait_sockets $((2 * monitor_ms + 500)) "$listeners"
echo "server after the login round: $line"

srv_stop || fail "zorvnet-login exited with $?: $(cat "$work/err")"
srv_pid=
echo "PASS"
