"""The Python module's costs beside what they wrap, in one run:

- numpy -> Matrix -> numpy of a 2000 x 2000 array, each way against numpy.copy of it;
- a @ b from Python against the C++ product (bench/binding_bench, run from here, interleaved),
  2000 x 2000 at one thread and at every CPU, and the overhead of a 3 x 3 product;
- N Python threads multiplying at once: how many cores they keep busy, beside numpy's BLAS.

    cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVELKAR_BENCH=ON -DVELKAR_PYTHON=ON
    cmake --build build/bench -j 6
    OPENBLAS_NUM_THREADS=1 PYTHONPATH=build/bench/python python3 bench/python_bench.py \
        build/bench/binding_bench

Pin it (taskset -c K for the one-thread figures) and repeat: the figures are only as steady as
the machine.
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import threading
import time

import numpy

import velkar


def median_time(call, repeats: int) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def least_time(call, repeats: int, clock=time.perf_counter) -> float:
    """The least of repeats: on a shared machine the run least disturbed by others."""
    times = []
    for _ in range(repeats):
        start = clock()
        call()
        times.append(clock() - start)
    return min(times)


def cpp_times(program: str, pattern: str, min_time: float, repetitions: int = 1,
              field: str = "real_time") -> dict[str, float]:
    """The least time per iteration in seconds (real_time or cpu_time) over the repetitions of
    each binding_bench case matching pattern."""
    out = subprocess.run(
        [program, f"--benchmark_filter={pattern}", f"--benchmark_min_time={min_time}",
         f"--benchmark_repetitions={repetitions}", "--benchmark_format=json"],
        check=True, capture_output=True, text=True,
    ).stdout
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    least: dict[str, float] = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        name = b.get("run_name", b["name"])
        t = b[field] * scale[b["time_unit"]]
        least[name] = min(least.get(name, t), t)
    return least


def conversions(rounds: int) -> None:
    a = numpy.random.default_rng(1).standard_normal((2000, 2000))
    m = velkar.Matrix(a)
    print("numpy -> Matrix -> numpy, 2000 x 2000 (ratio to numpy.copy in the same round):")
    for _ in range(rounds):
        copy = median_time(lambda: numpy.copy(a), 15)
        into = median_time(lambda: velkar.Matrix(a), 15)
        out = median_time(lambda: m.to_numpy(), 15)
        fortran = numpy.asfortranarray(a)
        into_f = median_time(lambda: velkar.Matrix(fortran), 15)
        print(f"  copy {copy * 1e3:6.2f} ms   Matrix(a) {into / copy:4.2f}x   to_numpy {out / copy:4.2f}x"
              f"   Matrix(Fortran a) {into_f / copy:4.2f}x")


def products(program: str, rounds: int) -> None:
    rng = numpy.random.default_rng(2)
    a = velkar.Matrix(rng.standard_normal((2000, 2000)))
    b = velkar.Matrix(rng.standard_normal((2000, 2000)))
    print("a @ b, 2000 x 2000, Python / C++: the least of seven calls each, taken in turn; one thread"
          " in CPU time (which other processes' load disturbs least), every CPU in real time")
    for _ in range(rounds):
        for threads in (1, 0):
            name = f"product/n:2000/threads:{threads}/real_time"
            field = "cpu_time" if threads == 1 else "real_time"
            clock = time.process_time if threads == 1 else time.perf_counter
            velkar.set_thread_count(threads)
            a @ b  # the library's threads started
            cpp, python = [], []
            for _ in range(7):  # one call each way in turn, so that both meet the same load
                cpp.append(cpp_times(program, f"^{name}$", 0.01, 1, field)[name])
                python.append(least_time(lambda: a @ b, 1, clock))
            cpp, python = min(cpp), min(python)
            velkar.set_thread_count(1)
            print(f"  threads {threads or 'all'}: C++ {cpp * 1e3:8.1f} ms  Python {python * 1e3:8.1f} ms"
                  f"  ratio {python / cpp:5.3f}")
    small_a = velkar.Matrix(rng.standard_normal((3, 3)))
    small_b = velkar.Matrix(rng.standard_normal((3, 3)))
    print("a @ b, 3 x 3, overhead of the Python call over the C++ call:")
    for _ in range(rounds):
        name = "product/n:3/threads:1/real_time"
        cpp = cpp_times(program, f"^{name}$", 0.5)[name]
        count = 200000
        start = time.perf_counter()
        for _ in range(count):
            small_a @ small_b
        python = (time.perf_counter() - start) / count
        print(f"  C++ {cpp * 1e9:6.0f} ns  Python {python * 1e9:6.0f} ns  overhead {(python - cpp) * 1e9:5.0f} ns")


def python_threads(rounds: int, counts: list[int]) -> None:
    x = numpy.random.default_rng(3).standard_normal((1000, 1000))
    a = velkar.Matrix(x)
    velkar.set_thread_count(1)
    per_thread = 3

    def busy_cores(product, n: int) -> float:
        """CPU time over wall time of n Python threads each making per_thread products."""
        def work():
            for _ in range(per_thread):
                product()
        threads = [threading.Thread(target=work) for _ in range(n)]
        wall, cpu = time.perf_counter(), time.process_time()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return (time.process_time() - cpu) / (time.perf_counter() - wall)

    print(f"N Python threads, each {per_thread} products of 1000 x 1000 at one library thread:"
          " cores kept busy (CPU time / wall time), beside numpy's BLAS (which releases the GIL"
          " too; run with OPENBLAS_NUM_THREADS=1) in the same round")
    for _ in range(rounds):
        line = []
        for n in counts:
            ours = busy_cores(lambda: a @ a, n)
            blas = busy_cores(lambda: x @ x, n)
            line.append(f"{n}: {ours:4.2f} ({blas:4.2f})")
        print("  " + "   ".join(line))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binding_bench", help="the C++ benchmark program (build/bench/binding_bench)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", default="1,2,4,8", help="Python thread counts to try")
    parser.add_argument("--only", choices=["conversions", "products", "threads"])
    args = parser.parse_args()
    if args.only in (None, "conversions"):
        conversions(args.rounds)
    if args.only in (None, "products"):
        products(args.binding_bench, args.rounds)
    if args.only in (None, "threads"):
        python_threads(args.rounds, [int(n) for n in args.threads.split(",")])


if __name__ == "__main__":
    main()
