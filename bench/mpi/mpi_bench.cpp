// The MPI component's product and its parallel text read and write, under mpirun: every process
// runs every benchmark (each with a fixed number of iterations, so that they stay in step); the
// time of one iteration is the slowest process's, barrier to barrier, and process 0 reports it.
// Beside the distributed product: the one-process library at the same total thread count (run it
// with -np 1 and --benchmark_filter=Whole), and ScaLAPACK's pdgemm on the same process grid (one
// column of processes, rows in blocks), with how many of its elements differ from Velkar's.
//
//   mpirun --bind-to none -np 4 build/bench/mpi_bench --threads 3
#include <benchmark/benchmark.h>
#include <mpi.h>

#include <Velkar/VelkarMPI.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#if VELKAR_HAVE_SCALAPACK
extern "C" {
void Cblacs_get(int context, int request, int* value);
void Cblacs_gridinit(int* context, const char* order, int rows, int columns);
void Cblacs_gridexit(int context);
void descinit_(int* desc, const int* m, const int* n, const int* mb, const int* nb,
               const int* rowSource, const int* columnSource, const int* context,
               const int* leadingDimension, int* info);
void pdgemm_(const char* transA, const char* transB, const int* m, const int* n, const int* k,
             const double* alpha, const double* a, const int* ia, const int* ja, const int* descA,
             const double* b, const int* ib, const int* jb, const int* descB, const double* beta,
             double* c, const int* ic, const int* jc, const int* descC);
}
#endif

namespace {

using velkar::Matrix;
using velkar::MatrixPtr;
using velkar::mpi::DistributedMatrix;
using velkar::mpi::DistributedMatrixPtr;

int rank() {
    int r = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &r);
    return r;
}

int size() {
    int s = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &s);
    return s;
}

// This process's rows of an n x n matrix of uniform values in [-1, 1), the same matrix at every
// process count (row i from seed + i).
MatrixPtr localRows(int32_t n, uint64_t seed) {
    const velkar::mpi::RowBlock block = velkar::mpi::rowBlockOf(n, size(), rank());
    velkar::Grid grid(static_cast<std::size_t>(block.count),
                      velkar::Row(static_cast<std::size_t>(n)));
    for (int32_t r = 0; r < block.count; ++r) {
        std::mt19937_64 rng(seed + static_cast<uint64_t>(block.first + r));
        std::uniform_real_distribution<double> value(-1.0, 1.0);
        for (double& x : grid[static_cast<std::size_t>(r)])
            x = value(rng);
    }
    return Matrix::initWithArray(grid, block.count, n);
}

DistributedMatrixPtr distributed(int32_t n, uint64_t seed) {
    return DistributedMatrix::fromBlocks(MPI_COMM_WORLD, localRows(n, seed), n, n);
}

