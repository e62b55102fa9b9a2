#!/bin/sh
# The product (n = 256 and 1024), the determinant by elimination and the solve (n = 1024) of two
# builds of the benchmarks run alternately, old then new, round after round, and each case's
# median real time over the rounds with its range and new / old (below 1: the new tree is
# faster). At one thread every run is pinned to one core; at "all" every CPU of the affinity mask
# is used. The new tree runs with VELKAR_FORCE_ISA set to the old tree's widest set (default
# avx2), so both run the same instruction set. Usage:
#   bench/compare_trees.sh OLD_BENCH_DIR NEW_BENCH_DIR [1|all] [core] [rounds] [isa]
# for example bench/compare_trees.sh /work/wt/old/build/bench build/bench all
# (an old benchmark without a determinant of 1024 x 1024 gives that row no old figure).
set -eu
old=$1
new=$2
threads=${3:-1}
core=${4:-10}
rounds=${5:-3}
isa=${6:-avx2}
out=$(mktemp)
trap 'rm -f "$out"' EXIT

if [ "$threads" = 1 ]; then
  pin="taskset -c $core"
  product='^velkar/(256x256x256|1024x1024x1024)$'
  elimination='^(solve|determinant)/velkar/1024(/real_time)?$'
  count=1
else
  pin=""
  product='^product/velkar/n:(256|1024)/threads:0/'
  elimination='^(solve|determinant)/velkar/1024/threads:all/real_time$|^determinant/velkar/1024$'
  count=0
fi

# Each case's real time in milliseconds as "tree name time" lines.
run() {
  tree=$1
  shift
  "$@" --benchmark_format=csv 2>/dev/null | awk -F, -v tree="$tree" '
    /^"/ && $1 !~ /_(mean|median|stddev|cv)"$/ {
      name = $1; gsub(/"/, "", name); sub(/\/real_time$/, "", name); sub(/\/threads:all$/, "", name)
      sub(/\/process_time$/, "", name); sub(/\/threads:[0-9]+$/, "", name)
      s = $5 == "s" ? 1e3 : $5 == "ms" ? 1 : $5 == "us" ? 1e-3 : 1e-6
      print tree, name, $3 * s }' >>"$out"
}

i=0
while [ "$i" -lt "$rounds" ]; do
  i=$((i + 1))
  for tree in old new; do
    if [ "$tree" = old ]; then dir=$old; forced=""; else dir=$new; forced="VELKAR_FORCE_ISA=$isa"; fi
    if [ "$threads" = 1 ]; then
      run "$tree" env $forced OPENBLAS_NUM_THREADS=1 $pin "$dir/product_bench" \
        --benchmark_filter="$product"
    else
      run "$tree" env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE $forced "$dir/threads_bench" \
        --benchmark_filter="$product"
    fi
    # VELKAR_NUM_THREADS gives the count to a benchmark that sets none itself.
    run "$tree" env $forced VELKAR_NUM_THREADS=$count $pin "$dir/elimination_bench" \
      --benchmark_filter="$elimination"
  done
done

sort -k2,2 -k1,1 "$out" | awk '
  { k = $2; v[$1, k, ++n[$1, k]] = $3; keys[k] = 1 }
  function median(t, k,   m, i, j, a, x) {
    m = n[t, k]; for (i = 1; i <= m; i++) a[i] = v[t, k, i]
    for (i = 2; i <= m; i++) { x = a[i]; for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]; a[j + 1] = x }
    lo[t] = a[1]; hi[t] = a[m]
    return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2 }
  END { for (k in keys) {
      if (!((("old", k) in n) && (("new", k) in n))) { printf "%-36s (in one tree only)\n", k; continue }
      o = median("old", k); ol = lo["old"]; oh = hi["old"]
      w = median("new", k); nl = lo["new"]; nh = hi["new"]
      printf "%-36s old %9.3f ms [%.3f, %.3f]  new %9.3f ms [%.3f, %.3f]  new / old %.3f\n",
             k, o, ol, oh, w, nl, nh, w / o } }' | sort
