#!/bin/bash
# Benchmarks and soak of the login service, run by hand on a release build:
#
#   cmake --preset release && cmake --build build-release --target zorvnet-login devsim devfleet tarnel-echo
#   bench/zorvnet-login.sh [build-dir] [storm|reports|offline|soak|all]      (default: build-release all)
#
# zorvnet-login runs from a copy of the program folder in a temporary folder, where devsim writes the
# provisioned terminals' records into 808config.ini beside the library. Every figure is the median
# of RUNS (3) runs, each on a fresh server after a WARMUP (5 s) warm-up, with the server and the
# client pinned to separate cores (SERVER_CPUS, CLIENT_CPUS); each goal is measured against
# tarnel-echo with the same connection counts, the two taking turns so that others' work on a
# shared machine weighs on both alike. Loopback only, ports chosen by the system.
#   storm    STORM (10,000) provisioned terminals authenticate, STORM_WINDOW (1,000) at a time:
#            logins/s, against devfleet churn with a message of a login's size: messages/s.
#            Goal: at least 0.5x.
#   reports  REPORTERS (1,000) logged-in terminals, one report outstanding each: reports/s and p99,
#            against devfleet tcp with a message of a report's size, one outstanding: messages/s
#            and p99. Goal: at least 0.5x; both p99 printed.
#   offline  with the offline time-out at 30000 ms, STORM terminals log in and report once, then the
#            fleet is gone: every terminal's DevLogoutCB with flag 0 within 41 s (the time-out, one
#            management period, and a second for the pass that reports them all).
# A goal the descriptor limit cannot reach is reported "not measurable here (limit N)".
#
#   soak     (not in "all", about 25 minutes) SOAK_TERMINALS (10,000) terminals logged in, each
#            reporting once a second for SOAK_SECONDS (600), all closed, then the same cycle again:
#            every report answered, the server's descriptors back to the start, and its resident
#            memory after the second cycle within 5 % of the first. Each cycle's line also gives
#            heap_kib, what the server holds on its heap, beside arena_kib, what its allocator keeps
#            from the system: resident memory that grows while heap_kib stays put is the allocator's.
set -u
build=${1:-build-release}
what=${2:-all}
bin=$build/bin
. "$(dirname "$0")/common.sh"
STORM=${STORM:-10000}
STORM_WINDOW=${STORM_WINDOW:-1000}
CONNECT_WINDOW=${CONNECT_WINDOW:-128}
# A reply later than this is lost; the tail below it shows in p99 and max.
REPLY_TIMEOUT_MS=${REPLY_TIMEOUT_MS:-10000}
REPORTERS=${REPORTERS:-1000}
# The offline time-out (30 s), one management period (10 s) and a second for the pass that reports them.
OFFLINE_GOAL_MS=${OFFLINE_GOAL_MS:-41000}
SOAK_TERMINALS=${SOAK_TERMINALS:-10000}
SOAK_SECONDS=${SOAK_SECONDS:-600}
SOAK_INTERVAL_MS=${SOAK_INTERVAL_MS:-1000}
PHONE_BASE=13900000000
# Frame sizes on the wire: flags, 12-byte head, body, check code. A login carries the 12-character
# code devsim provisions; a report the 28-byte location.
LOGIN_SIZE=29
REPORT_SIZE=43

for p in zorvnet-login devsim devfleet tarnel-echo; do
  [ -x "$bin/$p" ] || { echo "missing $bin/$p: build the release tree first" >&2; exit 2; }
