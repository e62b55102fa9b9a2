#!/bin/sh
# Runs the product, solve, determinant and inverse beside their peers in one go and prints each
# speed ratio, Velkar / peer (above 1: Velkar is faster): OpenBLAS with its own kernel for this
# CPU and with its AVX2 one (OPENBLAS_CORETYPE=Haswell), BLIS (BLIS_ARCH_TYPE=skx, its AVX-512
# kernels), and LAPACK (OpenBLAS's dgesv, dgetrf, dgetri); and the avx2 set
# (VELKAR_FORCE_ISA=avx2) over OpenBLAS's AVX2 kernel. One-thread cases run pinned to one core.
# Usage:
#   bench/run_targets.sh [build/bench] [core] [repetitions]
set -eu
dir=${1:-build/bench}
core=${2:-0}
reps=${3:-3}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Median real time of every case in nanoseconds, as "name time" lines.
run() {
  file=$1
  shift
  "$@" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
    --benchmark_format=csv 2>/dev/null |
    ns >>"$out/$file"
}

# The CSV rows of medians as "name nanoseconds".
ns() {
  awk -F, '/_median"/ { gsub(/"/, "", $1); sub(/_median$/, "", $1)
    s = $5 == "s" ? 1e9 : $5 == "ms" ? 1e6 : $5 == "us" ? 1e3 : 1; print $1, $3 * s }'
}

own="env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_NUM_THREADS=1 BLIS_ARCH_TYPE=skx"
sizes='(32x32x32|64x64x64|100x100x100|256x256x256|1024x1024x1024|2048x2048x2048|4096x4096x4096)'
run one $own taskset -c "$core" "$dir/product_bench" --benchmark_filter="^(velkar|openblas|blis)/$sizes\$"
env -u OPENBLAS_L2_SIZE OPENBLAS_CORETYPE=Haswell OPENBLAS_NUM_THREADS=1 taskset -c "$core" \
  "$dir/product_bench" --benchmark_filter="^openblas/$sizes\$" --benchmark_repetitions="$reps" \
  --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
  ns | sed 's/^openblas/haswell/' >>"$out/one"
# The avx2 set against OpenBLAS's AVX2 kernel, for the record on an AVX-512 CPU.
env -u OPENBLAS_L2_SIZE VELKAR_FORCE_ISA=avx2 OPENBLAS_NUM_THREADS=1 taskset -c "$core" \
  "$dir/product_bench" --benchmark_filter="^velkar/$sizes\$" --benchmark_repetitions="$reps" \
  --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
  ns | sed 's/^velkar/avx2/' >>"$out/avx2"
run all env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE BLIS_ARCH_TYPE=skx "$dir/threads_bench" \
  --benchmark_filter='^product/(velkar|openblas|blis)/n:(256|1024|2048|4096)/threads:0/'
run lu $own taskset -c "$core" "$dir/elimination_bench" \
  --benchmark_filter='^(solve|determinant)/(velkar|lapack)/(1024|2048)(/real_time)?$|^inverse/(velkar|lapack)/(100|512|1024|2048)$|^solve_wide/(velkar|lapack)/1024x1024$'
run lu env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE "$dir/elimination_bench" \
  --benchmark_filter='^(solve|determinant)/(velkar|lapack)/(1024|2048)/threads:all'

