// Determinant and inverse shared among threads: a level computed in parts, in any order, gives
// the whole level's bits; the drivers give the same bits on real threads, every level shared, as
// on one and as the plain recursion; the library gives the same bits at every thread count, from
// many callers at once, while the count changes, and in a child after fork(). Built and run under
// ThreadSanitizer by `make tsan`. Its drivers' tests take every kernel set in turn and its
// library tests check the sharing, which is the same on every set, so it runs on the library's
// choice of set alone.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Velkar/Matrix.h"
#include "Velkar/detail/threads.h"
#include "Velkar/drivers/minors.h"
#include "Velkar/kernels/kernel_set.h"
#include "Velkar/kernels/minors.h"
#include "oracle/determinant.h"
#include "test_util.h"

namespace velkar {
namespace {

using test::sameBits;

// The same bits, NaN payloads and signs included: what one computation on any number of threads
// must give.
bool identical(double a, double b) {
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::vector<uint64_t> binomials(int n) {
    const std::size_t width = static_cast<std::size_t>(n) + 2;
    std::vector<uint64_t> c((static_cast<std::size_t>(n) + 1) * width, 0);
    for (std::size_t i = 0; i <= static_cast<std::size_t>(n); ++i) {
        c[i * width] = 1;
        for (std::size_t j = 1; j <= i; ++j)
            c[i * width + j] = c[(i - 1) * width + j - 1] + c[(i - 1) * width + j];
    }
    return c;
}

// A NaN whose payload no arithmetic produces: a value the step did not write.
double unwritten() {
    const uint64_t bits = 0x7FF4DEADBEEF0123u;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

std::vector<double> flatten(const Grid& g) {
    std::vector<double> out;
    for (const Row& row : g)
        out.insert(out.end(), row.begin(), row.end());
    return out;
}

// Orders in which the parts of a level are computed.
enum class Order { ascending, descending, shuffled };

// ---------------------------------------------------------------------------------------------
// One level step in parts.

// How a part's scratch is given: full of garbage, marked ready with what the parts before left
// in it, or marked ready as the row's table, filled once for every level.
enum class Scratch { garbage, leftByEarlierParts, rowTable };

// Every level of n columns for every low group size, each split into parts computed in every
// order, each part with each kind of scratch: the same bits as the whole step, every value
// written, and a ready scratch left as it was.
TEST(LevelParts, GiveTheWholeLevel) {
    const int groups[] = {0, 1, 3, 5, 8, kernels::kLowColumns};
    std::mt19937_64 rng(31);
    for (const kernels::KernelSet* set : kernels::availableKernelSets())
        for (int n : {3, 4, 7, 11, 14})
            for (int low : groups) {
                const std::vector<uint64_t> binomial = binomials(n);
                const auto choose = [&](int i, int j) {
                    return binomial[static_cast<std::size_t>(i * (n + 2) + j)];
                };
                test::SpecialValues values(static_cast<uint64_t>(n * 100 + low));
                std::vector<double> row(static_cast<std::size_t>(n));
                for (double& x : row)
                    x = values();
                // Scratch of exactly the size asked for, so that the sanitizers see any access
                // past it.
                const std::size_t entries = kernels::lowElementEntries(n, low);
                ASSERT_LE(entries, static_cast<std::size_t>(kernels::kLowTableEntries));
                std::vector<double> scratch(entries);
                std::vector<double> table(entries, unwritten());
                kernels::lowElementTable(row.data(), n, low, table.data());
                const std::vector<double> tableBefore = table;
                for (int k = 3; k <= n; ++k) {
                    SCOPED_TRACE(std::string(set->name) + " n=" + std::to_string(n) +
                                 " low=" + std::to_string(low) + " k=" + std::to_string(k));
                    std::vector<double> below(choose(n, k - 1));
                    for (double& x : below)
                        x = values();
                    const std::size_t size = choose(n, k);
                    std::vector<double> whole(size, unwritten());
                    kernels::LevelStep step;
                    step.n = n;
                    step.k = k;
                    step.row = row.data();
                    step.below = below.data();
                    step.binomial = binomial.data();
                    step.lowColumns = low;
                    step.scratch = scratch.data();
                    step.out = whole.data();
                    set->expandLevel(step);

                    // More parts than blocks in some regions, and more than in all; each part
                    // with a scratch of garbage, or (ready) with what the parts before left.
                    for (uint64_t parts :
                         {uint64_t{2}, uint64_t{3}, uint64_t{7}, uint64_t{64}, uint64_t{size + 3}})
                        for (Order order : {Order::ascending, Order::descending, Order::shuffled})
                            for (Scratch kind : {Scratch::garbage, Scratch::leftByEarlierParts,
                                                 Scratch::rowTable}) {
                                std::vector<uint64_t> sequence(parts);
                                std::iota(sequence.begin(), sequence.end(), uint64_t{0});
                                if (order == Order::descending)
                                    std::reverse(sequence.begin(), sequence.end());
                                if (order == Order::shuffled)
                                    std::shuffle(sequence.begin(), sequence.end(), rng);
                                std::vector<double> pieces(size, unwritten());
                                kernels::LevelStep partStep = step;
                                partStep.out = pieces.data();
                                partStep.parts = parts;
                                std::vector<double> own(entries, unwritten());
                                partStep.scratch =
                                    kind == Scratch::rowTable ? table.data() : own.data();
                                bool first = true;
                                for (uint64_t part : sequence) {
                                    if (kind == Scratch::garbage)
                                        std::fill(own.begin(), own.end(), unwritten());
                                    partStep.part = part;
                                    partStep.scratchReady =
                                        kind == Scratch::rowTable ||
                                        (kind == Scratch::leftByEarlierParts && !first);
                                    set->expandLevel(partStep);
                                    first = false;
                                }
                                for (std::size_t i = 0; i < size; ++i)
                                    ASSERT_TRUE(identical(pieces[i], whole[i]))
                                        << "parts " << parts << " order " << static_cast<int>(order)
                                        << " scratch " << static_cast<int>(kind) << " value " << i;
                            }
                    for (std::size_t i = 0; i < entries; ++i)
                        ASSERT_TRUE(identical(table[i], tableBefore[i])) << "table entry " << i;
                    // A part beyond the parts fills nothing.
                    std::vector<double> none(size, unwritten());
                    kernels::LevelStep beyond = step;
                    beyond.out = none.data();
                    beyond.parts = 4;
                    beyond.part = 4;
                    set->expandLevel(beyond);
                    for (double x : none)
                        ASSERT_TRUE(identical(x, unwritten()));
                }
            }
}

// ---------------------------------------------------------------------------------------------
// The drivers on the pool's threads.

// The set's level step, counting the steps that run as parts of a shared level.
struct CountingStep {
    static inline kernels::ExpandLevel inner = nullptr;
    static inline std::atomic<std::size_t> shared{0};
    static void step(const kernels::LevelStep& s) noexcept {
        if (s.parts > 1) shared.fetch_add(1, std::memory_order_relaxed);
        inner(s);
    }
};

// Restores the thread count of 1 when a test ends.
struct ThreadsGuard {
    ~ThreadsGuard() { detail::setThreadCount(1); }
};

// Every size from 0 to 20 (fewer under the sanitizers), every kernel set, several thread counts,
// every level shared: the bits of the one-thread drivers, and of the plain recursion where it is
// quick enough.
TEST(LevelSharing, DriversOnThreadsGiveTheSerialBits) {
    const ThreadsGuard guard;
    const int largest = kSanitized ? 13 : 20;
    const auto cpus = static_cast<std::size_t>(detail::availableCpus());
    for (const kernels::KernelSet* set : kernels::availableKernelSets())
        for (int n = 0; n <= largest; ++n)
            for (std::size_t threads :
                 {std::size_t{2}, std::size_t{3}, std::size_t{4}, std::size_t{7}, cpus}) {
                if (n > 14 && threads != 3 && threads != cpus) continue;
                SCOPED_TRACE(std::string(set->name) + " n=" + std::to_string(n) +
                             " threads=" + std::to_string(threads));
                test::SpecialValues values(static_cast<uint64_t>(n) * 7 + threads);
                Grid g = values.grid(static_cast<std::size_t>(n), static_cast<std::size_t>(n));
                if (n % 3 == 1)  // small integers: exact cancellations, zero determinants
                    for (Row& row : g)
                        for (double& x : row)
                            x = static_cast<double>(static_cast<int>(values.engine()() % 5) - 2);
                const MatrixPtr m = Matrix::initWithArray(g, n, n);
                const std::vector<double> a = flatten(g);
                CountingStep::inner = set->expandLevel;
                CountingStep::shared = 0;
                detail::setThreadCount(1);
                const double expected = drivers::expansionDeterminant(a, n, set->expandLevel);
                detail::setThreadCount(static_cast<int32_t>(threads));
                // Sharing from one multiply-add on, so even the levels of a 3 x 3 are shared.
                const double got = drivers::expansionDeterminant(a, n, &CountingStep::step,
                                                                 kernels::kChosenLowColumns, 1.0);
                EXPECT_TRUE(identical(got, expected));
                if (n <= 8) {
                    EXPECT_TRUE(sameBits(got, oracle::getDeterminant(m)));
                }
                // Every matrix with a level step (n >= 3) shares it out.
                EXPECT_EQ(CountingStep::shared > 0, n >= 3);
                if (n > 16 && (kSanitized || threads != 3)) continue;

                const std::size_t cells = a.size();
                std::vector<double> expectedMinors(cells), minors(cells, unwritten());
                detail::setThreadCount(1);
                const double determinant =
                    drivers::expansionMinors(a, n, expectedMinors, set->expandLevel);
                detail::setThreadCount(static_cast<int32_t>(threads));
                EXPECT_TRUE(identical(drivers::expansionMinors(a, n, minors, &CountingStep::step,
                                                               kernels::kChosenLowColumns, 1.0),
                                      determinant));
                for (std::size_t i = 0; i < cells; ++i)
                    ASSERT_TRUE(identical(minors[i], expectedMinors[i])) << "minor " << i;
                if (n > 7) continue;
                for (int r = 0; r < n; ++r)
                    for (int c = 0; c < n; ++c)
                        ASSERT_TRUE(sameBits(minors[static_cast<std::size_t>(r * n + c)],
                                             oracle::getDeterminant(oracle::minorOf(m, r, c))))
                            << "minor (" << r << ", " << c << ")";
            }
}

// With the default threshold, matrices too small to pay for a hand-off never share a level.
TEST(LevelSharing, SmallMatricesStayOnTheCallingThread) {
    const ThreadsGuard guard;
    detail::setThreadCount(4);
    CountingStep::inner = kernels::activeKernels().expandLevel;
    for (int n = 3; n <= 14; ++n) {
        test::SpecialValues values(static_cast<uint64_t>(n));
        const std::vector<double> a =
            flatten(values.grid(static_cast<std::size_t>(n), static_cast<std::size_t>(n)));
        std::vector<double> minors(a.size());
        CountingStep::shared = 0;
        drivers::expansionDeterminant(a, n, &CountingStep::step);
        drivers::expansionMinors(a, n, minors, &CountingStep::step);
        EXPECT_EQ(CountingStep::shared, 0u) << "n=" << n;
    }
}

// ---------------------------------------------------------------------------------------------
// The library at every thread count.

// Restores the thread count of 1 when a test ends.
struct CountGuard {
    ~CountGuard() { detail::setThreadCount(1); }
};

struct Result {
    Number determinant;
    MatrixPtr inverse;
};

Result compute(const MatrixPtr& m, bool withInverse) {
    return {m->getDeterminant(), withInverse ? m->inverse() : nullptr};
}

::testing::AssertionResult sameResult(const Result& got, const Result& expected) {
    if (!test::sameNumber(got.determinant, expected.determinant))
        return ::testing::AssertionFailure() << "determinant differs";
    if ((got.inverse == nullptr) != (expected.inverse == nullptr))
        return ::testing::AssertionFailure() << "inverse present in one only";
    if (got.inverse == nullptr) return ::testing::AssertionSuccess();
    return test::sameMatrix(got.inverse, expected.inverse->rows(), expected.inverse->columns(),
                            *expected.inverse->matrix());
}

// Matrices of special values, and of small integers (exact cancellations), at sizes below and
// above the one where levels are shared out.
std::vector<MatrixPtr> testMatrices() {
    std::vector<MatrixPtr> out;
    const int sizes[] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 12, 16, 19, 21};
    for (int n : sizes) {
        if (kSanitized && n > 16) continue;
        for (int integers = 0; integers < 2; ++integers) {
            test::SpecialValues values(static_cast<uint64_t>(n * 2 + integers));
            Grid g = values.grid(static_cast<std::size_t>(n), static_cast<std::size_t>(n));
            if (integers != 0)
                for (Row& row : g)
                    for (double& x : row)
                        x = static_cast<double>(static_cast<int>(values.engine()() % 5) - 2);
            out.push_back(Matrix::initWithArray(g, n, n));
        }
    }
    return out;
}

bool withInverse(const MatrixPtr& m) {
    return m->rows() <= 19;
}

// Through the library, at every count: the one-thread bits, and those of the plain recursion for
// the small sizes. The sizes from 17 on share their levels at the library's threshold; the
// drivers' tests above share every level of every size.
TEST(DeterminantThreads, SameBitsAtEveryCount) {
    const CountGuard guard;
    const std::vector<MatrixPtr> matrices = testMatrices();
    Matrix::setThreadCount(1);
    std::vector<Result> expected;
    for (const MatrixPtr& m : matrices) {
        expected.push_back(compute(m, withInverse(m)));
        if (m->rows() > 7) continue;
        MatrixPtr cofactors;
        EXPECT_TRUE(test::sameNumber(expected.back().determinant, oracle::getDeterminant(m)));
        const MatrixPtr plainInverse = oracle::inverse(m, cofactors);
        EXPECT_TRUE(sameResult(expected.back(), {expected.back().determinant, plainInverse}))
            << "n=" << m->rows();
    }
    const int32_t cpus = static_cast<int32_t>(detail::availableCpus());
    for (int32_t count : {1, 2, 3, 4, 7, cpus, 0}) {
        Matrix::setThreadCount(count);
        for (std::size_t i = 0; i < matrices.size(); ++i)
            EXPECT_TRUE(sameResult(compute(matrices[i], withInverse(matrices[i])), expected[i]))
                << "count " << count << " n=" << matrices[i]->rows();
    }
}

// Several callers at once, one of them changing the count all along: every result is the
// one-thread result.
TEST(DeterminantThreads, ManyCallersWhileTheCountChanges) {
    const CountGuard guard;
    test::SpecialValues values(99);
    const MatrixPtr m = Matrix::initWithArray(values.grid(19, 19), 19, 19);
    const MatrixPtr small = Matrix::initWithArray(values.grid(5, 5), 5, 5);
    detail::setThreadCount(1);
    const Result expected = compute(m, true);
    const Result expectedSmall = compute(small, true);
    detail::setThreadCount(4);
    std::atomic<bool> done{false};
    std::thread changer([&] {
        for (int32_t count = 0; !done.load(); count = (count + 1) % 6)
            detail::setThreadCount(count == 5 ? -1 : count);
    });
    constexpr int kCallers = 4;
    const int rounds = kSanitized ? 2 : 6;
    std::vector<int> failures(kCallers, 0);
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t)
        callers.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                failures[static_cast<std::size_t>(t)] += !sameResult(
                    compute(m, round % 2 == 0),
                    {expected.determinant, round % 2 == 0 ? expected.inverse : nullptr});
                failures[static_cast<std::size_t>(t)] +=
                    !sameResult(compute(small, true), expectedSmall);
            }
        });
    for (std::thread& t : callers)
        t.join();
    done = true;
    changer.join();
    for (int f : failures)
        EXPECT_EQ(f, 0);
}

// A child of a process that has used threads computes the same bits, and ends.
TEST(DeterminantThreads, ChildAfterFork) {
    const CountGuard guard;
    test::SpecialValues values(123);
    const MatrixPtr m = Matrix::initWithArray(values.grid(19, 19), 19, 19);
    detail::setThreadCount(1);
    const Number expected = m->getDeterminant();
    detail::setThreadCount(4);
    ASSERT_TRUE(test::sameNumber(m->getDeterminant(), expected));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool same = test::sameNumber(m->getDeterminant(), expected);
        ::_exit(same ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velkar
