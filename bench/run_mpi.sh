#!/bin/sh
# The distributed product (bench/mpi/mpi_bench.cpp) at n = 4096 and 8192 on 1, 2 and 4 processes
# of 3 threads, each run beside one process of the same total thread count (3, 6, 12), and
# ScaLAPACK's pdgemm on the same process grid; then the parallel read and write of a 1 GB text
# on 1 and 4 processes beside the one-process library. Prints each time and the ratio one process
# / distributed (above 1: the distributed run is faster), round after round so that both sides
# of a ratio share the machine's load. Usage:
#   bench/run_mpi.sh [build/bench] [cpus] [rounds]
# cpus is a taskset list with room for 12 threads (default 0-11). THREADS (default 3) sets the
# threads of each process, SIZES (default "4096 8192") the products' n, PROCESSES (default
# "1 2 4") the process counts (PROCESSES="1 2 4 5" with cpus 0-14 adds 5 x 3 against 15 threads).
set -eu
dir=${1:-build/bench}
cpus=${2:-0-11}
rounds=${3:-2}
per=${THREADS:-3}
sizes=${SIZES:-4096 8192}
counts=${PROCESSES:-1 2 4}
alternatives=$(echo "$sizes" | tr ' ' '|')
launcher="mpiexec --bind-to none -q"
[ "$(id -u)" = 0 ] && launcher="$launcher --allow-run-as-root"
blas="env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_NUM_THREADS=$per"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# The median real time of every case in seconds, as "name seconds" lines.
run() {
  processes=$1 threads=$2 filter=$3
  $blas taskset -c "$cpus" $launcher -np "$processes" "$dir/mpi_bench" --threads "$threads" \
    --benchmark_filter="$filter" --benchmark_format=csv 2>/dev/null |
    awk -F, '/_median"/ { gsub(/"/, "", $1); sub(/\/iterations.*$/, "", $1)
      s = $5 == "ns" ? 1e-9 : $5 == "us" ? 1e-6 : $5 == "ms" ? 1e-3 : 1; print $1, $3 * s }'
}

round=1
while [ "$round" -le "$rounds" ]; do
  echo "round $round"
  for p in $counts; do
    t=$((per * p))
    # (pdgemm apart: a CSV run keeps the counters of its first case only.)
    run "$p" "$per" "^DistributedProduct/n:($alternatives)/panel:0/overlap:1/" \
      >"$out/dist"
    run "$p" "$per" "^ScalapackProduct/($alternatives)/" >>"$out/dist"
    run 1 "$t" "^WholeProduct/($alternatives)/" >"$out/whole"
    for n in $sizes; do
      d=$(awk -v n="$n" '$1 ~ "^DistributedProduct/n:" n "/" { print $2 }' "$out/dist")
      s=$(awk -v n="$n" '$1 == "ScalapackProduct/" n { print $2 }' "$out/dist")
      w=$(awk -v n="$n" '$1 == "WholeProduct/" n { print $2 }' "$out/whole")
      awk -v p="$p" -v per="$per" -v t="$t" -v n="$n" -v d="$d" -v w="$w" -v s="${s:-0}" 'BEGIN {
        printf "product n = %d: %d x %d %.3f s, one process of %2d threads %.3f s: %.2f", n, p, per, d, t, w, w / d
        if (s > 0) printf "; pdgemm %d x %d %.3f s (Velkar %.2fx)", p, per, s, s / d
        printf "\n" }'
    done
  done
  for p in 1 4; do
    run "$p" "$per" '^(WriteText|ReadText)/' |
      awk -v p="$p" -v per="$per" '{ printf "text 1 GB: %s on %d x %d %.3f s\n", $1, p, per, $2 }'
  done
  # (The file is written first: each run removes it at its end.)
  run 1 "$per" '^(WriteText|WholeReadText)/' | awk -v per="$per" '$1 == "WholeReadText" {
    printf "text 1 GB: Matrix::readText on %d threads %.3f s\n", per, $2 }'
  round=$((round + 1))
done
