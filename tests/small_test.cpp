// Small matrices: every operation at every size from 0 up, across the sizes where the library
// switches from its straight-line and stack paths to the general drivers, against the plain
// versions bit for bit, on random inputs rich in special values and on grids that break the grid
// limit (short, long and missing rows).
// Runs the kernels the library chooses.
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Velkar/Matrix.h"
#include "Velkar/detail/small.h"
#include "oracle/determinant.h"
#include "oracle/elementwise.h"
#include "oracle/elimination.h"
#include "oracle/operations.h"
#include "oracle/product.h"
#include "oracle/statistics.h"
#include "random_matrices.h"
#include "test_util.h"

namespace velkar {
namespace {

using test::sameBits;
using test::sameNumber;
using test::sameResult;
using test::SpecialValues;

// The n x n elements of m, row-major, as every operation reads them: a missing one as 0.0.
std::vector<double> dense(const MatrixPtr& m, int32_t n) {
    std::vector<double> a;
    for (int32_t r = 0; r < n; ++r)
        for (int32_t c = 0; c < n; ++c)
            a.push_back(m->getElementAtRow(r, c).value_or(0.0));
    return a;
}

// A rows x columns matrix of row-major values, or no matrix.
MatrixPtr fromDense(const std::optional<std::vector<double>>& v, int32_t rows, int32_t columns) {
    if (!v) return nullptr;
    Grid g(static_cast<std::size_t>(rows));
    for (int32_t r = 0; r < rows; ++r)
        g[static_cast<std::size_t>(r)].assign(v->begin() + r * columns,
                                              v->begin() + (r + 1) * columns);
    return Matrix::initWithArray(g, rows, columns);
}

// The receivers of size n: random values rich in special cases, full and with a broken grid
// limit; one mostly of ordinary values with a heavy diagonal, whose elimination and inverse are
// ordinary numbers; and one of small integers.
std::vector<MatrixPtr> receivers(SpecialValues& values, int32_t n) {
    std::vector<MatrixPtr> out = test::receiversOf(values, {n, n});
    SpecialValues ordinary(values.engine()(), 0.02);
    const MatrixPtr m = test::randomMatrix(ordinary, {n, n});
    for (int32_t i = 0; i < n; ++i)
        m->setElementAtRow(i, i, m->getElementAtRow(i, i).value_or(0.0) + 4.0 * n);
    out.push_back(m);
    // Small integers: magnitudes tie often, so the pivot search's choice among equals shows.
    Grid ties(static_cast<std::size_t>(n), Row(static_cast<std::size_t>(n)));
    for (Row& row : ties)
        for (double& x : row)
            x = static_cast<double>(static_cast<int>(values.engine()() % 7) - 3);
    out.push_back(Matrix::initWithArray(ties, n, n));
    return out;
}

struct Case {
    const char* name;
    int32_t largest;
    std::function<::testing::AssertionResult(const MatrixPtr& a, int32_t n, SpecialValues& values)>
        check;
};

::testing::AssertionResult both(::testing::AssertionResult first,
                                ::testing::AssertionResult second) {
    return first ? second : first;
}

std::vector<Case> cases() {
    std::vector<Case> all = {
        {"multiplyMatrix", 20,
         [](const MatrixPtr& a, int32_t n, SpecialValues& values) {
             const MatrixPtr b = test::randomMatrix(values, {n, n});
             const MatrixPtr wide = test::randomMatrix(values, {n, 3});
             return both(sameResult(a->multiplyMatrix(b), oracle::multiplyMatrix(*a, b)),
                         sameResult(a->multiplyMatrix(wide), oracle::multiplyMatrix(*a, wide)));
         }},
        {"transpose", 20,
         [](const MatrixPtr& a, int32_t, SpecialValues&) {
             return sameResult(a->transpose(), oracle::transpose(*a));
         }},
        {"statistics", 20,
         [](const MatrixPtr& a, int32_t n, SpecialValues&) {
             for (int32_t i = 0; i < n; ++i) {
                 for (::testing::AssertionResult result :
                      {sameNumber(a->sumRowAtIndex(i), oracle::sumRowAtIndex(*a, i)),
                       sameNumber(a->sumColumnAtIndex(i), oracle::sumColumnAtIndex(*a, i)),
                       sameNumber(a->meanAtRowIndex(i), oracle::meanAtRowIndex(*a, i)),
                       sameNumber(a->meanAtColumnIndex(i), oracle::meanAtColumnIndex(*a, i)),
                       sameNumber(a->standardDevAtRowIndex(i),
                                  oracle::standardDevAtRowIndex(*a, i)),
                       sameNumber(a->standardDevAtColumnIndex(i),
                                  oracle::standardDevAtColumnIndex(*a, i))})
                     if (!result) return result << " at index " << i;
             }
             return ::testing::AssertionSuccess();
         }},
        // The recursion itself up to 7 x 7, its table beyond (the same values, tested in the
        // determinant's own suite).
        {"getDeterminant", 16,
         [](const MatrixPtr& a, int32_t n, SpecialValues&) {
             const double expected =
                 n <= 7 ? oracle::getDeterminant(a) : oracle::levelsDeterminant(dense(a, n), n);
             return sameNumber(a->getDeterminant(), expected);
         }},
        {"inverse", 11,
         [](const MatrixPtr& a, int32_t n, SpecialValues&) {
             if (n <= 6) {
                 MatrixPtr cofactors;
                 return sameResult(a->inverse(), oracle::inverse(a, cofactors));
             }
             return sameResult(a->inverse(),
                               fromDense(oracle::levelsInverse(dense(a, n), n), n, n));
         }},
        {"determinantByElimination", 20,
         [](const MatrixPtr& a, int32_t n, SpecialValues&) {
             return sameNumber(a->determinantByElimination(),
                               oracle::determinantByElimination(dense(a, n), n));
         }},
        {"inverseByElimination", 20,
         [](const MatrixPtr& a, int32_t n, SpecialValues&) {
             return sameResult(a->inverseByElimination(),
                               fromDense(oracle::inverseByElimination(dense(a, n), n), n, n));
         }},
        {"solve", 20,
         [](const MatrixPtr& a, int32_t n, SpecialValues& values) {
             auto result = ::testing::AssertionSuccess();
             for (const int32_t m : {1, 3, 0}) {
                 MatrixPtr b = test::randomMatrix(values, {n, m});
                 if (m == 3) test::breakGridLimit(values, b);
                 const auto x = oracle::solve(
                     dense(a, n), static_cast<std::size_t>(n),
                     [&] {
                         std::vector<double> v;
                         for (int32_t r = 0; r < n; ++r)
                             for (int32_t c = 0; c < m; ++c)
                                 v.push_back(oracle::gridElement(*b, r, c));
                         return v;
                     }(),
                     static_cast<std::size_t>(m));
                 result = sameResult(a->solve(b), fromDense(x, n, m));
                 if (!result) return result << " with " << m << " columns";
             }
             return result;
         }},
    };
    for (const oracle::ElementwiseOperation& op : oracle::kElementwiseOperations)
        all.push_back({op.name, 20, [op](const MatrixPtr& a, int32_t n, SpecialValues& values) {
                           const MatrixPtr b = test::randomMatrix(values, {n, n});
                           const double x = values();
                           return sameResult(op.library(*a, b, x), op.plain(*a, b, x));
                       }});
    return all;
}

TEST(SmallMatrices, EveryOperationAtEverySizeMatchesThePlainVersion) {
    SpecialValues values(2026);
    for (const Case& c : cases())
        for (int32_t n = 0; n <= c.largest; ++n)
            for (const MatrixPtr& a : receivers(values, n)) {
                const Grid before = test::snapshot(a);
                EXPECT_TRUE(c.check(a, n, values)) << c.name << " at n = " << n;
                EXPECT_TRUE(test::sameGrid(*a->matrix(), before)) << c.name << " changed a";
            }
}

// Products of every count of rows and columns up to one past the stack kernels' largest, full
// grids (which those kernels take) and broken ones (which they leave to the general path): the
// counts where the vector kernels split rows into passes, pair rows and mask their last columns.
// The steps of k only set how long each sum runs.
TEST(SmallMatrices, ProductsOfEveryShapeUpToSeventeenMatchThePlainVersion) {
    for (const double specialShare : {0.3, 0.02}) {
        SpecialValues values(21, specialShare);
        for (int32_t rows = 1; rows <= 17; ++rows)
            for (const int32_t inner : {1, 2, 5, 16, 17})
                for (int32_t columns = 1; columns <= 17; ++columns) {
                    const MatrixPtr a = test::randomMatrix(values, {rows, inner});
                    const MatrixPtr b = test::randomMatrix(values, {inner, columns});
                    if ((rows + inner + columns) % 5 == 0) test::breakGridLimit(values, b);
                    EXPECT_TRUE(sameResult(a->multiplyMatrix(b), oracle::multiplyMatrix(*a, b)))
                        << rows << " x " << inner << " by " << inner << " x " << columns
                        << ", special share " << specialShare;
                }
    }
}

// Transposes of shapes with odd and even counts of rows and columns, full and broken, up to and
// past the 64 source rows that the small transpose takes in one tile, and across the sides of
// the one made in 2 x 2 blocks on the stack (12 to 16).
TEST(SmallMatrices, TransposesOfOddAndEvenShapesMatchThePlainVersion) {
    SpecialValues values(22);
    const int32_t counts[] = {1, 2, 3, 7, 8, 9, 11, 12, 13, 15, 16, 17, 31, 32, 33, 64, 65};
    for (const int32_t rows : counts)
        for (const int32_t columns : counts)
            for (const MatrixPtr& a : test::receiversOf(values, {rows, columns}))
                EXPECT_TRUE(sameResult(a->transpose(), oracle::transpose(*a)))
                    << rows << " x " << columns;
}

// The expansion's fixed cases at the sizes that take the straight-line code: signed zeros, the
// closed form's two products and the alternation of + and -.
TEST(SmallMatrices, ExactDeterminantAndInverseKeepTheirRoundings) {
    const auto m = [](const Grid& g) {
        return Matrix::initWithArray(g, static_cast<int32_t>(g.size()),
                                     static_cast<int32_t>(g.size()));
    };
    EXPECT_TRUE(sameNumber(m({{-0.0}})->getDeterminant(), 0.0));
    EXPECT_TRUE(sameBits(*m({{-0.0}})->getDeterminant(), 0.0));
    EXPECT_EQ(m({{-0.0}})->inverse(), nullptr);
    EXPECT_TRUE(sameNumber(m({{4, 7}, {2, 6}})->getDeterminant(), 10.0));
    EXPECT_TRUE(test::sameMatrix(m({{4, 7}, {2, 6}})->inverse(), 2, 2,
                                 {{0.6000000000000001, -0.7000000000000001}, {-0.2, 0.4}}));
    EXPECT_TRUE(
        test::sameMatrix(m({{2, 0}, {0, 4}})->inverse(), 2, 2, {{0.5, -0.0}, {-0.0, 0.25}}));
    EXPECT_TRUE(test::sameMatrix(m({{2, 0, 1}, {1, 3, 2}, {1, 1, 2}})->inverse(), 3, 3,
                                 {{0.6666666666666666, 0.16666666666666666, -0.5},
                                  {-0.0, 0.5, -0.5},
                                  {-0.3333333333333333, -0.3333333333333333, 1.0}}));
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    const MatrixPtr inverse = m({{nan, 1}, {1, 1}})->inverse();
    ASSERT_NE(inverse, nullptr);
    for (const Row& row : *inverse->matrix())
        for (const double x : row)
            EXPECT_TRUE(std::isnan(x));
}

// The determinant's fast sizes make their Number from optional<double>'s layout; it must be the
// Number the constructor makes, for every kind of value.
TEST(SmallMatrices, NumbersMadeInRegistersAreOrdinaryNumbers) {
    using limits = std::numeric_limits<double>;
    for (const double v : {0.0, -0.0, 1.5, -3.25, limits::infinity(), -limits::infinity(),
                           limits::quiet_NaN(), limits::denorm_min(), limits::max()}) {
        Number n = detail::presentNumber(v);
        ASSERT_TRUE(n.has_value()) << v;
        EXPECT_TRUE(sameBits(*n, v)) << v;
        if (!std::isnan(v)) {
            EXPECT_EQ(n, Number(v));
        }
        n.reset();
        EXPECT_FALSE(n.has_value());
    }
}

}  // namespace
}  // namespace velkar
