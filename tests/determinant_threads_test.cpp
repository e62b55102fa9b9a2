// Determinant and inverse shared among threads: a level computed in parts, in any order, gives
// the whole level's bits; the drivers give the same bits with any runner; the library gives the
// same bits at every thread count, from many callers at once, while the count changes, and in a
// child after fork(). Built and run under ThreadSanitizer by `make tsan`.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Velkar/Matrix.h"
#include "Velkar/detail/threads.h"
#include "Velkar/kernels/kernel_set.h"
#include "Velkar/kernels/minors.h"
#include "test_util.h"

namespace velkar {
namespace {

using test::sameBits;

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

// Every level of n columns for every low group size, each split into parts computed in every
// order, each part with a scratch of its own full of garbage: the same bits as the whole step,
// every value written.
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
                std::vector<double> scratch(kernels::kLowTableEntries);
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

                    // More parts than blocks in some regions, and more than in all.
                    for (uint64_t parts : {uint64_t{2}, uint64_t{3}, uint64_t{7}, uint64_t{64},
                                           uint64_t{size + 3}}) {
                        for (Order order : {Order::ascending, Order::descending, Order::shuffled}) {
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
                            std::vector<double> own(kernels::kLowTableEntries);
                            for (uint64_t part : sequence) {
                                // Garbage scratch for each part, but where parts are many, the
                                // scratch the parts before left.
                                if (parts <= 64 || part % 97 == 0)
                                    std::fill(own.begin(), own.end(), unwritten());
                                partStep.part = part;
                                partStep.scratch = own.data();
                                set->expandLevel(partStep);
                            }
                            for (std::size_t i = 0; i < size; ++i)
                                ASSERT_TRUE(sameBits(pieces[i], whole[i]))
                                    << "parts " << parts << " order "
                                    << static_cast<int>(order) << " value " << i;
                        }
                    }
                    // A part beyond the parts fills nothing.
                    std::vector<double> none(size, unwritten());
                    kernels::LevelStep beyond = step;
                    beyond.out = none.data();
                    beyond.parts = 4;
                    beyond.part = 4;
                    set->expandLevel(beyond);
                    for (double x : none)
                        ASSERT_TRUE(sameBits(x, unwritten()));
                }
            }
}

// ---------------------------------------------------------------------------------------------
// The drivers with a runner.

// A runner that takes the items from the last to the first, with slots cycling through the
// threads it is given: serial, so any slot may be reused, but no part sees the order or the
// scratch that the plain loop would give it.
struct ReversingRunner {
    static inline std::size_t threads = 1;
    static inline std::size_t calls = 0;
    static inline std::size_t mostItems = 0;
    static inline bool slotsInRange = true;

    static void run(std::size_t items, std::size_t threadCount,
                    void (*task)(void*, std::size_t, std::size_t), void* context) {
        ++calls;
        mostItems = std::max(mostItems, items);
        for (std::size_t item = items; item-- > 0;) {
            const std::size_t slot = (items - 1 - item) % threadCount;
            slotsInRange = slotsInRange && slot < threads && threadCount <= threads;
            task(context, item, slot);
        }
    }
    static std::size_t threadsFor(double work, double workPerThread) noexcept {
        return work < workPerThread ? 1 : threads;
    }
};

TEST(LevelRunner, DriversGiveTheSameBits) {
    const kernels::LevelRunner runner{&ReversingRunner::run, &ReversingRunner::threadsFor};
    for (const kernels::KernelSet* set : kernels::availableKernelSets())
        for (int n : {3, 4, 19, 20}) {
            for (std::size_t threads : {std::size_t{2}, std::size_t{3}, std::size_t{7}}) {
                SCOPED_TRACE(std::string(set->name) + " n=" + std::to_string(n) +
                             " threads=" + std::to_string(threads));
                test::SpecialValues values(static_cast<uint64_t>(n) * 7 + threads);
                const std::vector<double> a =
                    flatten(values.grid(static_cast<std::size_t>(n), static_cast<std::size_t>(n)));
                ReversingRunner::threads = threads;
                ReversingRunner::calls = 0;
                ReversingRunner::mostItems = 0;
                const double expected = kernels::expansionDeterminant(a, n, set->expandLevel);
                EXPECT_TRUE(sameBits(kernels::expansionDeterminant(a, n, set->expandLevel,
                                                                   kernels::kChosenLowColumns,
                                                                   runner),
                                     expected));
                // Small matrices never reach the runner; large levels are cut into many more
                // parts than threads.
                if (n < 19) {
                    EXPECT_EQ(ReversingRunner::calls, 0u);
                } else {
                    EXPECT_GT(ReversingRunner::calls, 0u);
                    EXPECT_GE(ReversingRunner::mostItems, 4 * threads);
                }
                EXPECT_TRUE(ReversingRunner::slotsInRange);
                if (kSanitized && n > 19) continue;
                std::vector<double> expectedMinors(a.size()), minors(a.size(), unwritten());
                const double determinant =
                    kernels::expansionMinors(a, n, expectedMinors, set->expandLevel);
                EXPECT_TRUE(sameBits(kernels::expansionMinors(a, n, minors, set->expandLevel,
                                                              kernels::kChosenLowColumns, runner),
                                     determinant));
                for (std::size_t i = 0; i < a.size(); ++i)
                    ASSERT_TRUE(sameBits(minors[i], expectedMinors[i])) << "minor " << i;
            }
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
    const int sizes[] = {0, 1, 2, 3, 4, 7, 19, 21};
    for (int n : sizes) {
        if (kSanitized && n > 19) continue;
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

TEST(DeterminantThreads, SameBitsAtEveryCount) {
    const CountGuard guard;
    const std::vector<MatrixPtr> matrices = testMatrices();
    detail::setThreadCount(1);
    std::vector<Result> expected;
    for (const MatrixPtr& m : matrices)
        expected.push_back(compute(m, m->rows() <= 19));
    const int32_t cpus = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
    for (int32_t count : {2, 3, 4, 7, cpus, 0}) {
        detail::setThreadCount(count);
        for (std::size_t i = 0; i < matrices.size(); ++i)
            EXPECT_TRUE(
                sameResult(compute(matrices[i], matrices[i]->rows() <= 19), expected[i]))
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
                failures[static_cast<std::size_t>(t)] +=
                    !sameResult(compute(m, round % 2 == 0), {expected.determinant,
                                                             round % 2 == 0 ? expected.inverse
                                                                            : nullptr});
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
