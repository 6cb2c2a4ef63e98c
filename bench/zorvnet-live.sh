#!/bin/bash
# Live video benchmark of the device library, run by hand on a release build:
#
#   cmake --preset release && cmake --build build-release --target zorvnet-login devsim tarnel-echo
#   bench/zorvnet-live.sh [build-dir]      (default: build-release)
#
# The script makes a 1080p25 H.264 file of 4 Mbit/s with ffmpeg (libx264). For each fleet size in
# TERMINALS (200 and 1,000), that many devsim terminals log in to zorvnet-login --live 1, which opens
# a live session per terminal (window 0) and asks for its video; each terminal then streams the
# file and a voice tone flat out (no pacing, looping) on its media connection, and the caller counts
# the bytes its data callbacks receive. Against it, the same devsim opens the same number of media
# connections straight to tarnel-echo, sends the same packets and reads the echo. Each figure is
# the median of RUNS (3) runs, each on a fresh server, counted for RUN_SECONDS (10) after a WARMUP
# (5 s), the server and the terminals pinned to separate cores (SERVER_CPUS, CLIENT_CPUS); the two
# take turns so that others' work on a shared machine weighs on both alike. Loopback only, ports
# chosen by the system.
# Goals: the library's media bytes per second at least 0.7x the echo's; resident memory per live
# session ((resident with N sessions - resident idle) / N) reported, at most 1 MiB; every live
# session open within 30 s of the fleet's start, however many stream already (a run gives up at 60 s). A fleet the
# descriptor limit cannot hold is reported "not measurable here (limit N)".
set -u
build=${1:-build-release}
bin=$build/bin
. "$(dirname "$0")/common.sh"
TERMINALS=${TERMINALS:-200 1000}
PHONE_BASE=13900000000

for p in zorvnet-login devsim tarnel-echo; do
  [ -x "$bin/$p" ] || { echo "missing $bin/$p: build the release tree first" >&2; exit 2; }
