// Gaussian elimination: the blocked factorisation and its solves against the plain loops, bit for
// bit, on both kernel sets and at several block sizes and thread counts; the shape rules of the
// Matrix members; accuracy against long double residuals; the condition estimate against the
// true condition number.
// Runs the kernels the library chooses.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Velkar/Matrix.h"
#include "Velkar/detail/threads.h"
#include "Velkar/drivers/elimination.h"
#include "Velkar/kernels/kernel_set.h"
#include "oracle/elimination.h"
#include "random_matrices.h"
#include "sharing.h"
#include "test_util.h"

namespace velkar {
namespace {

using drivers::EliminationBlocking;
using test::sameBits;
using test::sameMatrix;
using test::sameNumber;
using test::SpecialValues;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kEps = std::numeric_limits<double>::epsilon();

// The kernel sets this CPU can run.
std::vector<kernels::KernelSet> kernelSets() {
    std::vector<kernels::KernelSet> sets;
    for (const kernels::KernelSet* set : kernels::availableKernelSets())
        sets.push_back(*set);
    return sets;
}

// Block sizes that put every edge of the blocked code within reach of small matrices, and the
// library's own.
std::vector<EliminationBlocking> blockings() {
    return {
        {},
        {8, 2, 6, 3, 8},            // panels of 8, pairs at the leaves, one tile of C per block
        {5, 3, 12, 4, 16},          // odd panels, blocks of k that cut a panel
        {1, 1, 6, 1, 8},            // one column a panel: the plain loops with product updates
        {64, 64, 72, 256, 2048},    // whole panels by the plain loops
        {1000, 4, 18, 7, 24},       // one recursive panel over the whole matrix
        {6, 2, 12, 5, 16, 10, 30},  // panels of 6, and of 10 from n = 30 on
    };
}

bool sameVector(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!sameBits(a[i], b[i])) return false;
    return true;
}

// The factorisation of the kernel in a buffer with a wider stride, whose padding must stay as
// it was.
struct KernelResult {
    drivers::LuOutcome outcome;
    std::vector<double> lu;         // n x n, row-major, unpadded
    std::vector<std::size_t> perm;  // the original row at each row
    std::vector<std::size_t> pivots;
    std::vector<double> padded;  // the factorisation's own buffer
    std::size_t stride = 0;
    bool paddingKept = true;
};

constexpr double kPadding = 0x1.5555p+99;

KernelResult factorWithKernel(const kernels::KernelSet& kernel, const std::vector<double>& a,
                              std::size_t n, const EliminationBlocking& blocking) {
    KernelResult r;
    r.stride = n + 3;
    r.padded.assign(n * r.stride + 1, kPadding);
    for (std::size_t i = 0; i < n; ++i)
        std::copy_n(a.begin() + static_cast<std::ptrdiff_t>(i * n), n,
                    r.padded.begin() + static_cast<std::ptrdiff_t>(i * r.stride));
    r.pivots.assign(n, 0);
    r.outcome = drivers::factorLu(kernel, r.padded.data(), n, r.stride, r.pivots.data(), blocking);
    r.lu.resize(n * n);
    for (std::size_t i = 0; i < n; ++i) {
        std::copy_n(r.padded.begin() + static_cast<std::ptrdiff_t>(i * r.stride), n,
                    r.lu.begin() + static_cast<std::ptrdiff_t>(i * n));
        for (std::size_t j = n; j < r.stride && i * r.stride + j < r.padded.size(); ++j)
            r.paddingKept = r.paddingKept && r.padded[i * r.stride + j] == kPadding;
    }
    r.paddingKept = r.paddingKept && r.padded.back() == kPadding;
    r.perm.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        r.perm[i] = i;
    const std::size_t steps = r.outcome.singular ? 0 : n;
    for (std::size_t k = 0; k < steps; ++k)
        std::swap(r.perm[k], r.perm[r.pivots[k]]);
    return r;
}

// What the plain loops give for a and b: the factors, the swaps and the solution.
struct Expected {
    std::vector<double> lu;
    std::vector<std::size_t> perm;
    std::optional<std::size_t> swaps;
    double determinant = 0.0;
    std::optional<std::vector<double>> x;
};

Expected plainLoops(const std::vector<double>& a, std::size_t n, const std::vector<double>& b,
                    std::size_t m) {
    Expected e;
    e.lu = a;
    e.swaps = oracle::eliminate(e.lu, n, e.perm);
    e.determinant = oracle::determinantByElimination(a, n);
    e.x = oracle::solve(a, n, b, m);
    return e;
}

// The kernel's factorisation, determinant and solve of a against the plain loops' results.
::testing::AssertionResult matchesExpected(const kernels::KernelSet& kernel,
                                           const std::vector<double>& a, std::size_t n,
                                           const EliminationBlocking& blocking,
                                           const std::vector<double>& b, std::size_t m,
                                           const Expected& expected) {
    const std::vector<double>& plain = expected.lu;
    const std::vector<std::size_t>& perm = expected.perm;
    const std::optional<std::size_t>& swaps = expected.swaps;
    const KernelResult r = factorWithKernel(kernel, a, n, blocking);
    if (!r.paddingKept) return ::testing::AssertionFailure() << "wrote outside the matrix";
    if (r.outcome.singular != !swaps)
        return ::testing::AssertionFailure() << "singular " << r.outcome.singular;
    if (!swaps) return ::testing::AssertionSuccess();
    if (r.outcome.swaps != *swaps)
        return ::testing::AssertionFailure()
               << "swaps " << r.outcome.swaps << ", expected " << *swaps;
    if (r.perm != perm) return ::testing::AssertionFailure() << "different pivots";
    for (std::size_t i = 0; i < n * n; ++i)
        if (!sameBits(r.lu[i], plain[i]))
            return ::testing::AssertionFailure() << "factor (" << i / n << ", " << i % n
                                                 << "): " << r.lu[i] << ", expected " << plain[i];
    const double det = drivers::luDeterminant(r.padded.data(), n, r.stride, r.outcome.swaps);
    if (!sameBits(det, expected.determinant))
        return ::testing::AssertionFailure() << "determinant " << det;
    std::vector<double> x = b;
    drivers::solveLu(kernel.elimination, r.padded.data(), n, r.stride, r.pivots.data(), x.data(), m,
                     m, blocking.workPerThread);
    if (!sameVector(x, *expected.x))
        return ::testing::AssertionFailure() << "solve with " << m << " columns differs";
    // The inverse: the solve of the identity, which it reorders and in part skips.
    std::vector<double> identity(n * n, 0.0), inverse(n * (n + 2), kPadding);
    for (std::size_t i = 0; i < n; ++i)
        identity[i * n + i] = 1.0;
    drivers::solveLu(kernel.elimination, r.padded.data(), n, r.stride, r.pivots.data(),
                     identity.data(), n, n, blocking.workPerThread);
    drivers::invertLu(kernel.elimination, r.padded.data(), n, r.stride, r.pivots.data(),
                      inverse.data(), n + 2, blocking.workPerThread);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n + 2; ++j) {
            const double want = j < n ? identity[i * n + j] : kPadding;
            if (!sameBits(inverse[i * (n + 2) + j], want))
                return ::testing::AssertionFailure()
                       << "inverse (" << i << ", " << j << "): " << inverse[i * (n + 2) + j]
                       << ", expected " << want;
        }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult matchesOracle(const kernels::KernelSet& kernel,
                                         const std::vector<double>& a, std::size_t n,
                                         const EliminationBlocking& blocking,
                                         const std::vector<double>& b, std::size_t m) {
    return matchesExpected(kernel, a, n, blocking, b, m, plainLoops(a, n, b, m));
}

std::vector<double> randomValues(SpecialValues& values, std::size_t count) {
    std::vector<double> v(count);
    for (double& x : v)
        x = values();
    return v;
}

// Random matrices of a few kinds: special values at a given share, small integers (ties, exact
// zeros, singular ones), and rank-deficient ones (a row repeated).
std::vector<double> randomSquare(std::mt19937_64& rng, std::size_t n, int kind) {
    switch (kind) {
        case 0: {
            SpecialValues values(rng(), 0.0);
            return randomValues(values, n * n);
        }
        case 1: {
            SpecialValues values(rng(), 0.02);
            return randomValues(values, n * n);
        }
        case 2: {
            SpecialValues values(rng(), 0.3);
            return randomValues(values, n * n);
        }
        case 3: {
            std::vector<double> v(n * n);
            for (double& x : v)
                x = static_cast<double>(static_cast<int>(rng() % 5) - 2);
            return v;
        }
        default: {
            std::uniform_real_distribution<double> unit(-1.0, 1.0);
            std::vector<double> v(n * n);
            for (double& x : v)
                x = unit(rng);
            if (n >= 2) {
                const std::size_t from = rng() % n, to = rng() % n;
                std::copy_n(v.begin() + static_cast<std::ptrdiff_t>(from * n), n,
                            v.begin() + static_cast<std::ptrdiff_t>(to * n));
                if (from == to)  // a zero column instead
                    for (std::size_t i = 0; i < n; ++i)
                        v[i * n + from] = 0.0;
            }
            return v;
        }
    }
}

constexpr int kKinds = 5;

// Matrices whose trouble starts late, so that it falls in a later panel: small integers with
// column `late` a copy of column `early` (exact zeros, often an exact zero pivot at step late),
// or uniform values with the last row a combination of two others plus a tiny step (a pivot near
// zero at the end).
std::vector<double> lateTrouble(std::mt19937_64& rng, std::size_t n, bool exact) {
    std::vector<double> v(n * n);
    if (exact) {
        for (double& x : v)
            x = static_cast<double>(static_cast<int>(rng() % 7) - 3);
        if (n >= 2) {
            const std::size_t late = n / 2 + rng() % (n - n / 2);
            const std::size_t early = rng() % late;
            for (std::size_t i = 0; i < n; ++i)
                v[i * n + late] = v[i * n + early];
        }
        return v;
    }
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (double& x : v)
        x = unit(rng);
    if (n >= 3)
        for (std::size_t j = 0; j < n; ++j)
            v[(n - 1) * n + j] = v[j] + 0.5 * v[n + j] + 1e-14 * unit(rng);
    return v;
}

// Sets the thread count for one scope.
class ForcedThreads {
public:
    explicit ForcedThreads(int32_t threads) : before_(detail::threadCount()) {
        detail::setThreadCount(threads);
    }
    ~ForcedThreads() { detail::setThreadCount(before_); }
    ForcedThreads(const ForcedThreads&) = delete;
    ForcedThreads& operator=(const ForcedThreads&) = delete;

private:
    int32_t before_;
};

// ---------------------------------------------------------------------------------------------
// The blocked factorisation against the plain loops

TEST(EliminationKernel, SmallSizesAtEveryBlockingMatchThePlainLoops) {
    std::mt19937_64 rng(20261223);
    for (const auto& kernel : kernelSets())
        for (const auto& blocking : blockings())
            for (std::size_t n = 0; n <= 40; ++n)
                for (int kind = 0; kind < kKinds; ++kind) {
                    const std::vector<double> a = randomSquare(rng, n, kind);
                    SpecialValues values(rng(), kind == 2 ? 0.3 : 0.0);
                    const std::size_t m = rng() % 3 == 0 ? 1 : rng() % 11;
                    const std::vector<double> b = randomValues(values, n * m);
                    ASSERT_TRUE(matchesOracle(kernel, a, n, blocking, b, m))
                        << "n " << n << ", kind " << kind << ", panel " << blocking.panel
                        << ", leaf " << blocking.leaf;
                }
}

TEST(EliminationKernel, SizesAroundTheLibraryPanelsMatchThePlainLoops) {
    std::mt19937_64 rng(7);
    const EliminationBlocking library;
    const std::size_t sizes[] = {library.leaf + 1,     2 * library.leaf + 3, library.panel - 1,
                                 library.panel,        library.panel + 1,    2 * library.panel + 5,
                                 3 * library.panel - 2};
    for (const auto& kernel : kernelSets())
        for (const std::size_t n : sizes)
            for (int kind : {0, 1, 4}) {
                const std::vector<double> a = randomSquare(rng, n, kind);
                SpecialValues values(rng(), 0.0);
                const std::vector<double> b = randomValues(values, n * 3);
                ASSERT_TRUE(matchesOracle(kernel, a, n, library, b, 3))
                    << "n " << n << ", kind " << kind;
            }
}

TEST(EliminationKernel, ThreadCountsChangeNoBit) {
    std::mt19937_64 rng(99);
    const std::size_t n = 211;
    const std::vector<double> a = randomSquare(rng, n, 1);
    SpecialValues values(5, 0.0);
    const std::vector<double> b = randomValues(values, n * 70);
    const int32_t before = detail::threadCount();
    for (const int32_t threads : {1, 2, 3, 8}) {
        detail::setThreadCount(threads);
        for (const auto& kernel : kernelSets())
            EXPECT_TRUE(matchesOracle(kernel, a, n, {}, b, 70)) << threads << " threads";
    }
    detail::setThreadCount(before);
}

// Every thread count, with even the smallest work shared, at sizes on and beside every panel edge
// of several blockings, on both kernel sets: the same bits as the plain loops, for matrices rich in
// special values, singular ones whose zero pivot comes in any panel, and nearly singular ones.
TEST(EliminationKernel, SharedWorkMatchesThePlainLoopsAtEveryThreadCount) {
    struct Case {
        EliminationBlocking blocking;
        std::vector<std::size_t> sizes;
    };
    const Case cases[] = {
        {{8, 2, 6, 3, 8}, {1, 7, 8, 9, 16, 17, 23, 24, 25, 40}},
        {{5, 3, 12, 4, 16}, {4, 5, 6, 10, 11, 29}},
        {{1, 1, 6, 1, 8}, {2, 3, 13}},
        {{16, 4, 12, 8, 16}, {15, 16, 17, 31, 32, 33, 48, 71}},
        {{8, 2, 6, 3, 8, 12, 20}, {19, 20, 21, 37}},  // wider panels from n = 20 on
        // ... while there are 10 rows a thread: 25 wide on 1 and 2 threads, 37 on 1 to 3
        {{8, 2, 6, 3, 8, 12, 20, 10}, {25, 37}},
        {{}, {63, 65, 128, 129, 257}},
    };
    const int32_t cpus = detail::availableCpus();
    std::mt19937_64 rng(20261224);
    for (const Case& c : cases)
        for (const std::size_t n : c.sizes)
            for (int kind = 0; kind < kKinds + 2; ++kind) {
                if (n > 100 && kind == 2) continue;  // NaN everywhere long before the far edges
                const std::vector<double> a = kind < kKinds ? randomSquare(rng, n, kind)
                                                            : lateTrouble(rng, n, kind == kKinds);
                SpecialValues values(rng(), kind == 2 ? 0.3 : 0.02);
                const std::size_t m = 1 + rng() % 3;
                const std::vector<double> b = randomValues(values, n * m);
                const Expected expected = plainLoops(a, n, b, m);
                // Every loop of every size shared among the threads.
                EliminationBlocking blocking = c.blocking;
                blocking.workPerThread = test::kShareEverything;
                for (const int32_t threads : {1, 2, 3, 4, 7, cpus}) {
                    const ForcedThreads forced(threads);
                    for (const auto& kernel : kernelSets())
                        ASSERT_TRUE(matchesExpected(kernel, a, n, blocking, b, m, expected))
                            << "n " << n << ", kind " << kind << ", panel " << c.blocking.panel
                            << ", " << threads << " threads";
                }
            }
}

// One right-hand side, whose forward substitution threads share in blocks of rows, each waiting
// for the blocks above it: the plain loops' bits at sizes on and beside the block edges.
TEST(EliminationKernel, OneRightHandSideSharedMatchesThePlainLoops) {
    std::mt19937_64 rng(42);
    EliminationBlocking blocking;
    blocking.workPerThread = test::kShareEverything;
    for (const std::size_t n : {1, 5, 63, 64, 65, 129, 200})
        for (int kind : {0, 1, 2, 4}) {
            const std::vector<double> a = randomSquare(rng, n, kind);
            SpecialValues values(rng(), kind == 2 ? 0.3 : 0.02);
            const std::vector<double> b = randomValues(values, n);
            const Expected expected = plainLoops(a, n, b, 1);
            for (const int32_t threads : {2, 3, 7}) {
                const ForcedThreads forced(threads);
                ASSERT_TRUE(matchesExpected(kernelSets().back(), a, n, blocking, b, 1, expected))
                    << "n " << n << ", kind " << kind << ", " << threads << " threads";
            }
        }
}

// A pivot column of equal magnitudes takes the first; a NaN in it never becomes the pivot and a
// NaN pivot carries on; a zero of either sign stops the loops.
TEST(EliminationKernel, PivotsAndStops) {
    struct Case {
        const char* name;
        std::vector<double> a;
        std::size_t n;
        bool singular;
        std::vector<std::size_t> perm;
    };
    const Case cases[] = {
        {"equal_magnitudes_keep_the_first", {1, 2, -1, 3}, 2, false, {0, 1}},
        {"larger_below_moves_up", {1, 2, -4, 3}, 2, false, {1, 0}},
        {"nan_never_displaces", {1, 2, kNaN, 3}, 2, false, {0, 1}},
        {"nan_pivot_goes_on", {kNaN, 2, 5, 3}, 2, false, {0, 1}},
        {"negative_zero_column_is_singular", {-0.0, 2, 0.0, 3}, 2, true, {}},
        {"zero_after_elimination_is_singular", {1, 2, 2, 4}, 2, true, {}},
        {"subnormal_pivot_is_not_zero", {4.9e-324, 1, 0, 1}, 2, false, {0, 1}},
        {"infinite_pivot", {kInf, 1, 1, 1}, 2, false, {0, 1}},
        {"one_by_one_zero", {0.0}, 1, true, {}},
    };
    for (const Case& c : cases)
        for (const auto& kernel : kernelSets()) {
            const KernelResult r = factorWithKernel(kernel, c.a, c.n, {});
            EXPECT_EQ(r.outcome.singular, c.singular) << c.name;
            if (!c.singular) {
                EXPECT_EQ(r.perm, c.perm) << c.name;
            }
            EXPECT_TRUE(matchesOracle(kernel, c.a, c.n, {}, std::vector<double>(c.n, 1.0), 1))
                << c.name;
        }
}

// ---------------------------------------------------------------------------------------------
// The Matrix members

MatrixPtr make(const Grid& grid, int32_t rows, int32_t columns) {
    return Matrix::initWithArray(grid, rows, columns);
}

// The elements of m as a dense row-major vector, a missing one as 0.0.
std::vector<double> dense(const MatrixPtr& m) {
    std::vector<double> v;
    for (int32_t i = 0; i < m->rows(); ++i)
        for (int32_t j = 0; j < m->columns(); ++j)
            v.push_back(m->getElementAtRow(i, j).value_or(0.0));
    return v;
}

Grid toGrid(const std::vector<double>& v, std::size_t rows, std::size_t columns) {
    Grid g(rows, Row(columns));
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < columns; ++j)
            g[i][j] = v[i * columns + j];
    return g;
}

