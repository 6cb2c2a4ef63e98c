# Sourced by the device library's benchmarks: the split of the cores between the server and its
# clients (half each unless SERVER_CPUS / CLIENT_CPUS / CLIENT_THREADS say otherwise), the run
# lengths, and the arithmetic of the figures.
cpus=$(nproc)
half=$((cpus / 2 > 0 ? cpus / 2 : 1))
SERVER_CPUS=${SERVER_CPUS:-0-$((half - 1))}
CLIENT_CPUS=${CLIENT_CPUS:-$((cpus > 1 ? half : 0))-$((cpus - 1))}
CLIENT_THREADS=${CLIENT_THREADS:-$half}
WARMUP=${WARMUP:-5}
RUN_SECONDS=${RUN_SECONDS:-10}
RUNS=${RUNS:-3}

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }
at_least() { awk -v a="$1" -v b="$2" 'BEGIN {exit !(a >= b)}'; }
