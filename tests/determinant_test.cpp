// Determinant and inverse: fixed cases, and the fast expansion against the recursion exactly as
// defined, bit for bit.
// Runs the kernels the library chooses.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "Velkar/Matrix.h"
#include "Velkar/drivers/minors.h"
#include "Velkar/kernels/kernel_set.h"
#include "Velkar/kernels/minors.h"
#include "oracle/determinant.h"
#include "test_util.h"

namespace velkar {
namespace {

using test::sameBits;
using test::sameMatrix;
using test::sameNumber;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using oracle::getDeterminant;
using oracle::inverse;
using oracle::levelsDeterminant;
using oracle::read;
using oracle::withoutRowAndColumn;

// ---------------------------------------------------------------------------------------------
// Matrices to test with.

std::vector<double> flatten(const Grid& g) {
    std::vector<double> out;
    for (const Row& row : g)
        out.insert(out.end(), row.begin(), row.end());
    return out;
}

enum class Kind { special, ordinary, integers, singular, huge };

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::special:
            return "special";
        case Kind::ordinary:
            return "ordinary";
        case Kind::integers:
            return "integers";
        case Kind::singular:
            return "singular";
        default:
            return "huge";
    }
}

Grid makeGrid(Kind kind, int n, uint64_t seed) {
    const std::size_t size = static_cast<std::size_t>(n);
    test::SpecialValues values(seed, kind == Kind::special ? 0.3 : 0.0);
    std::mt19937_64& rng = values.engine();
    Grid g = values.grid(size, size);
    if (kind == Kind::integers || kind == Kind::singular) {
        // Small integers: exact products, many exact zeros and cancellations.
        for (Row& row : g)
            for (double& x : row)
                x = static_cast<double>(static_cast<int>(rng() % 5) - 2);
    }
    if (kind == Kind::singular && n >= 2) {
        const std::size_t from = rng() % size, to = (from + 1 + rng() % (size - 1)) % size;
        switch (rng() % 3) {
            case 0:
                g[to] = g[from];
                break;  // two equal rows
            case 1:
                for (Row& row : g)  // two equal columns
                    row[to] = row[from];
                break;
            default:
                g[to].assign(size, (rng() & 1) ? 0.0 : -0.0);  // a zero row
        }
    }
    if (kind == Kind::huge) {
        // Magnitudes near the overflow limit: products overflow to infinity, and infinities
        // cancel to NaN.
        for (Row& row : g)
            for (double& x : row)
                x = std::ldexp(std::uniform_real_distribution<double>(-1.0, 1.0)(rng),
                               static_cast<int>(rng() % 600) + 424);
    }
    return g;
}

// Low group sizes that reach every path of the level step: none (every block one set), small,
// odd, and the default.
constexpr int kLowGroups[] = {0, 1, 3, 5, 8, kernels::kLowColumns};

// ---------------------------------------------------------------------------------------------
// Fixed cases.

struct Case {
    std::string name;
    Grid grid;
    int32_t rows, columns;
    Number determinant;
    bool invertible;
    Grid inverse;
};