// Runs body once per iteration between barriers and reports the slowest process's time.
template <class Body>
void timed(benchmark::State& state, const Body& body) {
    for (auto _ : state) {
        MPI_Barrier(MPI_COMM_WORLD);
        const double start = MPI_Wtime();
        body();
        double elapsed = MPI_Wtime() - start;
        MPI_Allreduce(MPI_IN_PLACE, &elapsed, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        state.SetIterationTime(elapsed);
    }
}

void productCounters(benchmark::State& state, int32_t n) {
    const double flops = 2.0 * n * static_cast<double>(n) * n;
    state.counters["GFLOPS"] = benchmark::Counter(
        flops * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
    state.counters["processes"] = size();
    state.counters["threads"] = Matrix::threadCount();
}

// n, the panel's rows (0: the library's choice) and whether the broadcasts overlap the work.
void DistributedProduct(benchmark::State& state) {
    const auto n = static_cast<int32_t>(state.range(0));
    velkar::mpi::ProductOptions options;
    options.panelRows = static_cast<int32_t>(state.range(1));
    options.overlap = state.range(2) != 0;
    const DistributedMatrixPtr a = distributed(n, 1), b = distributed(n, uint64_t{1} << 40);
    DistributedMatrixPtr c;
    timed(state, [&] { c = a->multiplyMatrix(b, options); });
    productCounters(state, n);
}

// The one-process library at this process's thread count, on the whole matrices.
void WholeProduct(benchmark::State& state) {
    const auto n = static_cast<int32_t>(state.range(0));
    if (size() != 1) {
        state.SkipWithError("run with -np 1");
        return;
    }
    const MatrixPtr a = localRows(n, 1), b = localRows(n, uint64_t{1} << 40);
    MatrixPtr c;
    timed(state, [&] { c = a->multiplyMatrix(b); });
    productCounters(state, n);
}

#if VELKAR_HAVE_SCALAPACK
// pdgemm on a size x 1 grid with the rows in blocks of n / size (so each process holds the rows
// that Velkar's layout gives it), column-major local storage; the elements that differ from
// Velkar's product, out of all, as a counter.
void ScalapackProduct(benchmark::State& state) {
    const auto n = static_cast<int32_t>(state.range(0));
    const int processes = size();
    if (n % processes != 0) {
        state.SkipWithError("n must be a multiple of the process count");
        return;
    }
    int context = 0;
    Cblacs_get(0, 0, &context);
    Cblacs_gridinit(&context, "Row", processes, 1);
    const int rowsHere = n / processes;
    const int mb = rowsHere, nb = 64, zero = 0, one = 1;
    int desc[9], info = 0;
    descinit_(desc, &n, &n, &mb, &nb, &zero, &zero, &context, &rowsHere, &info);
    const MatrixPtr a = localRows(n, 1), b = localRows(n, uint64_t{1} << 40);
    const auto columnMajor = [&](const Matrix& m) {
        std::vector<double> out(static_cast<std::size_t>(rowsHere) * static_cast<std::size_t>(n));
        const velkar::GridPtr grid = m.matrix();
        for (int r = 0; r < rowsHere; ++r)
            for (int j = 0; j < n; ++j)
                out[static_cast<std::size_t>(j) * static_cast<std::size_t>(rowsHere) +
                    static_cast<std::size_t>(r)] =
                    (*grid)[static_cast<std::size_t>(r)][static_cast<std::size_t>(j)];
        return out;
    };
    const std::vector<double> la = columnMajor(*a), lb = columnMajor(*b);
    std::vector<double> lc(la.size());
    const double alpha = 1.0, beta = 0.0;
    timed(state, [&] {
        pdgemm_("N", "N", &n, &n, &n, &alpha, la.data(), &one, &one, desc, lb.data(), &one, &one,
                desc, &beta, lc.data(), &one, &one, desc);
    });
    // Velkar's product of the same matrices, element by element.
    const DistributedMatrixPtr velkarC =
        DistributedMatrix::fromBlocks(MPI_COMM_WORLD, a, n, n)
            ->multiplyMatrix(DistributedMatrix::fromBlocks(MPI_COMM_WORLD, b, n, n));
    int64_t differ = 0;
    const velkar::GridPtr grid = velkarC->local()->matrix();
    for (int r = 0; r < rowsHere; ++r)
        for (int j = 0; j < n; ++j)
            if (std::memcmp(&(*grid)[static_cast<std::size_t>(r)][static_cast<std::size_t>(j)],
                            &lc[static_cast<std::size_t>(j) * static_cast<std::size_t>(rowsHere) +
                                static_cast<std::size_t>(r)],
                            sizeof(double)) != 0)
                ++differ;
    MPI_Allreduce(MPI_IN_PLACE, &differ, 1, MPI_INT64_T, MPI_SUM, MPI_COMM_WORLD);
    productCounters(state, n);
    state.counters["differ_share"] = static_cast<double>(differ) / (static_cast<double>(n) * n);
    Cblacs_gridexit(context);
}
#endif

// A text file of about 1 GB: 6300 x 6300 values of 17 to 24 characters each.
constexpr int32_t kTextSide = 6300;
const char* const kTextPath = "/tmp/velkar_mpi_bench.txt";

void WriteText(benchmark::State& state) {
    const DistributedMatrixPtr m = distributed(kTextSide, 7);
    timed(state, [&] {
        if (!m->writeText(kTextPath, {})) state.SkipWithError("write failed");
    });
}

void ReadText(benchmark::State& state) {
    DistributedMatrixPtr m;
    timed(state, [&] {
        m = DistributedMatrix::readText(MPI_COMM_WORLD, kTextPath, {});
        if (!m) state.SkipWithError("read failed");
    });
}

// The one-process reader at this process's thread count, on the same file.
void WholeReadText(benchmark::State& state) {
    if (size() != 1) {
        state.SkipWithError("run with -np 1");
        return;
    }
    MatrixPtr m;
    timed(state, [&] { m = Matrix::readText(kTextPath); });
}

BENCHMARK(DistributedProduct)
    ->ArgNames({"n", "panel", "overlap"})
    ->ArgsProduct({{4096, 8192}, {0, 512, 1024}, {1, 0}})
    ->Iterations(1)
    ->Repetitions(2)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(WholeProduct)
    ->Arg(4096)
    ->Arg(8192)
    ->Iterations(1)
    ->Repetitions(2)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
#if VELKAR_HAVE_SCALAPACK
BENCHMARK(ScalapackProduct)
    ->Arg(4096)
    ->Arg(8192)
    ->Iterations(1)
    ->Repetitions(2)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
#endif
BENCHMARK(WriteText)->Iterations(1)->Repetitions(2)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(ReadText)->Iterations(1)->Repetitions(2)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(WholeReadText)->Iterations(1)->Repetitions(2)->UseManualTime()->Unit(benchmark::kSecond);

// Reports nothing: the processes other than 0 run the benchmarks in step, silently.
class Silent : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>&) override {}
};

}  // namespace

int main(int argc, char** argv) {
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    // --threads N: each process's thread count (taken out before Google Benchmark's flags).
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            Matrix::setThreadCount(std::atoi(argv[++i]));
            continue;
        }
        args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (rank() == 0) {
        benchmark::RunSpecifiedBenchmarks();
    } else {
        Silent silent;
        benchmark::RunSpecifiedBenchmarks(&silent);
    }
    benchmark::Shutdown();
    if (rank() == 0) std::remove(kTextPath);
    MPI_Finalize();
    return 0;
}