TEST(Elimination, ShapeRules) {
    const MatrixPtr square = make({{2, 1}, {1, 3}}, 2, 2);
    const MatrixPtr singular = make({{1, 2}, {2, 4}}, 2, 2);
    const MatrixPtr wide = make({{1, 2, 3}, {4, 5, 6}}, 2, 3);
    const MatrixPtr empty = Matrix::init();
    const MatrixPtr negative = make({}, -2, -2);
    const MatrixPtr column = make({{1}, {2}}, 2, 1);
    const test::ResultCase cases[] = {
        {"non_square_receiver", [&] { return wide->solve(column); }, std::nullopt},
        {"rows_of_b_differ", [&] { return square->solve(make({{1}}, 1, 1)); }, std::nullopt},
        {"null_b_is_zero_by_zero", [&] { return square->solve(nullptr); }, std::nullopt},
        {"singular_receiver", [&] { return singular->solve(column); }, std::nullopt},
        {"negative_receiver", [&] { return negative->solve(make({}, -2, 1)); }, std::nullopt},
        {"empty_solves_null_b", [&] { return empty->solve(nullptr); }, Grid{}, 0, 0},
        {"empty_solves_zero_by_m", [&] { return empty->solve(make({}, 0, 4)); }, Grid{}, 0, 4},
        {"no_columns_in_b", [&] { return square->solve(make({}, 2, 0)); }, Grid{{}, {}}, 2, 0},
        {"no_columns_still_singular", [&] { return singular->solve(make({}, 2, 0)); },
         std::nullopt},
        {"identity_b_is_the_inverse",
         [&] {
             return square->solve(make({{1, 0}, {0, 1}}, 2, 2));
         },
         Grid{{0.6, -0.2}, {-0.2, 0.4}}, 2, 2},
        {"b_may_be_the_receiver", [&] { return square->solve(square); },
         toGrid(*oracle::solve(dense(square), 2, dense(square), 2), 2, 2), 2, 2},
        {"inverse_non_square", [&] { return wide->inverseByElimination(); }, std::nullopt},
        {"inverse_singular", [&] { return singular->inverseByElimination(); }, std::nullopt},
        {"inverse_negative", [&] { return negative->inverseByElimination(); }, std::nullopt},
        {"inverse_empty", [&] { return empty->inverseByElimination(); }, Grid{}, 0, 0},
        {"inverse_diagonal",
         [&] {
             return make({{2, 0}, {0, 4}}, 2, 2)->inverseByElimination();
         },
         Grid{{0.5, 0}, {0, 0.25}}, 2, 2},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(test::givesResult(c)) << c.name;

    EXPECT_TRUE(sameNumber(wide->determinantByElimination(), std::nullopt));
    EXPECT_TRUE(sameNumber(empty->determinantByElimination(), 1.0));
    EXPECT_TRUE(sameNumber(negative->determinantByElimination(), 0.0));
    EXPECT_TRUE(sameNumber(singular->determinantByElimination(), 0.0));
    EXPECT_TRUE(sameNumber(make({{0, 1}, {1, 0}}, 2, 2)->determinantByElimination(), -1.0));
    EXPECT_TRUE(sameNumber(make({{-0.0}}, 1, 1)->determinantByElimination(), 0.0));
    EXPECT_TRUE(sameNumber(make({{-3.0}}, 1, 1)->determinantByElimination(), -3.0));
    EXPECT_TRUE(sameNumber(wide->reciprocalCondition(), std::nullopt));
    EXPECT_TRUE(sameNumber(empty->reciprocalCondition(), 1.0));
    EXPECT_TRUE(sameNumber(negative->reciprocalCondition(), 0.0));
    EXPECT_TRUE(sameNumber(singular->reciprocalCondition(), 0.0));
    EXPECT_TRUE(sameNumber(make({{1, 0}, {0, 1}}, 2, 2)->reciprocalCondition(), 1.0));
}

// Every member through the Matrix layer, on full and broken grids, against the plain loops on
// the dense matrix that the grid stands for; nothing given is changed.
TEST(Elimination, MembersMatchThePlainLoopsOnChangedGrids) {
    SpecialValues values(31, 0.05);
    std::mt19937_64 rng(32);
    for (const int32_t n : {1, 2, 3, 7, 16, 33, 70}) {
        for (const MatrixPtr& a : test::receiversOf(values, {n, n})) {
            const auto count = static_cast<std::size_t>(n);
            const int32_t m = static_cast<int32_t>(rng() % 5);
            MatrixPtr b = test::randomMatrix(values, {n, m});
            if (rng() % 2 == 0) test::breakGridLimit(values, b);
            const Grid aBefore = test::snapshot(a), bBefore = test::snapshot(b);
            const std::vector<double> da = dense(a), db = dense(b);

            const auto x = oracle::solve(da, count, db, static_cast<std::size_t>(m));
            const MatrixPtr solved = a->solve(b);
            if (!x) {
                EXPECT_EQ(solved, nullptr);
            } else {
                EXPECT_TRUE(
                    sameMatrix(solved, n, m, toGrid(*x, count, static_cast<std::size_t>(m))));
            }

            const auto inverse = oracle::inverseByElimination(da, count);
            const MatrixPtr inv = a->inverseByElimination();
            if (!inverse) {
                EXPECT_EQ(inv, nullptr);
            } else {
                EXPECT_TRUE(sameMatrix(inv, n, n, toGrid(*inverse, count, count)));
            }

            EXPECT_TRUE(sameNumber(a->determinantByElimination(),
                                   oracle::determinantByElimination(da, count)));
            EXPECT_TRUE(test::sameGrid(test::snapshot(a), aBefore));
            EXPECT_TRUE(test::sameGrid(test::snapshot(b), bBefore));
        }
    }
}

// The same through the Matrix members, whose factors live in the library's padded buffer; at
// n = 400 (one kind of matrix, its cost grows as n^3) the factorisation is shared among threads
// at the library's threshold.
TEST(Elimination, MembersMatchThePlainLoopsAtEveryThreadCount) {
    std::mt19937_64 rng(41);
    const int32_t cpus = detail::availableCpus();
    for (const int32_t n : {1, 9, 130, 200, 400}) {
        const auto count = static_cast<std::size_t>(n);
        for (int kind : {1, 3, kKinds}) {
            if (n == 400 && kind != 1) continue;
            const std::vector<double> a =
                kind < kKinds ? randomSquare(rng, count, kind) : lateTrouble(rng, count, true);
            SpecialValues values(rng(), 0.02);
            const std::vector<double> b = randomValues(values, count * 2);
            const MatrixPtr ma = make(toGrid(a, count, count), n, n);
            const MatrixPtr mb = make(toGrid(b, count, 2), n, 2);
            const auto x = oracle::solve(a, count, b, 2);
            const double det = oracle::determinantByElimination(a, count);
            for (const int32_t threads : {2, 3, 7, cpus}) {
                const ForcedThreads forced(threads);
                const MatrixPtr solved = ma->solve(mb);
                if (!x) {
                    EXPECT_EQ(solved, nullptr) << n << " " << kind << " " << threads;
                } else {
                    EXPECT_TRUE(sameMatrix(solved, n, 2, toGrid(*x, count, 2)))
                        << n << " " << kind << " " << threads;
                }
                EXPECT_TRUE(sameNumber(ma->determinantByElimination(), det))
                    << n << " " << kind << " " << threads;
            }
        }
    }
}

// Integer matrices whose determinants the exact expansion gives without rounding: elimination
// comes within a few units of the last place of the same number.
TEST(Elimination, DeterminantsOfIntegerMatrices) {
    EXPECT_TRUE(sameNumber(make({{2, 0}, {0, 4}}, 2, 2)->determinantByElimination(), 8.0));
    EXPECT_TRUE(sameNumber(
        make({{0, 0, 1}, {0, 1, 0}, {1, 0, 0}}, 3, 3)->determinantByElimination(), -1.0));
    EXPECT_TRUE(
        sameNumber(make({{0, 1, 0}, {0, 0, 1}, {1, 0, 0}}, 3, 3)->determinantByElimination(), 1.0));
    std::mt19937_64 rng(3);
    for (int trial = 0; trial < 200; ++trial) {
        const int32_t n = 1 + static_cast<int32_t>(rng() % 9);
        Grid g(static_cast<std::size_t>(n), Row(static_cast<std::size_t>(n)));
        double bound = 1.0;  // Hadamard's bound, the scale of the rounding errors
        for (Row& row : g) {
            double norm = 0.0;
            for (double& x : row) {
                x = static_cast<double>(static_cast<int>(rng() % 9) - 4);
                norm += x * x;
            }
            bound *= std::max(1.0, std::sqrt(norm));
        }
        const MatrixPtr a = make(g, n, n);
        const double exact = *a->getDeterminant();
        const double byElimination = *a->determinantByElimination();
        EXPECT_LE(std::fabs(byElimination - exact), 64 * kEps * bound) << "trial " << trial;
    }
}

// ---------------------------------------------------------------------------------------------
// Accuracy

using Wide = long double;

// The normwise backward error of x as a solution of A x = b, in long double:
// ||b - A x||_inf / (||A||_inf ||x||_inf + ||b||_inf).
Wide backwardError(const std::vector<double>& a, const std::vector<double>& x,
                   const std::vector<double>& b, std::size_t n) {
    Wide residual = 0, normA = 0, normX = 0, normB = 0;
    for (std::size_t i = 0; i < n; ++i) {
        Wide r = b[i], rowSum = 0;
        for (std::size_t j = 0; j < n; ++j) {
            r -= static_cast<Wide>(a[i * n + j]) * x[j];
            rowSum += std::fabs(static_cast<Wide>(a[i * n + j]));
        }
        residual = std::max(residual, std::fabs(r));
        normA = std::max(normA, rowSum);
        normX = std::max<Wide>(normX, std::fabs(x[i]));
        normB = std::max<Wide>(normB, std::fabs(b[i]));
    }
    return residual / (normA * normX + normB);
}

struct Problem {
    const char* name;
    std::vector<double> a;
    std::size_t n;
};

std::vector<Problem> accuracyProblems() {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<Problem> problems;
    for (const std::size_t n : {10, 100, 300}) {
        std::vector<double> a(n * n);
        for (double& v : a)
            v = unit(rng);
        problems.push_back({"random", a, n});
        // Graded: rows and columns scaled over twenty orders of magnitude.
        std::vector<double> graded(n * n);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j)
                graded[i * n + j] =
                    a[i * n + j] * std::pow(10.0, -10.0 * static_cast<double>(i + j) / n);
        problems.push_back({"graded", graded, n});
        // Ill-conditioned: one row a tiny step away from a combination of two others.
        std::vector<double> ill = a;
        for (std::size_t j = 0; j < n; ++j)
            ill[(n - 1) * n + j] = a[j] + 0.5 * a[n + j] + 1e-13 * unit(rng);
        problems.push_back({"nearly_singular", ill, n});
    }
    // The Hilbert matrix of order 12 (condition about 1e16).
    std::vector<double> hilbert(144);
    for (std::size_t i = 0; i < 12; ++i)
        for (std::size_t j = 0; j < 12; ++j)
            hilbert[i * 12 + j] = 1.0 / static_cast<double>(i + j + 1);
    problems.push_back({"hilbert_12", hilbert, 12});
    return problems;
}

