#!/bin/sh
# Runs each case of elementwise_bench in a process of its own, Velkar and Eigen in turn, so that
# no case inherits the allocator state another left behind. Usage:
#   bench/run_elementwise.sh [build/bench/elementwise_bench] [core]
set -eu
program=${1:-build/bench/elementwise_bench}
core=${2:-0}
for n in 1024 4096; do
  for op in add add_fresh scale transpose block; do
    for lib in velkar eigen; do
      taskset -c "$core" "$program" --benchmark_filter="^$op/$lib/$n\$" --benchmark_repetitions=5 \
        --benchmark_report_aggregates_only=true 2>/dev/null | grep '_median'
    done
  done
done
