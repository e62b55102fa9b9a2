// Element-wise sums and differences, and the scalar operations.
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "Velkar/Matrix.h"
#include "oracle/elementwise.h"
#include "oracle/operations.h"
#include "random_matrices.h"
#include "test_util.h"

namespace velkar {
namespace {

using test::sameMatrix;
using test::sameResult;

// Checks the results of Matrix arithmetic bit for bit, signed zeros, infinities and NaNs included.
// A table of hand-worked cases comes first; in it each lambda builds its own operands and
// test::givesResult compares the outcome with the expected grid and shape. Separate tests then
// cover grids that were changed through matrix() and no longer fit their shape, and operands that
// must keep their own storage. The differential tests run each operation of
// oracle::kElementwiseOperations beside its plain version on the same operands, so an operation
// added to that list is tested here without new code.
constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN is unequal even to itself, so a grid that expects kNaN cannot be checked with operator==;
// such cases go through the test helpers.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

MatrixPtr m2x3() {
    return Matrix::initWithArray({{1, 2, 3}, {4, 5, 6}}, 2, 3);
}
// The column count comes from the values, so a 1 x n operand cannot disagree with its own shape:
// row({5.0, kInf}) is 1 x 2.
MatrixPtr row(std::vector<double> values) {
    const auto n = static_cast<int32_t>(values.size());
    return Matrix::initWithArray({values}, 1, n);
}

using Case = test::ResultCase;

class ArithmeticCases : public ::testing::TestWithParam<Case> {};

TEST_P(ArithmeticCases, GivesExactResult) {
    EXPECT_TRUE(test::givesResult(GetParam()));
}

// Cases that end in {} without a shape are those whose operands cannot be combined; Grid{} with a
// shape expects a real matrix that has no rows. An absent scalar acts as 0.0, which shows in the
// signs: -0.0 + 0.0 is 0.0, -0.0 - 0.0 stays -0.0, and dividing 2.0 by it gives inf. Division
// multiplies by the rounded reciprocal, so 49.0 / 49.0 gives 1 - 2^-53 and not 1. The names go to
// GoogleTest as they are, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Arithmetic, ArithmeticCases,
    ::testing::Values(
        Case{"add", [] { return m2x3()->addMatrix(m2x3()->multiplyScalar(10.0)); },
             Grid{{11, 22, 33}, {44, 55, 66}}, 2, 3},
        Case{"add_itself", [] {
                 // Receiver and operand are the same object here, so an implementation that wrote
                 // into either one would read its own output.
                 auto m = m2x3();
                 return m->addMatrix(m);
             },
             Grid{{2, 4, 6}, {8, 10, 12}}, 2, 3},
        Case{"add_transposed_shape",
             [] { return m2x3()->addMatrix(Matrix::initWithValue(1.0, 3, 2)); }, {}},
        Case{"add_fewer_columns",
             [] { return m2x3()->addMatrix(Matrix::initWithValue(1.0, 2, 2)); }, {}},
        Case{"subtract_other_shape",
             [] { return m2x3()->subtractMatrix(Matrix::initWithValue(1.0, 3, 2)); }, {}},
        Case{"add_null", [] { return m2x3()->addMatrix(nullptr); }, {}},
        Case{"subtract_null", [] { return m2x3()->subtractMatrix(nullptr); }, {}},
        Case{"add_null_to_empty", [] { return Matrix::init()->addMatrix(nullptr); }, Grid{}, 0,
             0},
        Case{"subtract_null_from_empty",
             [] { return Matrix::initWithValue(1.0, 0, 0)->subtractMatrix(nullptr); }, Grid{}, 0,
             0},
        Case{"add_empty_rows",
             [] {
                 return Matrix::initWithValue(1.0, 2, 0)->addMatrix(
                     Matrix::initWithValue(2.0, 2, 0));
             },
             Grid{{}, {}}, 2, 0},
        Case{"subtract_itself_zeroes_finite_only",
             [] {
                 // x - x is 0.0 for finite x, for -0.0 too, but inf - inf and NaN - NaN are NaN. A
                 // shortcut that returned zeros for a matrix minus itself would fail on the last
                 // three elements.
                 auto m = row({1.5, -0.0, 0.0, kInf, -kInf, kNaN});
                 return m->subtractMatrix(m);
             },
             Grid{{0.0, 0.0, 0.0, kNaN, kNaN, kNaN}}, 1, 6},
        Case{"subtract_signed_zeros",
             [] { return row({0.0, -0.0, -0.0, 0.0})->subtractMatrix(row({0.0, 0.0, -0.0, -0.0})); },
             Grid{{0.0, -0.0, 0.0, 0.0}}, 1, 4},
        Case{"add_scalar_zero_clears_negative_zero",
             [] { return row({-0.0, 0.0, 2.5, -kInf})->addScalar(0.0); },
             Grid{{0.0, 0.0, 2.5, -kInf}}, 1, 4},
        Case{"add_absent_scalar", [] { return row({-0.0, 1.0})->addScalar(std::nullopt); },
             Grid{{0.0, 1.0}}, 1, 2},
        Case{"subtract_scalar_zero_keeps_negative_zero",
             [] { return row({-0.0, 0.0, 2.5})->subtractScalar(0.0); }, Grid{{-0.0, 0.0, 2.5}}, 1,
             3},
        Case{"subtract_absent_scalar",
             [] { return row({-0.0, 0.0})->subtractScalar(std::nullopt); }, Grid{{-0.0, 0.0}}, 1,
             2},
        Case{"subtract_negative_zero_scalar",
             [] { return row({-0.0, 0.0})->subtractScalar(-0.0); }, Grid{{0.0, 0.0}}, 1, 2},
        Case{"subtract_scalar", [] { return row({5.0, kInf})->subtractScalar(kInf); },
             Grid{{-kInf, kNaN}}, 1, 2},
        Case{"multiply_absent_scalar",
             [] { return row({3.0, -2.0, kInf})->multiplyScalar(std::nullopt); },
             Grid{{0.0, -0.0, kNaN}}, 1, 3},
        Case{"multiply_scalar_overflows", [] { return row({1e308, -1e308})->multiplyScalar(10.0); },
             Grid{{kInf, -kInf}}, 1, 2},
        Case{"divide_rounds_reciprocal_first", [] { return row({49.0})->divideScalar(49.0); },
             Grid{{1.0 - 0x1p-53}}, 1, 1},
        Case{"divide_exact", [] { return row({1.0, 3.0})->divideScalar(2.0); }, Grid{{0.5, 1.5}},
             1, 2},
        Case{"divide_by_zero", [] { return row({2.0, -2.0, 0.0})->divideScalar(0.0); },
             Grid{{kInf, -kInf, kNaN}}, 1, 3},
        Case{"divide_by_absent", [] { return row({2.0, -0.0})->divideScalar(std::nullopt); },
             Grid{{kInf, kNaN}}, 1, 2},
        Case{"divide_by_negative_zero",
             [] { return row({2.0, -2.0, 0.0})->divideScalar(-0.0); }, Grid{{-kInf, kInf, kNaN}},
             1, 3},
        Case{"square", [] { return row({-3.0, -0.0, 1e200, kNaN, 0.5})->squareElements(); },
             Grid{{9.0, 0.0, kInf, kNaN, 0.25}}, 1, 5},
        Case{"no_rows_keeps_columns",
             [] { return Matrix::initWithValue(1.0, 0, 3)->divideScalar(2.0); }, Grid{}, 0, 3},
        Case{"square_no_rows",
             [] { return Matrix::initWithValue(1.0, 0, 3)->squareElements(); }, Grid{}, 0, 3},
        Case{"negative_counts_kept",
             [] { return Matrix::initWithValue(1.0, 2, -4)->addScalar(1.0); }, Grid{{}, {}}, 2,
             -4},
        Case{"square_of_long_rows",
             [] {
                 // Row 0 grows to three elements while the shape stays 2 x 2. The result follows
                 // the shape, so the square of the extra 5.0 must not appear.
                 auto m = Matrix::initWithArray({{1, 2}, {3, 4}}, 2, 2);
                 (*m->matrix())[0].push_back(5.0);
                 return m->squareElements();
             },
             Grid{{1, 4}, {9, 16}}, 2, 2}),
    [](const auto& info) { return info.param.name; });

// A grid changed through matrix(): row 0 short, row 2 missing; both read as 0.0.
TEST(ArithmeticBrokenGrid, MissingElementsReadAsZero) {
    auto m = Matrix::initWithArray({{1, 2}, {3, 4}, {5, 6}}, 3, 2);
    (*m->matrix())[0].resize(1);
    m->matrix()->pop_back();
    // Filling with -0.0 makes the sign show how a missing element was read: 0.0 + -0.0 is 0.0,
    // while an element read as -0.0 would have given -0.0.
    const auto full = Matrix::initWithValue(-0.0, 3, 2);
    EXPECT_TRUE(sameMatrix(m->addMatrix(full), 3, 2, {{1, 0.0}, {3, 4}, {0.0, 0.0}}));
    EXPECT_TRUE(sameMatrix(full->subtractMatrix(m), 3, 2, {{-1, -0.0}, {-3, -4}, {-0.0, -0.0}}));
    // A missing 0.0 times -2.0 is -0.0, so the sign proves that missing elements are multiplied
    // and not just filled with 0.0.
    EXPECT_TRUE(sameMatrix(m->multiplyScalar(-2.0), 3, 2, {{-2, -0.0}, {-6, -8}, {-0.0, -0.0}}));
    EXPECT_TRUE(sameMatrix(m->squareElements(), 3, 2, {{1, 0}, {9, 16}, {0, 0}}));
}

TEST(ArithmeticOwnership, NeitherOperandChanges) {
    const auto a = m2x3();
    const auto b = m2x3()->multiplyScalar(-1.0);
    // These are copies of the grids, not pointers to them, so a later write to an operand cannot
    // change the values it is compared with.
    const Grid beforeA = *a->matrix(), beforeB = *b->matrix();
    const std::vector<MatrixPtr> results{
        a->addMatrix(b),        a->subtractMatrix(b), a->addScalar(1.0),  a->subtractScalar(1.0),
        a->multiplyScalar(2.0), a->divideScalar(2.0), a->squareElements()};
    for (const auto& r : results) {
        ASSERT_NE(r, nullptr);
        EXPECT_NE(r->matrix(), a->matrix());
        EXPECT_NE(r->matrix(), b->matrix());
    }
    EXPECT_TRUE(test::sameGrid(*a->matrix(), beforeA));
    EXPECT_TRUE(test::sameGrid(*b->matrix(), beforeB));
}

// Every operation against its plain version, bit for bit, on full and broken grids of many shapes
// and scalars rich in special values; neither operand is ever changed.
TEST(ArithmeticDifferential, MatchesPlainVersion) {
    test::SpecialValues values(0xa11ce);
    const auto shapes = test::differentialShapes();
    for (const test::Shape shape : shapes) {
        for (const MatrixPtr& m : test::receiversOf(values, shape)) {
            SCOPED_TRACE(::testing::Message() << shape.rows << "x" << shape.columns);
            const Grid before = test::snapshot(m);
            // Besides fresh matrices of the same shape, the operands include the receiver itself,
            // null, the transposed shape and one column too many. When rows equal columns the
            // transposed shape fits, so that operand then tests a valid sum.
            std::vector<MatrixPtr> others = test::receiversOf(values, shape);
            others.push_back(m);
            others.push_back(nullptr);
            others.push_back(test::randomMatrix(values, {shape.columns, shape.rows}));
            others.push_back(test::randomMatrix(values, {shape.rows, shape.columns + 1}));
            std::vector<Number> scalars{std::nullopt, 0.0, -0.0, kInf, -kInf, kNaN, -1.0, 49.0};
            for (int k = 0; k < 6; ++k)
                scalars.push_back(values());
            for (const oracle::ElementwiseOperation& op : oracle::kElementwiseOperations) {
                SCOPED_TRACE(op.name);
                const std::vector<MatrixPtr> withOthers = op.takesMatrix ? others : std::vector{m};
                const std::vector<Number> withNumbers =
                    op.takesNumber ? scalars : std::vector<Number>{std::nullopt};
                for (const MatrixPtr& other : withOthers) {
                    const Grid otherBefore = other ? test::snapshot(other) : Grid{};
                    for (const Number& x : withNumbers)
                        EXPECT_TRUE(sameResult(op.library(*m, other, x), op.plain(*m, other, x)));
                    if (other) {
                        EXPECT_TRUE(test::sameGrid(test::snapshot(other), otherBefore));
                    }
                }
            }
            EXPECT_TRUE(test::sameGrid(test::snapshot(m), before)) << "receiver changed";
        }
    }
}

// Results of more than a megabyte, whose rows are made resident up front before they are filled.
TEST(ArithmeticDifferential, LargeResultsMatchPlainVersion) {
    test::SpecialValues values(0xb16);
    // 380 x 420 doubles take 1,276,800 bytes, just above the 1,048,576 of one megabyte; a smaller
    // shape could miss the path this test is for.
    const test::Shape shape{380, 420};
    const auto receivers = test::receiversOf(values, shape);
    // The operand is also the first receiver, so the first pass combines a large matrix with
    // itself.
    const MatrixPtr& other = receivers[0];
    for (const MatrixPtr& m : receivers)
        for (const oracle::ElementwiseOperation& op : oracle::kElementwiseOperations)
            EXPECT_TRUE(sameResult(op.library(*m, other, -0.75), op.plain(*m, other, -0.75)))
                << op.name;
}

}  // namespace
}  // namespace velkar
