# Sourced by the load tests and benchmarks: the control loop that the echo servers and
# zorvnet-login share, driven from a script. One server at a time runs as the SRV coprocess.

fail() { echo "FAIL: $*" >&2; exit 1; }

# need_fds N: fails, naming the limit, unless the hard descriptor limit allows N.
need_fds() {
  local hard
  hard=$(ulimit -Hn)
  [ "$hard" = unlimited ] || [ "$hard" -ge "$1" ] ||
    fail "descriptor limit $hard is below $1: raise the hard limit (ulimit -Hn) for this test"
}

# srv_start <command...>: runs it; sets srv_pid, tcp_port and udp_port from its "tcp P" and
# "udp P" lines. Fails when it does not say "ready" within 10 s.
srv_start() {
  local key value
  coproc SRV { exec "$@"; }
  srv_pid=$SRV_PID
  tcp_port=
  udp_port=
  while read -r -t 10 -u "${SRV[0]}" key value; do
    case $key in tcp) tcp_port=$value ;; udp) udp_port=$value ;; ready) return 0 ;; esac
  done
  return 1
}

# srv_stats: its one line of key=value pairs.
srv_stats() {
  echo stats >&"${SRV[1]}"
  local line
  read -r -t 10 -u "${SRV[0]}" line || return 1
  echo "$line"
}

# srv_stop: asks it to quit; its exit status.
srv_stop() {
  echo quit >&"${SRV[1]}"
  wait "$srv_pid"
}

# field <key> <line>: the number after "key=".
field() { sed -n "s/.*\b$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
