#!/bin/bash
# Benchmarks and soak of the connection pool, run by hand on a release build:
#
#   cmake --preset release -B build-release && cmake --build build-release --target devfleet tarnel-echo tarnel-echo-core asio-echo
#   bench/tarnel-echo.sh [build-dir] [tcp|udp|burst|held|soak|all]      (default: build-release all)
#
# Every figure is the median of 3 runs after a 5 s warm-up, with the server and devfleet pinned to
# separate cores (SERVER_CPUS, CLIENT_CPUS); both servers size their worker threads from the cores
# they may run on. In tcp and udp the two servers take turns, each run on a fresh server after its
# own warm-up, so that others' work on a shared machine weighs on both alike. Loopback only, ports
# chosen by the system.
#   tcp    128-byte TCP echo, 1,000 connections, one message outstanding each: messages/s.
#   udp    128-byte UDP echo through one bound socket: datagrams/s.
#   burst  20,000 connections, each echoed once (BURST_WINDOW in flight at a time): seconds.
#   held   30,000 idle connections where the descriptor limit allows: resident memory per connection.
# Goals: pool >= 0.8x Asio in messages/s and datagrams/s; burst <= 1.5x Asio's time; <= 4 KiB per
# idle connection; 30,000 held connections. A goal the descriptor limit cannot reach is reported
# "not measurable here (limit N)".
#
#   soak   (not in "all", about 25 minutes) 10,000 connections with steady echo for SOAK_SECONDS
#          (600), all closed, then the same cycle again: the server's descriptors must be back to
#          the start and its resident memory after the second cycle within 5 % of the first; after
#          one more connection at least 300 s later the pools must be back at their keep counts.
set -u
build=${1:-build-release}
what=${2:-all}
bin=$build/bin
SERVER_CPUS=${SERVER_CPUS:-0-3}
CLIENT_CPUS=${CLIENT_CPUS:-4-7}
CLIENT_THREADS=${CLIENT_THREADS:-4}
WARMUP=${WARMUP:-5}
RUN_SECONDS=${RUN_SECONDS:-10}
RUNS=${RUNS:-3}
BURST=${BURST:-20000}
BURST_WINDOW=${BURST_WINDOW:-1000}
HELD=${HELD:-30000}
SOAK_CONNS=${SOAK_CONNS:-10000}
SOAK_SECONDS=${SOAK_SECONDS:-600}
SOAK_INTERVAL_MS=${SOAK_INTERVAL_MS:-1000}

for p in devfleet tarnel-echo tarnel-echo-core asio-echo; do
  [ -x "$bin/$p" ] || { echo "missing $bin/$p: build the release tree first" >&2; exit 2; }
done
limit=$(ulimit -Hn)
[ "$limit" = unlimited ] && limit=1000000
verdicts=()

die() { echo "FAIL: $*" >&2; exit 1; }
verdict() { verdicts+=("$1"); echo "== $1"; }

. "$(dirname "$0")/../tools/echo/control.sh"
# start_server <program> <args...>: on the server's cores.
start_server() { srv_start taskset -c "$SERVER_CPUS" "$@" || die "$1 did not start"; }
stats() { srv_stats || die "server does not answer"; }
stop_server() { srv_stop; }
fleet() { taskset -c "$CLIENT_CPUS" "$bin/devfleet" "$@"; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }
at_least() { awk -v a="$1" -v b="$2" 'BEGIN {exit !(a >= b)}'; }
# Until the server holds no connection. The pool releases within a monitor pass (2.5 s) of the
# client's close; a connection the client never knew of (the kernel's SYN cookies can complete one
# from a late handshake packet once the 200-deep backlog overflowed) waits for the 60 s receive
# time-out, so the wait allows for that.
wait_released() {
  local line end=$((SECONDS + 75))
  while :; do
    line=$(stats)
    [ "$(field live "$line")" = 0 ] && { echo "$line"; return 0; }
    [ "$SECONDS" -ge "$end" ] && break
    sleep 0.2
  done
  die "connections not released: $line"
}

