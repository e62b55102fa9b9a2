"""The Python module's costs beside what they wrap, in one run:

- numpy -> Matrix -> numpy of a 2000 x 2000 array, each way against numpy.copy of it;
- a @ b from Python against the C++ product (bench/binding_bench, run from here, interleaved),
  2000 x 2000 at one thread and at every CPU, and the overhead of a 3 x 3 product;
- N Python threads multiplying at once against one thread doing its share alone.

    cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVELKAR_BENCH=ON -DVELKAR_PYTHON=ON
    cmake --build build/bench -j 6
    PYTHONPATH=build/bench/python python3 bench/python_bench.py build/bench/binding_bench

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


def cpp_times(program: str, pattern: str, min_time: float) -> dict[str, float]:
    """Real time per iteration in seconds of each binding_bench case matching pattern."""
    out = subprocess.run(
        [program, f"--benchmark_filter={pattern}", f"--benchmark_min_time={min_time}",
         "--benchmark_format=json"],
        check=True, capture_output=True, text=True,
    ).stdout
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    return {b["name"]: b["real_time"] * scale[b["time_unit"]] for b in json.loads(out)["benchmarks"]}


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
    print("a @ b, 2000 x 2000, Python / C++ (medians, interleaved):")
    for _ in range(rounds):
        for threads in (1, 0):
            name = f"product/n:2000/threads:{threads}/real_time"
            cpp = cpp_times(program, f"^{name}$", 2.0)[name]
            velkar.set_thread_count(threads)
            python = median_time(lambda: a @ b, 3 if threads == 1 else 9)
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
    rng = numpy.random.default_rng(3)
    a = velkar.Matrix(rng.standard_normal((400, 400)))
    per_thread = 6
    velkar.set_thread_count(1)

    def work():
        for _ in range(per_thread):
            a @ a

    print(f"N Python threads, each {per_thread} products of 400 x 400 at one library thread:"
          " wall time against one thread's alone")
    def together(n: int) -> None:
        threads = [threading.Thread(target=work) for _ in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    for _ in range(rounds):
        line = []
        for n in counts:
            # Each ratio from back-to-back runs, so that a change in the machine's load between
            # them shows as spread rather than as a bias.
            ratios = []
            for _ in range(3):
                alone = median_time(work, 1)
                ratios.append(median_time(lambda: together(n), 1) / alone)
            line.append(f"{n}: {statistics.median(ratios):4.2f}x")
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