// LAPACK's partial pivoting keeps the normwise backward error near eps on such matrices; a bound
// of n * eps leaves the 10x room with margin at these sizes and still fails any misordered step.
TEST(EliminationAccuracy, BackwardErrorOfSolve) {
    std::mt19937_64 rng(12);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (const Problem& p : accuracyProblems()) {
        Grid g = toGrid(p.a, p.n, p.n);
        const auto n = static_cast<int32_t>(p.n);
        std::vector<double> b(p.n);
        for (double& v : b)
            v = unit(rng);
        const MatrixPtr x = make(g, n, n)->solve(make(toGrid(b, p.n, 1), n, 1));
        ASSERT_NE(x, nullptr) << p.name;
        const Wide error = backwardError(p.a, dense(x), b, p.n);
        EXPECT_LT(error, static_cast<Wide>(p.n) * kEps) << p.name << " " << p.n;
    }
}

TEST(EliminationAccuracy, ResidualOfTheInverse) {
    for (const Problem& p : accuracyProblems()) {
        if (p.n > 100) continue;
        const auto n = static_cast<int32_t>(p.n);
        const MatrixPtr inverse = make(toGrid(p.a, p.n, p.n), n, n)->inverseByElimination();
        ASSERT_NE(inverse, nullptr) << p.name;
        const std::vector<double> x = dense(inverse);
        // ||A X - I||_inf / (||A||_inf ||X||_inf), column by column as backward errors.
        Wide worst = 0;
        for (std::size_t c = 0; c < p.n; ++c) {
            std::vector<double> column(p.n), unitColumn(p.n, 0.0);
            for (std::size_t i = 0; i < p.n; ++i)
                column[i] = x[i * p.n + c];
            unitColumn[c] = 1.0;
            worst = std::max(worst, backwardError(p.a, column, unitColumn, p.n));
        }
        EXPECT_LT(worst, static_cast<Wide>(p.n) * kEps) << p.name << " " << p.n;
    }
}