TEST(Determinant, FixedCases) {
    const Case cases[] = {
        {"not square", {{1, 2, 3}, {4, 5, 6}}, 2, 3, std::nullopt, false, {}},
        {"0 x 0", {}, 0, 0, 1.0, true, {}},
        {"1 x 1", {{5}}, 1, 1, 5.0, true, {{0.2}}},
        {"1 x 1 zero", {{0.0}}, 1, 1, 0.0, false, {}},
        {"1 x 1 negative zero gives +0.0", {{-0.0}}, 1, 1, 0.0, false, {}},
        {"1 x 1 infinity", {{-kInf}}, 1, 1, -kInf, true, {{-0.0}}},
        {"reciprocal rounds",
         {{4, 7}, {2, 6}},
         2,
         2,
         10.0,
         true,
         {{0.6000000000000001, -0.7000000000000001}, {-0.2, 0.4}}},
        {"negative zero cofactors", {{2, 0}, {0, 4}}, 2, 2, 8.0, true, {{0.5, -0.0}, {-0.0, 0.25}}},
        {"singular 2 x 2", {{1, 2}, {2, 4}}, 2, 2, 0.0, false, {}},
        {"3 x 3",
         {{2, 0, 1}, {1, 3, 2}, {1, 1, 2}},
         3,
         3,
         6.0,
         true,
         {{0.6666666666666666, 0.16666666666666666, -0.5},
          {-0.0, 0.5, -0.5},
          {-0.3333333333333333, -0.3333333333333333, 1.0}}},
        {"NaN passes the zero test",
         {{kNaN, 1}, {1, 1}},
         2,
         2,
         kNaN,
         true,
         {{kNaN, kNaN}, {kNaN, kNaN}}},
        // Sums start at +0.0: terms -0.0, +0.0, -0.0 give +0.0 (from the first term, -0.0).
        {"sum from +0.0", {{-0.0, 0, -0.0}, {1, 0, 0}, {0, 1, 0}}, 3, 3, 0.0, false, {}},
        {"negative counts expand over nothing", {}, -2, -2, 0.0, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MatrixPtr m = Matrix::initWithArray(c.grid, c.rows, c.columns);
        const Grid before = *m->matrix();
        EXPECT_TRUE(sameNumber(m->getDeterminant(), c.determinant));
        const MatrixPtr inverse = m->inverse();
        if (c.invertible) {
            EXPECT_TRUE(sameMatrix(inverse, c.rows, c.columns, c.inverse));
        } else {
            EXPECT_EQ(inverse, nullptr);
        }
        EXPECT_TRUE(sameMatrix(m, c.rows, c.columns, before));  // the receiver is left as it was
    }
}

TEST(Determinant, MatrixWithoutGridIsEmpty) {
    const MatrixPtr m = Matrix::init();
    EXPECT_TRUE(sameNumber(m->getDeterminant(), 1.0));
    EXPECT_TRUE(sameMatrix(m->inverse(), 0, 0, {}));
}

TEST(Determinant, MissingElementsOfAChangedGridReadAsZero) {
    const Grid full = {{2, 1, 3, 1}, {1, 4, 1, 2}, {3, 1, 5, 1}, {1, 2, 1, 6}};
    const MatrixPtr m = Matrix::initWithArray(full, 4, 4);
    Grid& grid = *m->matrix();
    grid[1].resize(2);         // (1, 2) and (1, 3) are gone
    grid[2].push_back(100.0);  // beyond columns(): never read
    grid.pop_back();           // row 3 is gone
    const Grid dense = {{2, 1, 3, 1}, {1, 4, 0, 0}, {3, 1, 5, 1}, {0, 0, 0, 0}};
    const MatrixPtr same = Matrix::initWithArray(dense, 4, 4);
    EXPECT_TRUE(sameNumber(m->getDeterminant(), same->getDeterminant()));
    EXPECT_EQ(m->inverse(), nullptr);  // a zero row

    grid.push_back({1, 2});  // row 3 back, short
    const MatrixPtr same2 =
        Matrix::initWithArray({{2, 1, 3, 1}, {1, 4, 0, 0}, {3, 1, 5, 1}, {1, 2, 0, 0}}, 4, 4);
    EXPECT_TRUE(sameNumber(m->getDeterminant(), same2->getDeterminant()));
    const MatrixPtr inverse = m->inverse();
    ASSERT_NE(inverse, nullptr);
    EXPECT_TRUE(sameMatrix(inverse, 4, 4, *same2->inverse()->matrix()));
}

TEST(Determinant, TablesTooLargeThrowBadAlloc) {
    const MatrixPtr m =
        Matrix::initWithValue(1.0, kernels::kMaxMinorColumns + 1, kernels::kMaxMinorColumns + 1);
    EXPECT_THROW(m->getDeterminant(), std::bad_alloc);
    EXPECT_THROW(m->inverse(), std::bad_alloc);
    // The shape test comes first.
    EXPECT_FALSE(Matrix::initWithValue(1.0, 100, 99)->getDeterminant().has_value());
}

// ---------------------------------------------------------------------------------------------
// The library against the recursion.

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct Sweep {
    int n;
    int determinants;  // matrices per kind for the determinant
    int inverses;      // of those, how many also check the inverse and every minor
};

// expansionMinors gives the expected determinant and every expected minor, on each instruction
// set and low-group size.
void expectMinors(const std::vector<double>& a, int n, double expected,
                  const std::vector<double>& expectedMinors, std::span<const int> lowGroups) {
    for (const kernels::KernelSet* set : kernels::availableKernelSets())
        for (int low : lowGroups) {
            std::vector<double> minors(a.size());
            EXPECT_TRUE(
                sameBits(drivers::expansionMinors(a, n, minors, set->expandLevel, low), expected));
            for (std::size_t j = 0; j < a.size(); ++j)
                EXPECT_TRUE(sameBits(minors[j], expectedMinors[j]))
                    << set->name << " low group " << low << " minor " << j;
        }
}

constexpr int kSomeLowGroups[] = {0, 3, 8, kernels::kLowColumns};

// The recursion costs n! steps (an inverse n^2 (n - 1)!): sized to stay within seconds, and
// smaller under the sanitizers, where the sizes above 7 run for the determinant only.
constexpr Sweep kSweeps[] = {{0, 2, 2}, {1, 8, 8}, {2, 12, 12}, {3, 10, 10}, {4, 10, 8},
                             {5, 8, 4}, {6, 4, 2}, {7, 2, 1},   {8, 1, 1},   {9, 1, 0}};

TEST(Determinant, MatchesTheRecursion) {
    for (const Sweep& sweep : kSweeps) {
        const int n = sweep.n;
        if (kSanitized && n > 8) continue;
        const int inverses = kSanitized && n > 7 ? 0 : sweep.inverses;
        for (Kind kind :
             {Kind::special, Kind::integers, Kind::singular, Kind::ordinary, Kind::huge}) {
            // The largest sizes take the kinds richest in special values and exact zeros.
            if (n >= 7 && (kind == Kind::ordinary || kind == Kind::huge)) continue;
            if (n >= 8 && kind == Kind::singular) continue;
            for (int i = 0; i < sweep.determinants; ++i) {
                const uint64_t seed = static_cast<uint64_t>(n) * 1000 +
                                      static_cast<uint64_t>(i) * 10 + static_cast<uint64_t>(kind);
                SCOPED_TRACE(std::string(kindName(kind)) + " n=" + std::to_string(n) +
                             " seed=" + std::to_string(seed));
                const Grid g = makeGrid(kind, n, seed);
                const std::vector<double> a = flatten(g);
                const MatrixPtr m = Matrix::initWithArray(g, n, n);
                const double expected = oracle::getDeterminant(m);
                EXPECT_TRUE(sameNumber(m->getDeterminant(), expected));
                for (const kernels::KernelSet* set : kernels::availableKernelSets())
                    for (int low : kLowGroups)
                        EXPECT_TRUE(sameBits(
                            drivers::expansionDeterminant(a, n, set->expandLevel, low), expected))
                            << set->name << " low group " << low;
                if (i >= inverses) continue;

                const MatrixPtr inverse = m->inverse();
                MatrixPtr cofactors;
                const MatrixPtr expectedInverse = oracle::inverse(m, cofactors);
                if (expectedInverse) {
                    EXPECT_TRUE(sameMatrix(inverse, n, n, *expectedInverse->matrix()));
                } else {
                    EXPECT_EQ(inverse, nullptr);
                }
                // Every minor, also where the inverse does not show it (a zero, infinite or NaN
                // determinant): the cofactor times its sign.
                std::vector<double> expectedMinors(a.size());
                for (int r = 0; r < n; ++r)
                    for (int c = 0; c < n; ++c)
                        expectedMinors[static_cast<std::size_t>(r * n + c)] =
                            read(cofactors, r, c) * ((r + c) % 2 == 0 ? 1.0 : -1.0);
                expectMinors(a, n, expected, expectedMinors, kLowGroups);
            }
        }
    }
}

// Beyond the recursion's reach, against the plain table over column masks, which the test
// above ties to the recursion where both run.
TEST(Determinant, LargerSizesMatchThePlainLevels) {
    for (int n = 3; n <= (kSanitized ? 7 : 9); ++n)
        for (Kind kind : {Kind::special, Kind::integers}) {
            const std::vector<double> a = flatten(makeGrid(kind, n, 77 + static_cast<uint64_t>(n)));
            const MatrixPtr m =
                Matrix::initWithArray(makeGrid(kind, n, 77 + static_cast<uint64_t>(n)), n, n);
            ASSERT_TRUE(sameBits(levelsDeterminant(a, n), oracle::getDeterminant(m)));
        }
    for (int n = 10; n <= 14; ++n) {
        for (Kind kind :
             {Kind::special, Kind::ordinary, Kind::integers, Kind::singular, Kind::huge}) {
            const uint64_t seed =
                5000 + static_cast<uint64_t>(n) * 10 + static_cast<uint64_t>(kind);
            SCOPED_TRACE(std::string(kindName(kind)) + " n=" + std::to_string(n));
            const std::vector<double> a = flatten(makeGrid(kind, n, seed));
            const double expected = levelsDeterminant(a, n);
            for (const kernels::KernelSet* set : kernels::availableKernelSets())
                for (int low : kLowGroups)
                    EXPECT_TRUE(sameBits(drivers::expansionDeterminant(a, n, set->expandLevel, low),
                                         expected))
                        << set->name << " low group " << low;
            if (n > 11) continue;
            std::vector<double> expectedMinors(a.size());
            for (int r = 0; r < n; ++r)
                for (int c = 0; c < n; ++c)
                    expectedMinors[static_cast<std::size_t>(r * n + c)] =
                        levelsDeterminant(withoutRowAndColumn(a, n, r, c), n - 1);
            expectMinors(a, n, expected, expectedMinors, kSomeLowGroups);
        }
    }
}

// From 20 x 20 on, the levels live in mappings of their own: the same values must come out.
TEST(Determinant, MappedLevelsAtTwentyColumns) {
    constexpr int n = 20;
    // A signed permutation: every minor is 0 or +-1, so the expansion is exact; the inverse is
    // the transpose.
    std::mt19937_64 rng(2024);
    std::vector<int> to(n);
    for (int i = 0; i < n; ++i)
        to[static_cast<std::size_t>(i)] = i;
    std::shuffle(to.begin(), to.end(), rng);
    Grid g(n, Row(n, 0.0));
    int swaps = 0;
    for (int i = 0; i < n; ++i) {
        const double sign = (rng() & 1) != 0 ? -1.0 : 1.0;
        swaps += sign < 0;
        g[static_cast<std::size_t>(i)][static_cast<std::size_t>(to[static_cast<std::size_t>(i)])] =
            sign;
    }
    std::vector<int> seen = to;  // parity of the permutation by counting inversions
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            swaps += seen[static_cast<std::size_t>(i)] > seen[static_cast<std::size_t>(j)];
    const MatrixPtr m = Matrix::initWithArray(g, n, n);
    EXPECT_TRUE(sameNumber(m->getDeterminant(), swaps % 2 == 0 ? 1.0 : -1.0));

    if (kSanitized) return;  // the rest takes seconds there
    const MatrixPtr inverse = m->inverse();
    ASSERT_NE(inverse, nullptr);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            EXPECT_EQ(inverse->getElementAtRow(i, j),
                      g[static_cast<std::size_t>(j)][static_cast<std::size_t>(i)])
                << i << ", " << j;
    for (Kind kind : {Kind::special, Kind::integers}) {
        const std::vector<double> a =
            flatten(makeGrid(kind, n, 9000 + static_cast<uint64_t>(kind)));
        const double expected = levelsDeterminant(a, n);
        for (const kernels::KernelSet* set : kernels::availableKernelSets())
            EXPECT_TRUE(sameBits(drivers::expansionDeterminant(a, n, set->expandLevel), expected))
                << kindName(kind) << " " << set->name;
    }
}

// The memory the expansions say they need, against the formula of the header worked by hand: none
// on the stack, then the copy, the binomials, the rows' scratch at each low group size and the
// tables, exact up to the largest size that runs and one beyond, saturating past 2^64.
TEST(ExactMemory, IsTheDocumentedFormula) {
    struct Expected {
        int32_t n;
        uint64_t determinant;
        uint64_t inverse;
    };
    const Expected table[] = {
        {-5, 0, 0},
        {0, 0, 0},
        {1, 0, 8},  // on the stack, but for an inverse's result
        {6, 0, 288},
        {7, 0, 392},
        {8, 0, 512},
        {9, 0, 648},  // both in the thread's kept scratch up to 16 x 16, but for the result
        {12, 0, 1152},
        {16, 0, 2048},
        {17, 1090328, 1483912},  // low group of 10
        {18, 1520832, 2303936},
        {19, 5219848, 6703672},  // of 12
        {24, 47994896, 91270608},
        {60, 1892233305049638320u, 3784466610087478704u},
        {61, 3723426826054142808u, 7446853652096291048u},
        {70, UINT64_MAX, UINT64_MAX},
        {std::numeric_limits<int32_t>::max(), UINT64_MAX, UINT64_MAX},
    };
    for (const Expected& e : table) {
        EXPECT_EQ(Matrix::exactDeterminantMemory(e.n), e.determinant) << e.n;
        EXPECT_EQ(Matrix::exactInverseMemory(e.n), e.inverse) << e.n;
    }
}

}  // namespace
}  // namespace velkar