# Velkar's time over each peer's time for the same case.
cat "$out/one" "$out/all" "$out/lu" | awk '
  { n = split($1, p, "/"); lib = p[2]; key = $1; sub("/" lib "/", "/", key)
    if ($1 ~ /^(velkar|openblas|blis|haswell)\//) { lib = p[1]; key = $1; sub("^" lib "/", "", key) }
    t[lib, key] = $2; keys[key] = 1; libs[lib] = 1 }
  END { for (k in keys) for (l in libs) if (l != "velkar" && (l, k) in t && ("velkar", k) in t)
          printf "%-40s velkar / %-8s %.2f\n", k, l, t[l, k] / t["velkar", k] }' | sort
# The avx2 set over OpenBLAS's AVX2 kernel, case by case.
cat "$out/one" "$out/avx2" | awk '
  { lib = $1; sub("/.*", "", lib); key = $1; sub("^[^/]*/", "", key); t[lib, key] = $2 }
  END { for (p in t) { split(p, q, SUBSEP); if (q[1] == "avx2" && ("haswell", q[2]) in t)
          printf "%-40s avx2 / haswell   %.2f\n", q[2], t["haswell", q[2]] / t[p] } }' | sort

# The eliminations at n = 1024 and 2048 once more, Velkar's call and LAPACK's timed in turn in one
# process (elimination_bench --paired), where the machine's drift between separate cases moves
# the ratios above: one thread pinned to the core, then every CPU. Each line gives both sides'
# minimum and median and LAPACK's time over Velkar's by the minima and by the median of the
# rounds (above 1: Velkar is faster). With every CPU each side's calls start after a pause of
# 250 ms, so that OpenBLAS's threads, which spin for tens of milliseconds after each call, have
# gone to sleep before Velkar's call starts.
echo "paired, one thread:"
$own taskset -c "$core" "$dir/elimination_bench" --paired=$((2 * reps)) \
  --cases='^(determinant|solve)/(1024|2048)$'
echo "paired, every CPU:"
env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE "$dir/elimination_bench" --paired=$((2 * reps)) \
  --threads=0 --cases='^(determinant|solve)/(1024|2048)$'

# Small matrices (small_bench): each call's time over its reference's in the same run (below 1:
# Velkar is faster), pinned to the core: the exact determinant up to 4 x 4 over Eigen's fixed-size
# determinant, the other determinants, the inverses and solve over Eigen's MatrixXd
# partialPivLu, the product, sums, scaling and transpose over a bare result of the same size
# (initWithValue(0.0, n, n)). Then, in one run with every CPU allowed, each call with the thread
# count at every CPU (the Threads cases) over the same call at one thread (the aim: at most
# 1.05, 0.95 of its speed).
[ -x "$dir/small_bench" ] || exit 0
mkdir "$out/small"
run small/one $own taskset -c "$core" "$dir/small_bench" \
  --benchmark_filter='^(Bare|Velkar(Product|Add|Scale|Transpose|Determinant|Inverse|DeterminantByElimination|InverseByElimination|Solve)|Eigen[A-Za-z]+)(<[0-9]>)?(/[0-9]+)?$'
run small/all env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE "$dir/small_bench" \
  --benchmark_filter='^Velkar[A-Za-z]+/[0-9]+$'
awk '
  FNR == 1 { all = FILENAME ~ /all$/ }
  { if (all) threaded[$1] = $2; else t[$1] = $2 }
  END {
    for (k in t) {
      if (k !~ /^Velkar/ || k ~ /Threads\//) continue
      split(k, p, "/"); op = substr(p[1], 7); n = p[2]; ref = ""
      if (op == "Determinant" && n <= 4) { ref = "EigenFixedDeterminant<" n ">"; label = "Eigen fixed" }
      else if (op ~ /^Determinant/) { ref = "EigenDeterminant/" n; label = "Eigen MatrixXd" }
      else if (op ~ /^Inverse/) { ref = "EigenInverse/" n; label = "Eigen MatrixXd" }
      else if (op == "Solve") { ref = "EigenSolve/" n; label = "Eigen MatrixXd" }
      else if (op ~ /^(Product|Add|Scale|Transpose)$/) { ref = "Bare/" n; label = "bare result" }
      if (ref != "" && ref in t)
        printf "small %-36s / %-15s %.2f\n", k, label, t[k] / t[ref]
    }
    for (k in threaded) {
      if (k !~ /Threads\//) continue
      one = k; sub(/Threads\//, "/", one)
      if (one in threaded) printf "small %-36s / %-15s %.2f\n", k, "one thread", threaded[k] / threaded[one]
    }
  }' "$out/small/one" "$out/small/all" | sort

# The product, sums, scaling and transpose once more, each timed in turn with a bare result of
# its size in one process (small_bench --paired), where the machine's drift between separate
# cases moves the ratios above: pinned to the core, then with every CPU allowed against the same
# call at one thread. Each line gives both sides' minimum and median batch in ns, the call's time
# over the reference's by the minima and by the median of the rounds, and the rounds' range.
echo "small, paired with a bare result, one thread:"
taskset -c "$core" "$dir/small_bench" --paired=$((10 * reps)) --cases='/([2-5]|8|12|16)$'
echo "small, paired, every CPU over one thread:"
"$dir/small_bench" --paired=$((10 * reps)) --threads --cases='/([2-5]|8|12|16)$'