done
limit=$(ulimit -Hn)
[ "$limit" = unlimited ] && limit=1000000
verdicts=()
folder=$(mktemp -d)
srv_pid=
trap '[ -n "$srv_pid" ] && kill "$srv_pid" 2>/dev/null; rm -rf "$folder"' EXIT
# The copy of the program folder the login service runs from.
cp "$bin/zorvnet-login" "$bin"/*.so "$folder"/ || exit 2
config=$folder/808config.ini

. "$(dirname "$0")/../tools/echo/control.sh"
die() { echo "FAIL: $*" >&2; exit 1; }
verdict() { verdicts+=("$1"); echo "== $1"; }
client() { taskset -c "$CLIENT_CPUS" "$@"; }
# measurable <descriptors> <goal>: false, and the goal's verdict said, when the limit is below that.
measurable() {
  [ "$limit" -ge "$1" ] && return 0
  verdict "$2: not measurable here (limit $limit)"
  return 1
}

# start_server login|echo: a fresh server on the server's cores; sets port.
start_server() {
  if [ "$1" = login ]; then
    srv_start env -C "$folder" taskset -c "$SERVER_CPUS" ./zorvnet-login --offline-timeout 30000 ||
      die "zorvnet-login did not start"
  else
    srv_start taskset -c "$SERVER_CPUS" "$bin/tarnel-echo" --tcp 127.0.0.1 || die "tarnel-echo did not start"
  fi
  port=$tcp_port
}
stats() { srv_stats || die "server does not answer"; }
stop_server() { srv_stop; srv_pid=; }
# Until the server holds <n> sockets again (the pool closes a connection at its next monitor pass;
# one the client never knew of waits for the receive time-out).
wait_sockets() {
  local line end=$((SECONDS + 75))
  while :; do
    line=$(stats)
    [ "$(field sockets "$line")" -le "$1" ] && { echo "$line"; return 0; }
    [ "$SECONDS" -ge "$end" ] && break
    sleep 0.2
  done
  die "connections not released: $line"
}
provision() {
  "$bin/devsim" provision --provision "$config" --phone-base "$PHONE_BASE" --total "$1" >/dev/null ||
    die "devsim could not provision $1 terminals"
}
# Both clients keep CONNECT_WINDOW connects in flight, below the pool's listen backlog of 200: past it
# the kernel drops handshakes and a connection's first bytes wait seconds for a retransmission.
devsim() {
  client "$bin/devsim" "$@" --port "$port" --phone-base "$PHONE_BASE" --threads "$CLIENT_THREADS" \
    --connect-window "$CONNECT_WINDOW" --timeout "$REPLY_TIMEOUT_MS"
}
devfleet() { client "$bin/devfleet" "$@" --port "$port" --threads "$CLIENT_THREADS" --connect-window "$CONNECT_WINDOW"; }

# measure login|echo <key1> <key2> <client args...>: a fresh server, warm-up runs for WARMUP
# seconds, one measured run; prints the two fields of the measured run.
measure() {
  local server=$1 k1=$2 k2=$3 out end
  shift 3
  start_server "$server"
  end=$((SECONDS + WARMUP))
  while :; do
    if [ "$server" = login ]; then out=$(devsim "$@") || die "login warm-up: $out"
    else out=$(devfleet "$@") || die "echo warm-up: $out"; fi
    [ "$SECONDS" -ge "$end" ] && break
  done
  if [ "$server" = login ]; then out=$(devsim "$@") || die "login: $out"
  else out=$(devfleet "$@") || die "echo: $out"; fi
  echo "  $server: $out" >&2
  wait_sockets 2 >/dev/null
  stop_server
  echo "$(field "$k1" "$out") $(field "$k2" "$out")"
}

bench_storm() {
  measurable $((STORM_WINDOW + 200)) "storm of $STORM" || return
  provision "$STORM"
  # Both rates are the run's count over its whole time, as devfleet counts a churn.
  local l=() e=() i r
  for i in $(seq "$RUNS"); do
    r=$(measure login elapsed_s logins login --provision "$config" --conns "$STORM_WINDOW" --total "$STORM" \
      --reports 0) || exit 1
    l+=("$(ratio "$STORM" "${r%% *}")")
    r=$(measure echo elapsed_s messages churn --conns "$STORM_WINDOW" --total "$STORM" --size "$LOGIN_SIZE") || exit 1
    e+=("$(ratio "$STORM" "${r%% *}")")
  done
  local lm em q s
  lm=$(median "${l[@]}"); em=$(median "${e[@]}"); q=$(ratio "$lm" "$em")
  at_least "$q" 0.5 && s=met || s=MISSED
  verdict "storm of $STORM, $STORM_WINDOW at a time: $lm logins/s, echo churn $em messages/s, ratio $q (goal >= 0.5): $s"
}

bench_reports() {
  measurable $((REPORTERS + 200)) "reports of $REPORTERS terminals" || return
  provision "$REPORTERS"
  local l=() lp=() e=() ep=() i r
  for i in $(seq "$RUNS"); do
    r=$(measure login reports_per_s p99_us login --provision "$config" --conns "$REPORTERS" --seconds "$RUN_SECONDS") ||
      exit 1
    l+=("${r%% *}"); lp+=("${r##* }")
    r=$(measure echo messages_per_s p99_us tcp --conns "$REPORTERS" --size "$REPORT_SIZE" --seconds "$RUN_SECONDS") ||
      exit 1
    e+=("${r%% *}"); ep+=("${r##* }")
  done
  local lm em q s
  lm=$(median "${l[@]}"); em=$(median "${e[@]}"); q=$(ratio "$lm" "$em")
  at_least "$q" 0.5 && s=met || s=MISSED
  verdict "reports of $REPORTERS terminals: $lm reports/s (p99 $(median "${lp[@]}") us), echo $em messages/s (p99 $(median "${ep[@]}") us), ratio $q (goal >= 0.5): $s"
}

bench_offline() {
  measurable $((STORM_WINDOW + 200)) "offline of $STORM" || return
  provision "$STORM"
  start_server login
  local out line gone start now count seen=0 first= burst=0
  out=$(devsim login --provision "$config" --conns "$STORM_WINDOW" --total "$STORM" --reports 1) || die "offline: $out"
  echo "  login: $out" >&2
  start=$(date +%s%3N)
  while :; do
    line=$(stats)
    now=$(( $(date +%s%3N) - start ))
    count=$(field logouts0 "$line")
    [ -z "$first" ] && [ "$count" -gt 0 ] && first=$now
    # When the last management pass began to report: the look before its first logouts.
    [ "$count" -gt "$seen" ] && [ "$burst" -le 0 ] && burst=$now
    [ "$count" -eq "$seen" ] && burst=0
    seen=$count
    [ "$count" -ge "$STORM" ] && break
    [ "$now" -gt 60000 ] && break
    sleep 0.2
  done
  gone=$(( $(date +%s%3N) - start ))
  echo "  login: $line" >&2
  stop_server
  # The time-out and one management period, and the time the pass that finds them takes to report
  # them all (measured: the first to the last), which this look every 0.2 s also rounds up.
  [ "$(field logouts0 "$line")" = "$STORM" ] && [ "$gone" -le "$OFFLINE_GOAL_MS" ] && s=met || s=MISSED
  verdict "offline: $(field logouts0 "$line") of $STORM DevLogoutCB with flag 0 ${gone} ms after the fleet closed (the first after ${first:-none} ms; the last pass reporting for $((gone - burst)) ms), time-out 30000 ms (goal: all within $OFFLINE_GOAL_MS ms): $s"
}

soak_cycle() {  # prints the server's stats once the cycle's connections are released
  local out before after
  before=$(field reports "$(stats)")
  out=$(devsim login --provision "$config" --conns "$SOAK_TERMINALS" --seconds "$SOAK_SECONDS" \
    --interval "$SOAK_INTERVAL_MS") || die "soak cycle: $out"
  echo "  $out" >&2
  after=$(field reports "$(stats)")
  [ $((after - before)) = "$(field reports "$out")" ] ||
    die "soak: VehicleRunningCB ran $((after - before)) times for $(field reports "$out") answered reports"
  wait_sockets "$listeners"
}

soak() {
  measurable $((SOAK_TERMINALS + 200)) "soak of $SOAK_TERMINALS terminals" || return
  provision "$SOAK_TERMINALS"
  start_server login
  local fds0 rss1 rss2 line fds s
  listeners=$(field sockets "$(stats)")
  fds0=$(ls "/proc/$srv_pid/fd" | wc -l)
  line=$(soak_cycle) || exit 1; echo "cycle 1: $line"; rss1=$(field rss_kib "$line")
  line=$(soak_cycle) || exit 1; echo "cycle 2: $line"; rss2=$(field rss_kib "$line")
  fds=$(ls "/proc/$srv_pid/fd" | wc -l)
  [ "$fds" -eq "$fds0" ] && s=met || s=MISSED
  verdict "soak descriptors: $fds0 at the start, $fds after two cycles: $s"
  awk -v a="$rss1" -v b="$rss2" 'BEGIN {d = b - a; if (d < 0) d = -d; exit !(d * 20 <= a)}' && s=met || s=MISSED
  verdict "soak memory: $rss1 KiB after cycle 1, $rss2 KiB after cycle 2 (goal within 5 %): $s"
  verdict "soak reports: every report of both cycles answered and counted by VehicleRunningCB: met"
  stop_server
}

case $what in
  storm) bench_storm ;;
  reports) bench_reports ;;
  offline) bench_offline ;;
  soak) soak ;;
  all) bench_storm; bench_reports; bench_offline ;;
  *) die "unknown run $what" ;;
esac
echo
printf '%s\n' "${verdicts[@]}"