# measure <server> <key> <devfleet args...>: a fresh server, a warm-up, one run; prints <key>.
measure() {
  local server=$1 key=$2 out
  shift 2
  if [ "$server" = tarnel ]; then start_server "$bin/tarnel-echo" "${server_args[@]}"
  else start_server "$bin/asio-echo" "${server_args[@]}"; fi
  local port=${tcp_port:-$udp_port}
  fleet "$@" --port "$port" --seconds "$WARMUP" >/dev/null || die "$server warm-up failed"
  out=$(fleet "$@" --port "$port" --seconds "$RUN_SECONDS") || die "$server: $out"
  echo "  $server: $out" >&2
  stop_server
  field "$key" "$out"
}

# compare <what> <unit> <devfleet args...>: RUNS runs of each server, taking turns so that a change
# in the load of a shared machine falls on both alike; the verdict compares the medians.
compare() {
  local what=$1 unit=$2 t=() a=() i
  shift 2
  for i in $(seq "$RUNS"); do
    t+=("$(measure tarnel messages_per_s "$@")") || exit 1
    a+=("$(measure asio messages_per_s "$@")") || exit 1
  done
  local tm am r
  tm=$(median "${t[@]}"); am=$(median "${a[@]}"); r=$(ratio "$tm" "$am")
  at_least "$r" 0.8 && s=met || s=MISSED
  verdict "$what: pool $tm $unit, asio $am $unit, ratio $r (goal >= 0.8): $s"
}

bench_tcp() {
  server_args=(--tcp 127.0.0.1)
  compare "tcp echo" messages/s tcp --conns 1000 --size 128 --threads "$CLIENT_THREADS"
}

bench_udp() {
  server_args=(--tcp none --udp 127.0.0.1)
  compare "udp echo" datagrams/s udp --conns 64 --size 128 --threads "$CLIENT_THREADS" --timeout 200 --allow-loss
}

bench_burst() {
  local need=$((BURST_WINDOW + 200))
  if [ "$limit" -lt "$need" ]; then
    verdict "burst of $BURST: not measurable here (limit $limit)"
    return
  fi
  local server times=() t a out peak peak_t=0 sampler
  for server in tarnel asio; do
    times=()
    if [ "$server" = tarnel ]; then start_server "$bin/tarnel-echo"; else start_server "$bin/asio-echo"; fi
    fleet churn --port "$tcp_port" --conns "$BURST_WINDOW" --total "$BURST" --connect-window "$BURST_WINDOW" \
      --threads "$CLIENT_THREADS" >/dev/null || die "$server burst warm-up failed"
    # The pool closes a finished connection's socket at the monitor's next pass (every 2.5 s), so
    # in a burst it holds the descriptors of about one pass's connections: note whether the limit
    # was reached, when an accept has to wait for descriptors to come back.
    peak=$(mktemp); echo 0 >"$peak"
    sample_descriptors "$srv_pid" "$peak" & sampler=$!
    for _ in $(seq "$RUNS"); do
      out=$(fleet churn --port "$tcp_port" --conns "$BURST_WINDOW" --total "$BURST" --connect-window "$BURST_WINDOW" \
        --threads "$CLIENT_THREADS") || die "$server burst: $out"
      echo "  $server: $out" >&2
      times+=("$(field elapsed_s "$out")")
    done
    kill "$sampler" 2>/dev/null; wait "$sampler" 2>/dev/null
    echo "  $server: at most $(cat "$peak") descriptors open (limit $limit)" >&2
    [ "$server" = tarnel ] && peak_t=$(cat "$peak")
    rm -f "$peak"
    wait_released >/dev/null
    stop_server
    if [ "$server" = tarnel ]; then t=$(median "${times[@]}"); else a=$(median "${times[@]}"); fi
  done
  local r note=; r=$(ratio "$t" "$a")
  at_least 1.5 "$r" && s=met || s=MISSED
  [ "$peak_t" -ge $((limit - 16)) ] && note=" (the pool's server reached the descriptor limit $limit)"
  verdict "burst of $BURST connections echoed once: pool ${t}s, asio ${a}s, ratio $r (goal <= 1.5): $s$note"
}

# sample_descriptors <pid> <file>: keeps the most descriptors <pid> held so far in <file>.
sample_descriptors() {
  local most=0 n
  while [ -d "/proc/$1" ]; do
    n=$(ls "/proc/$1/fd" 2>/dev/null | wc -l)
    [ "$n" -gt "$most" ] && { most=$n; echo "$most" >"$2"; }
    sleep 0.05
  done
}