done
command -v ffmpeg >/dev/null || { echo "ffmpeg is needed" >&2; exit 2; }
limit=$(ulimit -Hn)
[ "$limit" = unlimited ] && limit=1000000
verdicts=()
folder=$(mktemp -d)
srv_pid=
fleet_pid=
trap '[ -n "$fleet_pid" ] && kill "$fleet_pid" 2>/dev/null; [ -n "$srv_pid" ] && kill "$srv_pid" 2>/dev/null; rm -rf "$folder"' EXIT
# The copy of the program folder the library runs from (devsim writes the terminals' records beside it).
cp "$bin/zorvnet-login" "$bin"/*.so "$folder"/ || exit 2
config=$folder/808config.ini
video=$folder/live.h264

. "$(dirname "$0")/../tools/echo/control.sh"
die() {
  echo "FAIL: $*" >&2
  [ -n "$fleet_pid" ] && kill "$fleet_pid" 2>/dev/null
  exit 1
}
verdict() { verdicts+=("$1"); echo "== $1"; }
now_ns() { date +%s%N; }
stats() { srv_stats || die "server does not answer"; }
stop_server() { srv_stop; srv_pid=; }
# Both sides hold two sockets per terminal (signalling and media).
fds_for() { echo $((2 * $1 + 200)); }
media_args=(--video "$video" --audio tone --pace flat --loops 0 --threads "$CLIENT_THREADS")

# live <n>: one measured run of the library; prints "<bytes/s> <KiB per session> <seconds to open all>".
live() {
  local n=$1 idle line b0 t0 b1 t1 rss end out begin opened
  srv_start env -C "$folder" taskset -c "$SERVER_CPUS" ./zorvnet-login --live 1 --min-fds "$(fds_for "$n")" ||
    die "zorvnet-login did not start"
  port=$tcp_port
  idle=$(field rss_kib "$(stats)")
  # Each terminal serves from its login on: long enough for the fleet to come in, the warm-up and the count.
  begin=$(now_ns)
  taskset -c "$CLIENT_CPUS" "$bin/devsim" login --provision "$config" --port "$port" --phone-base "$PHONE_BASE" \
    --conns "$n" --reports 0 --serve $(((WARMUP + RUN_SECONDS + 5) * 1000)) --min-fds "$(fds_for "$n")" \
    "${media_args[@]}" >"$folder/fleet.out" 2>&1 &
  fleet_pid=$!
  end=$((SECONDS + 60))
  while line=$(stats); [ "$(field live "$line")" -lt "$n" ]; do
    [ "$SECONDS" -ge "$end" ] && die "only $(field live "$line") of $n live sessions opened"
    sleep 0.2
  done
  opened=$(awk -v t="$(($(now_ns) - begin))" 'BEGIN {printf "%.1f", t / 1e9}')
  echo "  library: all $n live sessions open after $opened s" >&2
  sleep "$WARMUP"
  line=$(stats); t0=$(now_ns); b0=$(field media_bytes "$line")
  sleep "$RUN_SECONDS"
  line=$(stats); t1=$(now_ns); b1=$(field media_bytes "$line"); rss=$(field rss_kib "$line")
  [ "$(field live "$line")" = "$n" ] || die "sessions lost while streaming: $line"
  wait "$fleet_pid" || die "the fleet failed: $(tail -2 "$folder/fleet.out")"
  fleet_pid=
  out=$(tail -1 "$folder/fleet.out")
  [ "$(field media_conns "$out")" = "$n" ] || die "the fleet opened $(field media_conns "$out") of $n media connections"
  echo "  library: idle ${idle} KiB, with $n sessions ${rss} KiB; $out" >&2
  stop_server
  awk -v b="$((b1 - b0))" -v t="$((t1 - t0))" -v r="$rss" -v i="$idle" -v n="$n" \
    -v o="$opened" 'BEGIN {printf "%.0f %.0f %s\n", b * 1e9 / t, (r - i) / n, o}'
}

# echo_run <n>: one measured run against tarnel-echo; prints the echoed bytes/s.
echo_run() {
  local n=$1 out
  srv_start taskset -c "$SERVER_CPUS" "$bin/tarnel-echo" --tcp 127.0.0.1 || die "tarnel-echo did not start"
  out=$(taskset -c "$CLIENT_CPUS" "$bin/devsim" stream --port "$tcp_port" --phone-base "$PHONE_BASE" --conns "$n" \
    --min-fds "$(fds_for "$n")" --warmup "$WARMUP" --seconds "$RUN_SECONDS" "${media_args[@]}") ||
    die "echo run: $out"
  echo "  echo: $out" >&2
  stop_server
  field echo_bytes_per_s "$out"
}

bench() {
  local n=$1 l=() m=() o=() e=() i r lr mr or lm mm om em q s
  [ "$limit" -ge "$(fds_for "$n")" ] || { verdict "$n terminals: not measurable here (limit $limit)"; return; }
  "$bin/devsim" provision --provision "$config" --phone-base "$PHONE_BASE" --total "$n" >/dev/null ||
    die "devsim could not provision $n terminals"
  for i in $(seq "$RUNS"); do
    r=$(live "$n") || exit 1
    read -r lr mr or <<<"$r"
    l+=("$lr"); m+=("$mr"); o+=("$or")
    r=$(echo_run "$n") || exit 1
    e+=("$r")
  done
  lm=$(median "${l[@]}"); mm=$(median "${m[@]}"); om=$(median "${o[@]}"); em=$(median "${e[@]}")
  q=$(ratio "$lm" "$em")
  at_least "$q" 0.7 && s=met || s=MISSED
  verdict "$n terminals: library $lm media bytes/s, echo $em bytes/s, ratio $q (goal >= 0.7): $s"
  [ "$mm" -le 1024 ] && s=met || s=MISSED
  verdict "$n terminals: $mm KiB resident per live session (goal <= 1024): $s"
  at_least 30 "$om" && s=met || s=MISSED
  verdict "$n terminals: every live session open after $om s (goal <= 30): $s"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $cpus cores; server on $SERVER_CPUS, terminals on $CLIENT_CPUS"
ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 10 -c:v libx264 -preset veryfast -b:v 4M \
  -maxrate 4M -bufsize 8M -bf 0 -g 50 -pix_fmt yuv420p -f h264 "$video" || die "ffmpeg could not make the video"
for n in $TERMINALS; do bench "$n"; done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
printf '%s\n' "${verdicts[@]}"