// ||A^-1||_1 from a long double Gauss-Jordan inverse with partial pivoting.
Wide inverseNormOne(const std::vector<double>& a, std::size_t n) {
    std::vector<Wide> m(n * 2 * n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j)
            m[i * 2 * n + j] = a[i * n + j];
        m[i * 2 * n + n + i] = 1;
    }
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t p = k;
        for (std::size_t i = k + 1; i < n; ++i)
            if (std::fabs(m[i * 2 * n + k]) > std::fabs(m[p * 2 * n + k])) p = i;
        for (std::size_t j = 0; j < 2 * n; ++j)
            std::swap(m[k * 2 * n + j], m[p * 2 * n + j]);
        const Wide pivot = m[k * 2 * n + k];
        for (std::size_t j = 0; j < 2 * n; ++j)
            m[k * 2 * n + j] /= pivot;
        for (std::size_t i = 0; i < n; ++i) {
            if (i == k) continue;
            const Wide f = m[i * 2 * n + k];
            for (std::size_t j = 0; j < 2 * n; ++j)
                m[i * 2 * n + j] -= f * m[k * 2 * n + j];
        }
    }
    Wide norm = 0;
    for (std::size_t j = 0; j < n; ++j) {
        Wide s = 0;
        for (std::size_t i = 0; i < n; ++i)
            s += std::fabs(m[i * 2 * n + n + j]);
        norm = std::max(norm, s);
    }
    return norm;
}

