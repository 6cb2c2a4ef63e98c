#!/bin/sh
# Export speed next to ffmpeg on the same input, files on tmpfs, median of 5 runs each.
#   engine/convert/bench/convert-bench.sh BUILD_DIR   (a release tree with OSTREL_BUILD_BENCH=ON)
set -eu
build=${1:?build directory}
bench=$build/bench-tools/convert_bench
mkrec=$build/bin/mkrec
plugin=$build/bin/plugin/brinn_zuv/libbrinn_zuv.so
work=$(mktemp -d /dev/shm/convert-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

median() { sort -n | sed -n 3p; }
timed() { /usr/bin/time -f %e "$@" 2>&1 >/dev/null | tail -n1; }

"$mkrec" -o "$work/1_long.avi" --duration 600 --info none --audio pcm >/dev/null
for i in 1 2 3 4; do
  "$mkrec" -o "$work/${i}_grid.avi" --duration 60 --first-channel $i --info none --audio pcm >/dev/null
done

ours=$(for r in 1 2 3 4 5; do "$bench" "$plugin" "$work/out.avi" copy "$work/1_long.avi"; done | median)
theirs=$(for r in 1 2 3 4 5; do
  timed ffmpeg -v error -y -i "$work/1_long.avi" -map 0:v -map 0:a -c:v copy -c:a pcm_s16le "$work/ff.avi"
done | median)
echo "copy, 10 minutes: ours ${ours}s ffmpeg ${theirs}s ratio $(echo "$ours / $theirs" | bc -l | cut -c1-5) (goal 1.5)"

ours=$(for r in 1 2 3 4 5; do
  "$bench" "$plugin" "$work/out.avi" reencode "$work/1_grid.avi" "$work/2_grid.avi" "$work/3_grid.avi" "$work/4_grid.avi"
done | median)
theirs=$(for r in 1 2 3 4 5; do
  timed ffmpeg -v error -y -threads 1 -i "$work/1_grid.avi" -threads 1 -i "$work/2_grid.avi" \
    -threads 1 -i "$work/3_grid.avi" -threads 1 -i "$work/4_grid.avi" -filter_complex_threads 1 \
    -filter_complex "[0:v][1:v][2:v][3:v]xstack=inputs=4:layout=0_0|w0_0|0_h0|w0_h0:fill=black" \
    -map 0:a -c:a pcm_s16le -c:v libxvid -threads 1 -qscale:v 3 -g 250 -bf 0 "$work/ff.avi"
done | median)
echo "re-encode, 4 x 60 s: ours ${ours}s ffmpeg ${theirs}s ratio $(echo "$ours / $theirs" | bc -l | cut -c1-5) (goal 1.2)"
