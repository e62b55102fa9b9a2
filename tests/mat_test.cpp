// The Mat value type: every operator against the Matrix member it calls, value semantics,
// construction from foreign storage, errors, element and row access, text.
#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "Velkar/Velkar.h"
#include "random_matrices.h"
#include "test_util.h"

namespace velkar {
namespace {

using test::SpecialValues;

constexpr double kInf = std::numeric_limits<double>::infinity();
// Its sign bit counts later: EqualityFollowsIeeeAndSameBitsTheBits compares a Mat holding this
// value with one holding its negation and expects different bits.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// What the header promises about the type itself.
static_assert(sizeof(Mat) == sizeof(MatrixPtr));
// A growing std::vector moves its elements only if the move constructor is noexcept or there is no
// copy constructor. Mat can be copied, so without noexcept each reallocation would copy whole
// grids.
static_assert(std::is_nothrow_move_constructible_v<Mat> && std::is_nothrow_move_assignable_v<Mat>);
static_assert(std::is_copy_constructible_v<Mat> && std::is_copy_assignable_v<Mat>);
// No silent conversion from the quiet API's pointer, and no operator/ (divideScalar says what it
// does).
static_assert(!std::is_convertible_v<MatrixPtr, Mat>);
// Constructible but, by the assertion above, not convertible: together the two say the constructor
// is explicit. Mat(p) compiles, while passing p where a Mat is expected does not.
static_assert(std::is_constructible_v<Mat, MatrixPtr>);
// The test has to be a concept with a template parameter. An invalid expression in a requires
// clause gives false only while substituting a template argument; written directly on Mat it would
// be a compile error.
template <class T>
concept Divisible = requires(T a) {
    a / 2.0;
};
template <class T>
concept DivisibleInPlace = requires(T a) {
    a /= 2.0;
};
static_assert(!Divisible<Mat> && !DivisibleInPlace<Mat>);
// A row span of a temporary would dangle, so it is not offered.
template <class T>
concept HasRows = requires(T&& a) {
    // T carries the value category. With T = const Mat& the forward yields an lvalue, with T = Mat
    // it yields an rvalue, so HasRows<Mat> asks about a temporary and HasRows<Mat&> about a named
    // object.
    std::forward<T>(a).row(0);
    std::forward<T>(a).rowSpans();
};
static_assert(HasRows<const Mat&> && HasRows<Mat&>);
// Writing needs an lvalue that is not const, so of the three forms asserted below only Mat&
// qualifies. A writable span of a temporary would outlive the grid it writes to.
template <class T>
concept HasWritableRows = requires(T&& a) {
    std::forward<T>(a).writableRow(0);
};
static_assert(HasWritableRows<Mat&> && !HasWritableRows<const Mat&> && !HasWritableRows<Mat>);
static_assert(!HasRows<Mat> && !HasRows<const Mat>);
static_assert(std::forward_iterator<Mat::RowIterator>);
// Dereferencing yields the span itself, a view by value. Copying a row out of the range therefore
// copies a pointer and a length, not the elements.
static_assert(std::same_as<std::iter_value_t<Mat::RowIterator>, std::span<const double>>);

// Equal shapes and every element the same 64 bits, any NaN equal to any NaN. A Mat made from a
// grid with short rows holds whole rows, so its product may take another kernel than the
// member's on the short grid; where two NaNs meet, which one a result carries is the one thing
// the kernels leave open.
bool sameBitsAnyNaN(const Mat& a, const Mat& b) {
    // Both counts are compared first because the loops rely on them: b.row(i) must exist for each
    // i, and y is indexed up to x.size(). Shapes without elements, such as 3 x 0, are equal once
    // the counts agree.
    if (a.rows() != b.rows() || a.columns() != b.columns()) return false;
    for (Mat::Index i = 0; i < a.rows(); ++i) {
        const auto x = a.row(i);
        const auto y = b.row(i);
        // test::sameBits on two doubles lets any NaN match any other. The sameBits for two Mats
        // used elsewhere in these tests is stricter and tells a NaN from its negation.
        for (std::size_t j = 0; j < x.size(); ++j)
            if (!test::sameBits(x[j], y[j])) return false;
    }
    return true;
}

// The same outcome: the Mat holds the member's matrix (NaNs aside, as above), or the Mat call
// threw where the member gave no matrix.
::testing::AssertionResult sameAsMember(const std::function<Mat()>& viaMat,
                                        const MatrixPtr& member) {
    try {
        // The Mat expression arrives as a function so that it runs inside this try block;
        // evaluated by the caller, its exception would end the test before it could be compared
        // with the member's result.
        const Mat result = viaMat();
        if (!member) return ::testing::AssertionFailure() << "Mat gave a matrix, the member none";
        // The member's result goes through the Mat constructor as well, which gives it whole rows
        // before the comparison. Should that constructor throw, member is not null and the handler
        // below reports a failure.
        if (!sameBitsAnyNaN(result, Mat(member)))
            return ::testing::AssertionFailure() << "differs from the member:\n"
                                                 << result << "member:\n"
                                                 << Mat(member);
        return ::testing::AssertionSuccess();
    } catch (const std::exception& e) {
        if (member)
            return ::testing::AssertionFailure() << "Mat threw \"" << e.what() << "\"; the member "
                                                 << "gave a matrix";
        // Any std::exception counts as the counterpart of a null result here. The exact types and
        // messages are checked in ShapeErrorsNameTheOperationAndTheShapes and SingularErrors.
        return ::testing::AssertionSuccess();
    }
}

// One operator or method and the member it stands for. b has a's shape, or a.columns() rows for
// the product; s is a scalar.
struct Operation {
    // More than a label: EveryOperatorIsItsMemberBitForBit looks for "nverse" and "solve" in it to
    // restrict an operation to square shapes, so renaming an entry can change the shapes it runs
    // on.
    const char* name;
    std::function<Mat(const Mat& a, const Mat& b, double s)> viaMat;
    std::function<MatrixPtr(const MatrixPtr& a, const MatrixPtr& b, double s)> viaMember;
    // Decides the shape of b: true gives it a.columns() rows and its own column count, false gives
    // it a's shape. It is set for solve too, whose right-hand side also needs a.columns() rows.
    bool product = false;
};

// All entries share one signature and leave the arguments they don't need unnamed. The compound
// operators change their left side, so they work on a copy of the const a and return that copy for
// the same comparison. -a is held to multiplication by -1.0, not to subtraction from zero: for an
// element +0.0 the product is -0.0, while 0.0 - 0.0 would be +0.0, and the bit comparison sees the
// difference.
std::vector<Operation> operations() {
    using P = const MatrixPtr&;
    return {
        {"a * b", [](const Mat& a, const Mat& b, double) { return a * b; },
         [](P a, P b, double) { return a->multiplyMatrix(b); }, true},
        {"a *= b",
         [](const Mat& a, const Mat& b, double) {
             Mat c = a;
             c *= b;
             return c;
         },
         [](P a, P b, double) { return a->multiplyMatrix(b); }, true},
        {"a + b", [](const Mat& a, const Mat& b, double) { return a + b; },
         [](P a, P b, double) { return a->addMatrix(b); }},
        {"a += b",
         [](const Mat& a, const Mat& b, double) {
             Mat c = a;
             c += b;
             return c;
         },
         [](P a, P b, double) { return a->addMatrix(b); }},
        {"a - b", [](const Mat& a, const Mat& b, double) { return a - b; },
         [](P a, P b, double) { return a->subtractMatrix(b); }},
        {"a -= b",
         [](const Mat& a, const Mat& b, double) {
             Mat c = a;
             c -= b;
             return c;
         },
         [](P a, P b, double) { return a->subtractMatrix(b); }},
        {"a * s", [](const Mat& a, const Mat&, double s) { return a * s; },
         [](P a, P, double s) { return a->multiplyScalar(s); }},
        {"s * a", [](const Mat& a, const Mat&, double s) { return s * a; },
         [](P a, P, double s) { return a->multiplyScalar(s); }},
        {"a *= s",
         [](const Mat& a, const Mat&, double s) {
             Mat c = a;
             c *= s;
             return c;
         },
         [](P a, P, double s) { return a->multiplyScalar(s); }},
        {"a + s", [](const Mat& a, const Mat&, double s) { return a + s; },
         [](P a, P, double s) { return a->addScalar(s); }},
        {"s + a", [](const Mat& a, const Mat&, double s) { return s + a; },
         [](P a, P, double s) { return a->addScalar(s); }},
        {"a += s",
         [](const Mat& a, const Mat&, double s) {
             Mat c = a;
             c += s;
             return c;
         },
         [](P a, P, double s) { return a->addScalar(s); }},
        {"a - s", [](const Mat& a, const Mat&, double s) { return a - s; },
         [](P a, P, double s) { return a->subtractScalar(s); }},
        {"a -= s",
         [](const Mat& a, const Mat&, double s) {
             Mat c = a;
             c -= s;
             return c;
         },
         [](P a, P, double s) { return a->subtractScalar(s); }},
        {"-a", [](const Mat& a, const Mat&, double) { return -a; },
         [](P a, P, double) { return a->multiplyScalar(-1.0); }},
        {"divideScalar", [](const Mat& a, const Mat&, double s) { return a.divideScalar(s); },
         [](P a, P, double s) { return a->divideScalar(s); }},
        {"transpose", [](const Mat& a, const Mat&, double) { return a.transpose(); },
         [](P a, P, double) { return a->transpose(); }},
        {"squareElements", [](const Mat& a, const Mat&, double) { return a.squareElements(); },
         [](P a, P, double) { return a->squareElements(); }},
        // Square receivers only; b has a.columns() rows.
        {"solve", [](const Mat& a, const Mat& b, double) { return a.solve(b); },
         [](P a, P b, double) { return a->solve(b); }, true},
        {"inverse", [](const Mat& a, const Mat&, double) { return a.inverse(); },
         [](P a, P, double) { return a->inverseByElimination(); }},
        {"exactInverse", [](const Mat& a, const Mat&, double) { return a.exactInverse(); },
         [](P a, P, double) { return a->inverse(); }},
    };
}

// Every operator and method on random matrices rich in special values, for every shape, from full
// grids and from grids changed through matrix(): the Mat made from a changed grid reads what the
// members read there, so its result is the member's on the changed matrix.
TEST(Mat, EveryOperatorIsItsMemberBitForBit) {
    // One generator supplies the receivers, the column counts of b and the scalars in turn. Adding
    // an operation or a shape therefore changes the values that later cases get.
    SpecialValues values(2201);
    for (const Operation& op : operations()) {
        // "nverse" leaves out the first letter so that it matches both "inverse" and
        // "exactInverse", which differ in the case of the i.
        const bool squareOnly = std::string(op.name).find("nverse") != std::string::npos ||
                                std::string(op.name) == "solve";
        for (const test::Shape shape : test::differentialShapes()) {
            // The Mat constructor throws ShapeError for a negative count, and ma and mb are built
            // outside sameAsMember, so such a shape would end the test instead of being compared.
            if (shape.rows < 0 || shape.columns < 0) continue;
            // The limit of 9 keeps the expansion behind exactInverse small; BadAllocPassesThrough
            // shows that its tables can no longer be allocated at 61 x 61.
            if (squareOnly && (shape.rows != shape.columns || shape.rows > 9)) continue;
            for (const MatrixPtr& a : test::receiversOf(values, shape)) {
                // For a product b gets 1 to 5 columns: with a of 2 x 3 and a draw of 12, 12 % 5 is
                // 2 and b is 3 x 3. Other operations get a b of a's shape, which the scalar and
                // one-operand ones ignore.
                const test::Shape bShape =
                    op.product ? test::Shape{shape.columns,
                                             1 + static_cast<int32_t>(values.engine()() % 5)}
                               : shape;
                for (const MatrixPtr& b : test::receiversOf(values, bShape)) {
                    const double s = values();
                    // ma shares the grid of a full a, but holds a padded copy if a lacks elements.
                    // The member below is still called on a and b themselves, so the comparison
                    // also covers that padding.
                    const Mat ma(a);
                    const Mat mb(b);
                    EXPECT_TRUE(
                        sameAsMember([&] { return op.viaMat(ma, mb, s); }, op.viaMember(a, b, s)))
                        << op.name << " on " << shape.rows << " x " << shape.columns;
                }
            }
        }
    }
}

// The numbers: the elimination for determinant and reciprocalCondition, the expansion for
// exactDeterminant, and each statistic per index.
TEST(Mat, NumbersAreTheirMembersBitForBit) {
    SpecialValues values(2202);
    for (const test::Shape shape : test::differentialShapes()) {
        if (shape.rows < 0 || shape.columns < 0) continue;
        for (const MatrixPtr& a : test::receiversOf(values, shape)) {
            const Mat m(a);
            // Determinants and the reciprocal condition exist for square shapes only, so other
            // shapes go straight to the statistics. 0 x 0 counts as square and is included.
            if (shape.rows == shape.columns && shape.rows <= 9) {
                EXPECT_TRUE(test::sameBits(m.determinant(), *a->determinantByElimination()));
                EXPECT_TRUE(test::sameBits(m.exactDeterminant(), *a->getDeterminant()));
                EXPECT_TRUE(test::sameBits(m.reciprocalCondition(), *a->reciprocalCondition()));
            }
            using Stat = std::vector<double> (Mat::*)() const;
            using Member = Number (Matrix::*)(int32_t) const;
            // Each entry pairs a Mat method that returns a whole vector with the Matrix member
            // that gives one number per index. The flag rows says whether the vector has one value
            // per row or one per column.
            const struct {
                Stat stat;
                Member member;
                bool rows;
            } stats[] = {
                {&Mat::rowSums, &Matrix::sumRowAtIndex, true},
                {&Mat::columnSums, &Matrix::sumColumnAtIndex, false},
                {&Mat::rowMeans, &Matrix::meanAtRowIndex, true},
                {&Mat::columnMeans, &Matrix::meanAtColumnIndex, false},
                {&Mat::rowStandardDeviations, &Matrix::standardDevAtRowIndex, true},
                {&Mat::columnStandardDeviations, &Matrix::standardDevAtColumnIndex, false}};
            for (const auto& s : stats) {
                // The parentheses around m.*s.stat are needed because a call binds tighter than
                // the .* operator; the same holds for the member call below.
                const std::vector<double> got = (m.*s.stat)();
                // The length is asserted before the loop because the loop runs over got.size(): a
                // vector that came back too short would otherwise pass with its missing values
                // unchecked.
                ASSERT_EQ(got.size(),
                          static_cast<std::size_t>(s.rows ? shape.rows : shape.columns));
                for (std::size_t i = 0; i < got.size(); ++i)
                    EXPECT_TRUE(test::sameNumber(got[i], ((*a).*s.member)(static_cast<int32_t>(i))))
                        << "index " << i;
            }
        }
    }
}

TEST(Mat, StatisticsOfAKnownMatrix) {
    const Mat m{{1, 2, 3}, {5, 6, 10}};
    // The parentheses around the vector are for the preprocessor, which does not treat braces as
    // grouping: without them the comma in {6, 21} would split the macro's argument. The same
    // applies to braced Mats in later assertions.
    EXPECT_EQ(m.rowSums(), (std::vector<double>{6, 21}));
    EXPECT_EQ(m.columnSums(), (std::vector<double>{6, 8, 13}));
    EXPECT_EQ(m.rowMeans(), (std::vector<double>{2, 7}));
    EXPECT_EQ(m.columnMeans(), (std::vector<double>{3, 4, 6.5}));
    // The deviation divides by the number of rows, not by one less. The last column is 3 and 10
    // with mean 6.5, so the squares are 12.25 twice and sqrt(24.5 / 2) is 3.5; dividing by 1 would
    // give about 4.95.
    EXPECT_EQ(m.columnStandardDeviations(), (std::vector<double>{2, 2, 3.5}));
    // No rows: every column's mean is 0.0 / 0.0.
    const std::vector<double> means = Mat(0, 2).columnMeans();
    ASSERT_EQ(means.size(), 2u);
    EXPECT_TRUE(std::isnan(means[0]) && std::isnan(means[1]));
    EXPECT_TRUE(Mat(0, 2).rowSums().empty());
}

// The elimination and the expansion differ where it matters: an 8 x 8 Hilbert matrix.
TEST(Mat, DeterminantIsTheEliminationAndExactDeterminantTheExpansion) {
    // Elements run from h(0, 0) = 1 down to h(7, 7) = 1/15. The rows are nearly dependent, so
    // rounding has a large effect and the two algorithms end in different bits.
    Mat h(8, 8);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            h(i, j) = 1.0 / (i + j + 1);
    // The ratio is compared, not the difference. The determinant is about 2.7e-33, so an absolute
    // tolerance of 1e-6 on it would accept 0 or almost any wrong small value.
    EXPECT_NEAR(h.determinant() / 2.7370501431517e-33, 1.0, 1e-6);
    EXPECT_TRUE(test::sameBits(h.exactDeterminant(), *h.ptr()->getDeterminant()));
    // The names cross over: Mat::inverse is the member inverseByElimination, while
    // Mat::exactInverse is the member called inverse.
    EXPECT_TRUE(sameBits(h.inverse(), Mat(h.ptr()->inverseByElimination())));
    EXPECT_TRUE(sameBits(h.exactInverse(), Mat(h.ptr()->inverse())));
    // Without this inequality the two checks above would prove little: if both algorithms gave the
    // same bits here, a Mat that called the wrong one would still pass.
    EXPECT_FALSE(sameBits(h.inverse(), h.exactInverse()));
}

TEST(Mat, DivideScalarMultipliesByTheRoundedReciprocal) {
    // 1.0 / 49 is rounded to a double first, and 49 times that rounds to the largest double below
    // 1. A true division, 49.0 / 49.0, would give exactly 1.
    const Mat q = Mat{{49}}.divideScalar(49);
    EXPECT_EQ(q(0, 0), 1.0 - 0x1p-53);
    EXPECT_NE(q, Mat{{1}});
}

TEST(Mat, CopyCopiesTheGrid) {
    Mat a{{1, 2}, {3, 4}};
    Mat b = a;
    b(0, 0) = 10;
    EXPECT_EQ(a(0, 0), 1);
    EXPECT_NE(a.ptr()->matrix(), b.ptr()->matrix());
    // The target starts as 5 x 5 so that the assignment has to replace the shape as well as the
    // elements.
    Mat c(5, 5);
    c = a;
    c(1, 1) = -4;
    EXPECT_EQ(a, (Mat{{1, 2}, {3, 4}}));
    EXPECT_EQ(c, (Mat{{1, 2}, {3, -4}}));
    // Copy assignment to itself keeps the elements.
    Mat& alias = c;
    c = alias;
    EXPECT_EQ(c, (Mat{{1, 2}, {3, -4}}));
    // A copy of a transposed view is a copy like any other.
    Mat t = a.transpose();
    // t is {{1, 3}, {2, 4}}, so t(0, 1) is 3 and must still be 3 after the same element of u is
    // set to 0.
    Mat u = t;
    u(0, 1) = 0;
    EXPECT_EQ(t(0, 1), 3);
}

TEST(Mat, MoveMovesTheGridAndLeavesZeroByZero) {
    Mat a{{1, 2}, {3, 4}};
    // Kept from before the moves so that it can be compared after each of them. The same pointer
    // in b and then in c shows that the grid changed hands without its elements being copied.
    const GridPtr grid = a.ptr()->matrix();
    Mat b = std::move(a);
    EXPECT_EQ(b.ptr()->matrix(), grid);
    EXPECT_EQ(a.rows(), 0);  // NOLINT(bugprone-use-after-move): the moved-from state is defined
    EXPECT_EQ(a.columns(), 0);
    // A moved-from Mat still has a matrix behind it, an empty one. That keeps rows(), columns()
    // and a later assignment usable without a null check.
    EXPECT_NE(a.ptr(), nullptr);
    a = Mat{{7}};
    EXPECT_EQ(a, Mat{{7}});
    Mat c;
    c = std::move(b);
    EXPECT_EQ(c.ptr()->matrix(), grid);
    EXPECT_EQ(Mat().rows(), 0);
    EXPECT_NE(Mat().ptr(), nullptr);
}

// The compound assignments make a new grid: a reference or view taken earlier, or another holder
// of the old matrix, sees the old values.
TEST(Mat, CompoundAssignmentReplacesTheGrid) {
    Mat a{{1, 2}, {3, 4}};
    const MatrixPtr before = a.ptr();
    a += 1.0;
    EXPECT_NE(a.ptr(), before);
    EXPECT_EQ(*before->getElementAtRow(0, 0), 1.0);
    EXPECT_EQ(a, (Mat{{2, 3}, {4, 5}}));
    // On an error this Mat stays as it was.
    EXPECT_THROW(a *= Mat(3, 3), ShapeError);
    EXPECT_EQ(a, (Mat{{2, 3}, {4, 5}}));
    // Both sides are the same object, so the product has to be complete before a is replaced. From
    // {{2, 3}, {4, 5}} the first element is 2*2 + 3*4 = 16 and the last 4*3 + 5*5 = 37;
    // overwriting in place would feed new values into later sums.
    a *= a;
    EXPECT_EQ(a, (Mat{{16, 21}, {28, 37}}));
}

// A full MatrixPtr is taken in as it is; the Mat and the pointer share one grid.
TEST(Mat, TakesAFullMatrixPtrWithoutCopying) {
    const MatrixPtr p = Matrix::initWithArray({{1, 2}, {3, 4}}, 2, 2);
    Mat m(p);
    EXPECT_EQ(m.ptr(), p);
    m(0, 1) = 20;
    EXPECT_EQ(*p->getElementAtRow(0, 1), 20.0);
    // A longer row is full too: the Mat reads columns() elements of it.
    p->matrix()->at(1).push_back(99);
    // The second row of the grid now holds 3, 4 and 99 while the matrix still has two columns.
    // Only missing elements force a copy, so the pointer is kept and the 99 stays out of sight of
    // row() and the comparison.
    const Mat longer(p);
    EXPECT_EQ(longer.ptr(), p);
    EXPECT_EQ(longer.row(1).size(), 2u);
    EXPECT_EQ(longer, (Mat{{1, 20}, {3, 4}}));
}

// A matrix whose grid lacks elements is copied with 0.0 where the library reads 0.0; the source
// stays as it was.
TEST(Mat, PadsARaggedMatrixPtr) {
    struct Case {
        const char* name;
        std::function<MatrixPtr()> make;
        Mat expected;
    };
    // The first two cases shrink the grid behind the matrix without changing its counts, so the
    // expected shape comes from the counts and not from the grid.
    const Case cases[] = {
        {"short rows",
         [] {
             auto p = Matrix::initWithArray({{1, 2, 3}, {4, 5, 6}}, 2, 3);
             (*p->matrix())[0].resize(1);
             (*p->matrix())[1].clear();
             return p;
         },
         Mat{{1, 0, 0}, {0, 0, 0}}},
        {"missing rows",
         [] {
             auto p = Matrix::initWithArray({{1, 2}, {3, 4}, {5, 6}}, 3, 2);
             p->matrix()->resize(1);
             return p;
         },
         Mat{{1, 2}, {0, 0}, {0, 0}}},
        {"ragged file",
         [] {
             // The expected matrix has the three columns of the first line: the lone 4 is padded
             // to 4 0 0, and the 8 on the last line lies beyond the third column and is dropped.
             Matrix::LoadReport report;
             return Matrix::initWithContentsFromString("1 2 3\n4\n5 6 7 8", report);
         },
         Mat{{1, 2, 3}, {4, 0, 0}, {5, 6, 7}}},
        {"init", [] { return Matrix::init(); }, Mat()},
    };
    for (const Case& c : cases) {
        const MatrixPtr p = c.make();
        // Taken before the Mat is built, so that the last check of the loop can show that padding
        // was done in a copy and left the short rows of the source alone.
        const Grid before = test::snapshot(p);
        const Mat m(p);
        EXPECT_NE(m.ptr(), p) << c.name;
        // The comparison is by bits, so the padding must be +0.0; operator== would also accept
        // -0.0.
        EXPECT_TRUE(sameBits(m, c.expected)) << c.name << ":\n" << m;
        // An assertion that stops the test, because the lines below dereference the grid. The
        // matrix from Matrix::init() has to get a grid here too, even though it is an empty one.
        ASSERT_NE(m.ptr()->matrix(), nullptr) << c.name;
        EXPECT_EQ(m.ptr()->matrix()->size(), static_cast<std::size_t>(m.rows())) << c.name;
        for (const Row& row : *m.ptr()->matrix())
            EXPECT_EQ(row.size(), static_cast<std::size_t>(m.columns())) << c.name;
        EXPECT_TRUE(test::sameGrid(test::snapshot(p), before)) << c.name;
    }
}

TEST(Mat, ConstructsFromListsCountsAndTheIdentity) {
    const Mat a{{1, 2, 3}, {4, 5, 6}};
    EXPECT_EQ(a.rows(), 2);
    EXPECT_EQ(a.columns(), 3);
    EXPECT_EQ(a.size(), 6);
    EXPECT_EQ(a(1, 2), 6);
    // The inner braces decide: {{1, 2}} is one row with two values, while {2, 3} below, without
    // inner braces, is a 2 x 3 matrix of zeros.
    EXPECT_EQ((Mat{{1, 2}}).rows(), 1);
    EXPECT_EQ((Mat{{1}, {2}}).columns(), 1);
    EXPECT_EQ((Mat{{}, {}}).rows(), 2);
    EXPECT_EQ((Mat{{}, {}}).columns(), 0);
    // Braces with two counts and no inner lists are the counts.
    const Mat z{2, 3};
    EXPECT_TRUE(sameBits(z, Mat{{0, 0, 0}, {0, 0, 0}}));
    // The fill value keeps its sign, which only the bit comparison can show, since -0.0 == 0.0.
    EXPECT_TRUE(sameBits(Mat(2, 1, -0.0), Mat{{-0.0}, {-0.0}}));
    EXPECT_TRUE(sameBits(Mat::identity(3), Mat{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
    EXPECT_TRUE(sameBits(Mat::identity(0), Mat()));
    EXPECT_TRUE(sameBits(Mat(0, 4), Mat(0, 4)));
    EXPECT_EQ(Mat(3, 0).rows(), 3);
}

// Row-major, column-major and strided storage, read into the same matrix.
TEST(Mat, ConstructsFromForeignStorage) {
    const Mat expected{{1, 2, 3}, {4, 5, 6}};
    const std::vector<double> rowMajor{1, 2, 3, 4, 5, 6};
    const std::vector<double> columnMajor{1, 4, 2, 5, 3, 6};
    EXPECT_TRUE(sameBits(Mat::fromRowMajor(rowMajor, 2, 3), expected));
    EXPECT_TRUE(sameBits(Mat::fromColumnMajor(columnMajor, 2, 3), expected));
    // The arguments after the counts are the row stride and the column stride, in elements: (i, j)
    // is read at data[i * rowStride + j * columnStride]. With 3 and 1, (1, 2) is index 5, the
    // value 6; in the column-major array with 1 and 2 it is 1 + 4 = 5, also 6.
    EXPECT_TRUE(sameBits(Mat::fromStrided(rowMajor.data(), 2, 3, 3, 1), expected));
    EXPECT_TRUE(sameBits(Mat::fromStrided(columnMajor.data(), 2, 3, 1, 2), expected));
    // A transposed view: the row-major 2 x 3 array read as 3 x 2.
    EXPECT_TRUE(sameBits(Mat::fromStrided(rowMajor.data(), 3, 2, 1, 3), expected.transpose()));
    // Column-major with a leading dimension of 4 (a block of a larger array).
    const std::vector<double> padded{1, 4, -1, -1, 2, 5, -1, -1, 3, 6};
    // Element (1, 2) is at 1*1 + 2*4 = 9, the last index of the array. The last column has no
    // padding after it, so reading past the final element of the shape would leave the array. The
    // -1 entries must not appear in the result.
    EXPECT_TRUE(sameBits(Mat::fromStrided(padded.data(), 2, 3, 1, 4), expected));
    // Negative strides (numpy's reversed views) and a zero stride (a broadcast row).
    EXPECT_TRUE(
        sameBits(Mat::fromStrided(rowMajor.data() + 5, 2, 3, -3, -1), (Mat{{6, 5, 4}, {3, 2, 1}})));
    EXPECT_TRUE(
        sameBits(Mat::fromStrided(rowMajor.data(), 2, 3, 0, 1), (Mat{{1, 2, 3}, {1, 2, 3}})));
    // The special values come through bit for bit.
    const std::vector<double> special{-0.0, kNaN, -kInf, 4.9e-324};
    // Filled down the columns: the NaN at index 1 goes to (1, 0) and the -infinity at index 2 to
    // (0, 1).
    const Mat s = Mat::fromColumnMajor(special, 2, 2);
    // Each value needs its own test: == cannot see the sign of -0.0, and NaN is not equal to
    // itself. 4.9e-324 is the smallest positive double and would be 0 if subnormals were flushed.
    EXPECT_TRUE(std::signbit(s(0, 0)) && std::isnan(s(1, 0)) && s(0, 1) == -kInf &&
                s(1, 1) == 4.9e-324);
    // Nothing is read for an empty shape, not even through a null pointer.
    EXPECT_EQ(Mat::fromStrided(nullptr, 0, 5, 5, 1).columns(), 5);
    EXPECT_EQ(Mat::fromRowMajor({}, 4, 0).rows(), 4);
    // A large random matrix against element-by-element reading.
    SpecialValues values(2203);
    std::vector<double> big(37 * 29);
    for (double& x : big)
        x = values();
    // The same buffer read as 37 x 29 by rows and as 29 x 37 by columns gives transposes of each
    // other, so r(i, j) and c(j, i) must both be big[i * 29 + j].
    const Mat r = Mat::fromRowMajor(big, 37, 29);
    const Mat c = Mat::fromColumnMajor(big, 29, 37);
    for (int i = 0; i < 37; ++i)
        for (int j = 0; j < 29; ++j) {
            ASSERT_TRUE(test::sameBits(r(i, j), big[static_cast<std::size_t>(i * 29 + j)]));
            ASSERT_TRUE(test::sameBits(c(j, i), big[static_cast<std::size_t>(i * 29 + j)]));
        }
}

// Runs the function and compares the message text exactly. The handler for Error comes first
// because it is the more specific one, and it also catches types derived from Error: asked for
// std::invalid_argument, it would accept a ShapeError with the right message. Returning normally
// from run leads to the last line and is a failure.
template <class Error>
::testing::AssertionResult throwsWith(const std::function<void()>& run,
                                      const std::string& message) {
    try {
        run();
    } catch (const Error& e) {
        if (e.what() != message)
            return ::testing::AssertionFailure() << "message \"" << e.what() << "\"";
        return ::testing::AssertionSuccess();
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "another exception: " << e.what();
    }
    return ::testing::AssertionFailure() << "nothing thrown";
}

TEST(Mat, ShapeErrorsNameTheOperationAndTheShapes) {
    const Mat a(2, 3);
    const Mat square(2, 2);
    // Operations on two matrices report both shapes, and solve does so for a receiver that is not
    // square as well as for a right-hand side with the wrong number of rows. Operations on one
    // matrix say that it is not square. The list checks also cover the singular "1 value" against
    // the plural "2 values".
    const struct {
        std::function<void()> run;
        const char* message;
    } cases[] = {
        {[&] { (void)(a * a); }, "multiply: 2 × 3 and 2 × 3"},
        {[&] {
             Mat c = a;
             c *= a;
         },
         "multiply: 2 × 3 and 2 × 3"},
        {[&] { (void)(a + a.transpose()); }, "add: 2 × 3 and 3 × 2"},
        {[&] { (void)(a - Mat(2, 2)); }, "subtract: 2 × 3 and 2 × 2"},
        {[&] { (void)a.solve(Mat(2, 1)); }, "solve: 2 × 3 and 2 × 1"},
        {[&] { (void)square.solve(Mat(3, 1)); }, "solve: 2 × 2 and 3 × 1"},
        {[&] { (void)a.determinant(); }, "determinant: 2 × 3 is not square"},
        {[&] { (void)a.inverse(); }, "inverse: 2 × 3 is not square"},
        {[&] { (void)a.exactDeterminant(); }, "exactDeterminant: 2 × 3 is not square"},
        {[&] { (void)a.exactInverse(); }, "exactInverse: 2 × 3 is not square"},
        {[&] { (void)a.reciprocalCondition(); }, "reciprocalCondition: 2 × 3 is not square"},
        {[] {
             (void)Mat{{1, 2}, {3}};
         },
         "Mat: row 1 has 1 value, row 0 has 2"},
        {[] {
             (void)Mat{{1}, {2, 3}};
         },
         "Mat: row 1 has 2 values, row 0 has 1"},
        {[] { (void)Mat(-1, 3); }, "Mat: -1 × 3 has a negative count"},
        {[] { (void)Mat(1, Mat::Index{1} << 31); },
         "Mat: 1 × 2147483648 exceeds the largest count, 2147483647"},
        {[] { (void)Mat::identity(-2); }, "Mat: -2 × -2 has a negative count"},
        {[] { (void)Mat::fromRowMajor(std::vector<double>(5), 2, 3); },
         "fromRowMajor: 5 values for 2 × 3"},
        {[] { (void)Mat::fromColumnMajor(std::vector<double>(1), 2, 0); },
         "fromColumnMajor: 1 value for 2 × 0"},
        {[] { (void)Mat(Matrix::initWithValue(1.0, -1, 2)); }, "Mat: -1 × 2 has a negative count"},
        {[] { (void)Mat::fromStrided(nullptr, 2, -1, 1, 1); },
         "fromStrided: 2 × -1 has a negative count"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(throwsWith<ShapeError>(c.run, c.message)) << c.message;
    // Code that catches std::invalid_argument therefore catches shape errors as well.
    static_assert(std::is_base_of_v<std::invalid_argument, ShapeError>);
}

TEST(Mat, SingularErrors) {
    static_assert(std::is_base_of_v<std::domain_error, SingularError>);
    // The second row is twice the first, and with such small integers the elimination and the
    // expansion both reach 0 without rounding. That is why the numbers below can be compared
    // exactly.
    const Mat singular{{1, 2}, {2, 4}};
    EXPECT_TRUE(throwsWith<SingularError>([&] { (void)singular.inverse(); },
                                          "inverse: the matrix is singular"));
    // The right-hand side is all zeros, so this system does have solutions. A singular matrix is
    // an error all the same.
    EXPECT_TRUE(throwsWith<SingularError>([&] { (void)singular.solve(Mat(2, 1)); },
                                          "solve: the matrix is singular"));
    // The message differs from the one above because the expansion rejects the matrix by its
    // determinant, not by a missing pivot.
    EXPECT_TRUE(throwsWith<SingularError>([&] { (void)singular.exactInverse(); },
                                          "exactInverse: the determinant is 0"));
    // The numbers of a singular matrix are numbers, not errors.
    EXPECT_EQ(singular.determinant(), 0.0);
    EXPECT_EQ(singular.exactDeterminant(), 0.0);
    EXPECT_EQ(singular.reciprocalCondition(), 0.0);
    // The 0 x 0 matrix is regular.
    EXPECT_EQ(Mat().determinant(), 1.0);
    EXPECT_EQ(Mat().inverse().rows(), 0);
    // The shape of a solution is a.columns() by b.columns(), which for 0 x 0 and 0 x 3 leaves 0 x
    // 3.
    EXPECT_EQ(Mat().solve(Mat(0, 3)).columns(), 3);
}

// std::bad_alloc comes through as the member throws it: the expansion's tables for 61 x 61.
TEST(Mat, BadAllocPassesThrough) {
    // With all elements 1, the first elimination step turns the remaining rows into exact zeros,
    // so the determinant checked at the end is exactly 0.0.
    const Mat big(61, 61, 1.0);
    EXPECT_THROW((void)big.exactDeterminant(), std::bad_alloc);
    EXPECT_THROW((void)big.exactInverse(), std::bad_alloc);
    // The elimination of the same matrix is no trouble, and finds it singular.
    EXPECT_EQ(big.determinant(), 0.0);
}

TEST(Mat, OtherErrors) {
    EXPECT_TRUE(
        throwsWith<std::invalid_argument>([] { (void)Mat(MatrixPtr{}); }, "Mat: no matrix"));
    EXPECT_TRUE(throwsWith<std::invalid_argument>(
        [] { (void)Mat::fromStrided(nullptr, 1, 1, 1, 1); }, "fromStrided: no data"));
    // A single double stands behind shapes of 3 x 2 and 2 x 2, so the stride check has to throw
    // before anything past it is read. The stride is half the largest Index plus one: row 1 is
    // still representable, but row 2 would start at twice that, one more than the maximum.
    const double x = 1.0;
    EXPECT_TRUE(throwsWith<std::invalid_argument>(
        [&] {
            (void)Mat::fromStrided(&x, 3, 2, std::numeric_limits<Mat::Index>::max() / 2 + 1, 0);
        },
        "fromStrided: the strides overflow"));
    // Here each stride fits when multiplied by 1, but the offset of (1, 1) is their sum, which
    // does not. Checking the two products separately would not be enough.
    EXPECT_TRUE(throwsWith<std::invalid_argument>(
        [&] {
            (void)Mat::fromStrided(&x, 2, 2, std::numeric_limits<Mat::Index>::max() / 2 + 1,
                                   std::numeric_limits<Mat::Index>::max() / 2 + 1);
        },
        "fromStrided: the strides overflow"));
    EXPECT_TRUE(throwsWith<std::invalid_argument>([] { (void)Mat{{1}}.toText({.delimiter = '|'}); },
                                                  "toText: unsupported delimiter"));
}

TEST(Mat, ElementAccessIsBoundsChecked) {
    Mat a{{1, 2, 3}, {4, 5, 6}};
    // A const reference to the same object selects the const call operator, so the loop below
    // checks the reading and the writing overload against the same messages.
    const Mat& c = a;
    a(1, 2) = -0.0;
    EXPECT_TRUE(std::signbit(c(1, 2)));
    const Mat::Index big = Mat::Index{1} << 32;  // would be 0 if cut to 32 bits
    const struct {
        Mat::Index row, column;
        const char* message;
    } outside[] = {{2, 0, "Mat: (2, 0) is outside 2 × 3"},
                   {0, 3, "Mat: (0, 3) is outside 2 × 3"},
                   {-1, 0, "Mat: (-1, 0) is outside 2 × 3"},
                   {0, -1, "Mat: (0, -1) is outside 2 × 3"},
                   {big, 0, "Mat: (4294967296, 0) is outside 2 × 3"}};
    for (const auto& o : outside) {
        EXPECT_TRUE(throwsWith<std::out_of_range>([&] { (void)c(o.row, o.column); }, o.message));
        EXPECT_TRUE(throwsWith<std::out_of_range>([&] { a(o.row, o.column) = 1; }, o.message));
    }
    EXPECT_TRUE(throwsWith<std::out_of_range>([&] { (void)c.row(2); }, "row: 2 is outside 2 × 3"));
    EXPECT_TRUE(
        throwsWith<std::out_of_range>([&] { (void)c.row(-1); }, "row: -1 is outside 2 × 3"));
    // A 0 x 0 matrix has no valid index, so even (0, 0) is outside.
    EXPECT_THROW((void)Mat()(0, 0), std::out_of_range);
    // A temporary gives its elements by value.
    EXPECT_EQ((Mat{{1, 2}} * 2.0)(0, 1), 4.0);
}

// A row cut short through the live grid after the Mat took it: access to a missing element and to
// the row throws, the operators read 0.0 as the library's do; nothing reads or writes outside it.
TEST(Mat, ARowCutShortThroughTheLiveGridIsNeverOverrun) {
    Mat a{{1, 2, 3}, {4, 5, 6}};
    const Mat& c = a;
    (*a.ptr()->matrix())[1].resize(1);
    EXPECT_EQ(c(0, 2), 3.0);
    // The damage is confined to row 1: row 0 still gives its full span, and element (1, 0), which
    // survived the cut, can be read and written.
    EXPECT_EQ(c.row(0).size(), 3u);
    EXPECT_EQ(c(1, 0), 4.0);
    a(1, 0) = 40;
    EXPECT_EQ(c(1, 0), 40.0);
    const std::string cut = "row 1 was cut short through the live grid";
    // (1, 1) lies inside the 2 x 3 shape, so this is not the out_of_range of a bad index.
    // std::length_error says that the grid no longer matches the counts.
    EXPECT_TRUE(throwsWith<std::length_error>([&] { (void)c(1, 1); }, "Mat: " + cut));
    EXPECT_TRUE(throwsWith<std::length_error>([&] { a(1, 2) = 1; }, "Mat: " + cut));
    EXPECT_TRUE(throwsWith<std::length_error>([&] { (void)c.row(1); }, "row: " + cut));
    // Comparison goes through whole rows and throws when one is short, even for an object compared
    // with itself.
    EXPECT_THROW((void)(a == a), std::length_error);
    EXPECT_THROW((void)sameBits(a, a), std::length_error);
    EXPECT_EQ(a + 0.0, (Mat{{1, 2, 3}, {40, 0, 0}}));
    // Copying repairs the shape: the copy has whole rows with 0.0 in the missing places, so it can
    // be compared where a itself would throw.
    const Mat copy = a;
    EXPECT_EQ(copy, (Mat{{1, 2, 3}, {40, 0, 0}}));
    // Now the rows themselves are gone while rows() remains 2. Access to a row or an element
    // throws, and rowSums below still returns one value per counted row, each 0.
    a.ptr()->matrix()->clear();
    EXPECT_THROW((void)c.row(0), std::length_error);
    EXPECT_THROW((void)c(0, 0), std::length_error);
    EXPECT_THROW(a(0, 0) = 1, std::length_error);
    EXPECT_THROW((void)a.writableRow(0), std::length_error);
    EXPECT_EQ(a.rowSums(), (std::vector<double>{0, 0}));
}

TEST(Mat, EqualityFollowsIeeeAndSameBitsTheBits) {
    // equal is the expected result of ==, same that of sameBits. The two disagree in both
    // directions: 0.0 and -0.0 are equal with different bits, a NaN is unequal to itself with the
    // same bits. Shapes count even without elements, so 0 x 2 and 2 x 0 match in neither sense.
    const struct {
        Mat a, b;
        bool equal, same;
    } cases[] = {
        {Mat{{1, 2}}, Mat{{1, 2}}, true, true},
        {Mat{{0.0}}, Mat{{-0.0}}, true, false},
        {Mat{{kNaN}}, Mat{{kNaN}}, false, true},
        {Mat{{kNaN}}, Mat{{-kNaN}}, false, false},
        {Mat{{kInf, 1}}, Mat{{kInf, 1}}, true, true},
        {Mat{{1, 2}}, Mat{{1}, {2}}, false, false},
        {Mat(0, 2), Mat(2, 0), false, false},
        {Mat(0, 2), Mat(0, 2), true, true},
        {Mat{{1, 2}, {3, 4}}, Mat{{1, 2}, {3, 5}}, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.a << "vs\n" << c.b;
        EXPECT_EQ(c.a != c.b, !c.equal);
        EXPECT_EQ(sameBits(c.a, c.b), c.same) << c.a << "vs\n" << c.b;
    }
}

TEST(Mat, RowsAsSpansAndAsARange) {
    const Mat a{{1, 2, 3}, {4, 5, 6}};
    const std::span<const double> r = a.row(1);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], 4);
    // The span points at the grid's own storage, so no elements were copied to make it. It is
    // valid only as long as that row keeps its storage.
    EXPECT_EQ(r.data(), (*a.ptr()->matrix())[1].data());
    std::vector<std::vector<double>> seen;
    for (std::span<const double> row : a.rowSpans())
        seen.emplace_back(row.begin(), row.end());
    EXPECT_EQ(seen, (std::vector<std::vector<double>>{{1, 2, 3}, {4, 5, 6}}));
    EXPECT_EQ(a.rowSpans().size(), 2);
    // begin and end come from two separate rowSpans() objects, and the iterator below outlives the
    // one that made it. Iterators must therefore refer to the matrix and not to the range object.
    EXPECT_EQ(std::distance(a.rowSpans().begin(), a.rowSpans().end()), 2);
    auto it = a.rowSpans().begin();
    // The postfix increment yields the old position, the first row with its 1, and the next line
    // then reads the second row's 4.
    EXPECT_EQ((*it++)[0], 1);
    EXPECT_EQ((*it)[0], 4);
    // Writing through a row span writes the grid.
    Mat w = a;
    const std::span<double> wr = w.writableRow(0);
    ASSERT_EQ(wr.size(), 3u);
    wr[2] = -3;
    EXPECT_EQ(w, (Mat{{1, 2, -3}, {4, 5, 6}}));
    EXPECT_TRUE(throwsWith<std::out_of_range>([&] { (void)w.writableRow(2); },
                                              "writableRow: 2 is outside 2 × 3"));
    const Mat empty;
    EXPECT_TRUE(empty.rowSpans().empty());
    EXPECT_EQ(empty.rowSpans().begin(), empty.rowSpans().end());
    // Rows of no columns are empty spans.
    int count = 0;
    const Mat noColumns(3, 0);
    for (std::span<const double> row : noColumns.rowSpans()) {
        EXPECT_TRUE(row.empty());
        ++count;
    }
    EXPECT_EQ(count, 3);
}

TEST(Mat, WritesTheShortestExactTextOneRowALine) {
    // The text is the shortest that reads back as the same double: one third needs sixteen digits,
    // 0.1 only one. Each row ends in a newline, so 2 x 0 gives two empty lines and 0 x 0 gives
    // nothing.
    const struct {
        Mat m;
        const char* text;
    } cases[] = {
        {Mat{{1, 2}, {3, 4}}, "1 2\n3 4\n"},
        {Mat{{0.1, -0.0, kInf}, {-kInf, kNaN, 1e300}}, "0.1 -0 inf\n-inf nan 1e+300\n"},
        {Mat{{1.0 / 3}}, "0.3333333333333333\n"},
        {Mat(), ""},
        {Mat(2, 0), "\n\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        out << c.m;
        EXPECT_EQ(out.str(), c.text);
        EXPECT_EQ(c.m.toText(), c.text);
    }
    EXPECT_EQ((Mat{{1, 2}}).toText({.delimiter = ','}), "1,2\n");
}

TEST(Mat, ReadsAndWritesTextFiles) {
    // Values that a careless round trip would lose: a decimal with no exact double, the sign of
    // zero, an infinity and a subnormal.
    const Mat m{{0.1, -0.0}, {kInf, 1e-310}};
    const test::TempFile file("");
    m.writeText(file.path(), {.delimiter = ','});
    EXPECT_TRUE(sameBits(Mat::readText(file.path(), {.delimiter = ','}), m));
    // Writes to the same path again with the default delimiter. The file must be replaced, since
    // comma-separated lines left from the first write would spoil the reading below.
    m.writeText(file.path());
    EXPECT_TRUE(sameBits(Mat::readText(file.path()), m));
    // The line starting with # is skipped, so only 1;2 becomes a row. In the next case skipRows
    // passes over a header that is not numeric.
    EXPECT_TRUE(sameBits(Mat::readTextFromString("# x\n1;2\n", {.delimiter = ';'}), Mat{{1, 2}}));
    EXPECT_TRUE(sameBits(Mat::readTextFromString("a,b\n1,2\n", {.delimiter = ',', .skipRows = 1}),
                         Mat{{1, 2}}));
}

TEST(Mat, TextErrorsCarryTheFileLineAndColumn) {
    const test::TempFile bad("1 2\n3 4x\n");
    try {
        (void)Mat::readText(bad.path());
        FAIL() << "nothing thrown";
    } catch (const TextFileError& e) {
        EXPECT_EQ(e.path(), bad.path());
        EXPECT_EQ(e.error().kind, Matrix::TextError::Kind::notANumber);
        // Lines and columns count from 1: in "3 4x" the 4 is the third character, and the error
        // points at the start of the bad value, not at the x.
        EXPECT_EQ(e.line(), 2);
        EXPECT_EQ(e.column(), 3);
        EXPECT_EQ(std::string(e.what()), bad.path() + ":2:3: not a number \"4x\"");
        // Copies share the details.
        const TextFileError copy = e;
        EXPECT_EQ(&copy.error(), &e.error());
    }
    // In the first case the second line is just "3", and the error is at column 2, directly after
    // its last character, where the missing value would begin.
    const struct {
        std::function<void()> run;
        Matrix::TextError::Kind kind;
        // Left empty where only the kind of error is checked; the loop below then skips the
        // comparison of the text.
        std::string what;
    } cases[] = {
        {[] { (void)Mat::readTextFromString("1 2\n3\n"); }, Matrix::TextError::Kind::rowLength,
         "<string>:2:2: 1 value where the first row has 2"},
        {[] { (void)Mat::readTextFromString(""); }, Matrix::TextError::Kind::empty, ""},
        {[] { (void)Mat::readText("/nonexistent/velkar.txt"); },
         Matrix::TextError::Kind::cannotOpen, "/nonexistent/velkar.txt: No such file or directory"},
        {[] { Mat{{1}}.writeText("/nonexistent/dir/velkar.txt"); },
         Matrix::TextError::Kind::cannotWrite, ""},
        {[] { Mat{{1}}.writeText("/tmp/velkar_mat_never.txt", {.delimiter = '|'}); },
         Matrix::TextError::Kind::badFormat, ""},
    };
    for (const auto& c : cases) {
        try {
            c.run();
            // Records a failure without leaving the function, so the remaining cases still run. An
            // exception other than TextFileError is not caught here and fails the test through the
            // framework.
            ADD_FAILURE() << "nothing thrown for " << c.what;
        } catch (const TextFileError& e) {
            EXPECT_EQ(e.error().kind, c.kind) << e.what();
            if (!c.what.empty()) {
                EXPECT_EQ(std::string(e.what()), c.what);
            }
            static_assert(std::is_base_of_v<std::runtime_error, TextFileError>);
        }
    }
}

// The lines that open the guide and the README, with the results they state.
TEST(Mat, TheTourRunsAsWritten) {
    // The system is 2x + y = 3 and x + 3y = 5, with determinant 2*3 - 1*1 = 5 and solution 4/5 and
    // 7/5.
    Mat a{{2, 1}, {1, 3}};
    Mat b{{3}, {5}};
    Mat x = a.solve(b);
    std::ostringstream out;
    out << x;
    // A strict check despite its look: since the text is the shortest that identifies a double, an
    // element one bit away from the double nearest 0.8 or 1.4 would print many more digits.
    EXPECT_EQ(out.str(), "0.8\n1.4\n");
    // Only the shape of the residual is checked, because its elements may be rounding remainders
    // instead of exact zeros.
    Mat r = a * x - b;
    EXPECT_EQ(r.rows(), 2);
    EXPECT_EQ(a.determinant(), 5.0);
    // A least-squares fit through the normal equations.
    const Mat design{{1, 1}, {1, 2}, {1, 3}, {1, 4}};
    const Mat y{{6}, {5}, {7}, {10}};
    // The normal equations are {{4, 10}, {10, 30}} with right-hand side 28 and 77. Their
    // determinant is 20, so the intercept is (28*30 - 10*77) / 20 = 3.5 and the slope (4*77 -
    // 10*28) / 20 = 1.4.
    const Mat beta = (design.transpose() * design).solve(design.transpose() * y);
    EXPECT_NEAR(beta(0, 0), 3.5, 1e-12);
    EXPECT_NEAR(beta(1, 0), 1.4, 1e-12);
}

}  // namespace
}  // namespace velkar