TEST(EliminationAccuracy, ConditionEstimateNearTheTrueCondition) {
    std::vector<Problem> problems = accuracyProblems();
    std::mt19937_64 rng(13);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (const std::size_t n : {2, 3, 5, 8, 20}) {
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<double> a(n * n);
            for (double& v : a)
                v = unit(rng);
            problems.push_back({"random_small", a, n});
        }
    }
    for (const Problem& p : problems) {
        if (p.n > 100) continue;
        const auto n = static_cast<int32_t>(p.n);
        Wide normA = 0;
        for (std::size_t j = 0; j < p.n; ++j) {
            Wide s = 0;
            for (std::size_t i = 0; i < p.n; ++i)
                s += std::fabs(static_cast<Wide>(p.a[i * p.n + j]));
            normA = std::max(normA, s);
        }
        const Wide trueReciprocal = 1 / (normA * inverseNormOne(p.a, p.n));
        const Number estimate = make(toGrid(p.a, p.n, p.n), n, n)->reciprocalCondition();
        ASSERT_TRUE(estimate) << p.name;
        // The estimate of ||A^-1|| is a lower bound, so its reciprocal is an upper bound (up to
        // the rounding of the solves, large for the Hilbert matrix), and rarely a loose one.
        const Wide slack = p.n == 12 ? 4.0L : 1.0001L;
        EXPECT_GE(*estimate, trueReciprocal / slack) << p.name << " " << p.n;
        EXPECT_LE(*estimate, trueReciprocal * 10) << p.name << " " << p.n;
    }
}

// A^T x = b by the transposed solve, for the estimator's second kind of step.
TEST(EliminationKernel, TransposedSolveSolvesTheTranspose) {
    std::mt19937_64 rng(14);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (const std::size_t n : {1, 2, 9, 50}) {
        std::vector<double> a(n * n), b(n);
        for (double& v : a)
            v = unit(rng);
        for (double& v : b)
            v = unit(rng);
        std::vector<double> lu = a;
        std::vector<std::size_t> pivots(n);
        ASSERT_FALSE(
            drivers::factorLu(kernels::kernelSets().front(), lu.data(), n, n, pivots.data())
                .singular);
        std::vector<double> x = b;
        drivers::solveLuTransposed(lu.data(), n, n, pivots.data(), x.data());
        std::vector<double> transposed(n * n);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j)
                transposed[j * n + i] = a[i * n + j];
        EXPECT_LT(backwardError(transposed, x, b, n), static_cast<Wide>(n) * kEps) << n;
    }
}

}  // namespace
}  // namespace velkar