bench_held() {
  local n=$HELD
  if [ "$limit" -lt $((HELD + 200)) ]; then
    n=$((limit - 200))
    verdict "$HELD held connections: not measurable here (limit $limit); measuring $n"
  fi
  local server base held per out i
  out=$(mktemp)
  for server in tarnel asio; do
    if [ "$server" = tarnel ]; then start_server "$bin/tarnel-echo"; else start_server "$bin/asio-echo"; fi
    base=$(field rss_kib "$(stats)")
    fleet hold --port "$tcp_port" --conns "$n" --seconds 3 --threads "$CLIENT_THREADS" >"$out" &
    local fleet_pid=$!
    for i in $(seq 1200); do grep -q '^held' "$out" && break; sleep 0.1; done
    grep -q '^held' "$out" || die "$server: connections not held"
    sleep 1
    held=$(field rss_kib "$(stats)")
    wait "$fleet_pid" || die "$server hold failed: $(cat "$out")"
    wait_released >/dev/null
    stop_server
    per=$(( (held - base) * 1024 / n ))
    if [ "$server" = tarnel ]; then
      [ "$per" -le 4096 ] && s=met || s=MISSED
      verdict "held: pool $per bytes per idle connection over $n ($base -> $held KiB) (goal <= 4096): $s"
    else
      verdict "held: asio $per bytes per idle connection over $n ($base -> $held KiB)"
    fi
  done
  rm -f "$out"
}

soak_cycle() {  # prints the server's stats once the cycle's connections are released
  local out
  out=$(fleet hold --port "$tcp_port" --conns "$SOAK_CONNS" --seconds "$SOAK_SECONDS" --interval "$SOAK_INTERVAL_MS" \
    --threads "$CLIENT_THREADS" --timeout 10000) || die "soak cycle: $out"
  echo "  ${out##*$'\n'}" >&2
  wait_released
}

soak() {
  start_server "$bin/tarnel-echo-core"
  local fds0 rss1 rss2 line
  fds0=$(ls "/proc/$srv_pid/fd" | wc -l)
  line=$(soak_cycle) || exit 1; echo "cycle 1: $line"; rss1=$(field rss_kib "$line")
  line=$(soak_cycle) || exit 1; echo "cycle 2: $line"; rss2=$(field rss_kib "$line")
  local fds; fds=$(ls "/proc/$srv_pid/fd" | wc -l)
  [ "$fds" -eq "$fds0" ] && s=met || s=MISSED
  verdict "soak descriptors: $fds0 at the start, $fds after two cycles: $s"
  awk -v a="$rss1" -v b="$rss2" 'BEGIN {d = b - a; if (d < 0) d = -d; exit !(d * 20 <= a)}' && s=met || s=MISSED
  verdict "soak memory: $rss1 KiB after cycle 1, $rss2 KiB after cycle 2 (goal within 5 %): $s"
  echo "waiting 305 s for the pools' trim interval"
  sleep 305
  fleet churn --port "$tcp_port" --conns 1 --total 1 >/dev/null || die "soak: last connection failed"
  sleep 6  # two monitor passes: the context goes back to its pool
  line=$(stats); echo "after the trim: $line"
  local cf ck bf bk
  cf=$(field contexts_free "$line"); ck=$(field contexts_keep "$line")
  bf=$(field buffers_free "$line"); bk=$(field buffers_keep "$line")
  # The listener's accepts in flight hold a few buffers; they come back after the trim.
  [ "$cf" -le $((ck + 1)) ] && [ "$bf" -le $((bk + 16)) ] && s=met || s=MISSED
  verdict "soak pools: contexts free $cf (keep $ck), buffers free $bf (keep $bk): $s"
  stop_server
}

case $what in
  tcp) bench_tcp ;;
  udp) bench_udp ;;
  burst) bench_burst ;;
  held) bench_held ;;
  soak) soak ;;
  all) bench_tcp; bench_udp; bench_burst; bench_held ;;
  *) die "unknown run $what" ;;
esac
echo
printf '%s\n' "${verdicts[@]}"
