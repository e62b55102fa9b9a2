// Row and column sums, means and standard deviations.
#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>

#include "Velkar/Matrix.h"
#include "oracle/statistics.h"
#include "test_util.h"

namespace velkar {
namespace {

using test::sameNumber;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// One of the six operations, by name, with its oracle and whether it indexes rows or columns.
struct Operation {
    const char* name;
    bool byRow;
    Number (Matrix::*library)(int32_t) const;
    Number (*plain)(const Matrix&, int32_t);
};

const Operation kOperations[] = {
    {"sumRowAtIndex", true, &Matrix::sumRowAtIndex, oracle::sumRowAtIndex},
    {"sumColumnAtIndex", false, &Matrix::sumColumnAtIndex, oracle::sumColumnAtIndex},
    {"meanAtRowIndex", true, &Matrix::meanAtRowIndex, oracle::meanAtRowIndex},
    {"meanAtColumnIndex", false, &Matrix::meanAtColumnIndex, oracle::meanAtColumnIndex},
    {"standardDevAtRowIndex", true, &Matrix::standardDevAtRowIndex, oracle::standardDevAtRowIndex},
    {"standardDevAtColumnIndex", false, &Matrix::standardDevAtColumnIndex,
     oracle::standardDevAtColumnIndex},
};

// Every operation at every index from -1 to its count agrees with its oracle bit for bit, and
// leaves the matrix as it was.
::testing::AssertionResult agreesWithOracle(const Matrix& m) {
    const GridPtr grid = m.matrix();
    const Grid before = grid ? *grid : Grid{};
    for (const Operation& op : kOperations) {
        const int32_t count = op.byRow ? m.rows() : m.columns();
        for (int32_t i = -1; i <= count; ++i) {
            const auto result = sameNumber((m.*op.library)(i), op.plain(m, i));
            if (!result)
                return ::testing::AssertionFailure()
                       << op.name << "(" << i << ") on " << m.rows() << "x" << m.columns() << ": "
                       << result.message();
        }
    }
    if (grid && !test::sameGrid(*grid, before))
        return ::testing::AssertionFailure() << "the receiver changed";
    return ::testing::AssertionSuccess();
}

TEST(StatisticsIndex, AcceptsExactlyTheIndicesBelowTheCount) {
    const auto m = Matrix::initWithArray({{1, 2}, {3, 4}, {5, 6}}, 3, 2);
    for (const Operation& op : kOperations) {
        const int32_t count = op.byRow ? 3 : 2;
        for (const int32_t i : {kMin, -1, count, kMax})
            EXPECT_FALSE((*m.*op.library)(i)) << op.name << "(" << i << ")";
        for (int32_t i = 0; i < count; ++i)
            EXPECT_TRUE((*m.*op.library)(i)) << op.name << "(" << i << ")";
    }
}

TEST(StatisticsIndex, MatrixWithoutGridGivesNoNumber) {
    const auto m = Matrix::init();
    for (const Operation& op : kOperations)
        EXPECT_FALSE((*m.*op.library)(0)) << op.name;
}

// Known results: one operation on one matrix, with the expected number (or none).
struct KnownCase {
    const char* name;
    Grid grid;
    int32_t rows, columns;
    const char* operation;
    int32_t index;
    Number expected;
};

void PrintTo(const KnownCase& c, std::ostream* os) {
    *os << c.operation << "(" << c.index << ") on " << c.rows << "x" << c.columns;
}

class StatisticsKnown : public ::testing::TestWithParam<KnownCase> {};

TEST_P(StatisticsKnown, GivesTheDefinedBits) {
    const auto& c = GetParam();
    const auto m = Matrix::initWithArray(c.grid, c.rows, c.columns);
    for (const Operation& op : kOperations)
        if (std::string(op.name) == c.operation) {
            EXPECT_TRUE(sameNumber((*m.*op.library)(c.index), c.expected));
            EXPECT_TRUE(sameNumber(op.plain(*m, c.index), c.expected)) << "the oracle disagrees";
            return;
        }
    FAIL() << "no operation " << c.operation;
}

const Grid kEight = {{2, 4, 4, 4, 5, 5, 7, 9}};
const Grid kTwoByTwo = {{1, 2}, {3, 4}};

INSTANTIATE_TEST_SUITE_P(
    Cases, StatisticsKnown,
    ::testing::Values(
        KnownCase{"eight_sum", kEight, 1, 8, "sumRowAtIndex", 0, 40.0},
        KnownCase{"eight_mean", kEight, 1, 8, "meanAtRowIndex", 0, 5.0},
        // Divided by n, not n - 1 (which would give about 2.138).
        KnownCase{"eight_deviation", kEight, 1, 8, "standardDevAtRowIndex", 0, 2.0},
        // Added left to right: 1.0 + 1e16 is already 1e16.
        KnownCase{"cancelling_sum", {{1.0, 1e16, -1e16}}, 1, 3, "sumRowAtIndex", 0, 0.0},
        KnownCase{"cancelling_column", {{1.0}, {1e16}, {-1e16}}, 3, 1, "sumColumnAtIndex", 0, 0.0},
        KnownCase{"tenths", {{0.1, 0.2, 0.3}}, 1, 3, "sumRowAtIndex", 0, 0.6000000000000001},
        KnownCase{"square_row_sum_0", kTwoByTwo, 2, 2, "sumRowAtIndex", 0, 3.0},
        KnownCase{"square_row_sum_1", kTwoByTwo, 2, 2, "sumRowAtIndex", 1, 7.0},
        KnownCase{"square_row_mean_0", kTwoByTwo, 2, 2, "meanAtRowIndex", 0, 1.5},
        KnownCase{"square_row_mean_1", kTwoByTwo, 2, 2, "meanAtRowIndex", 1, 3.5},
        KnownCase{"square_row_deviation_0", kTwoByTwo, 2, 2, "standardDevAtRowIndex", 0, 0.5},
        KnownCase{"square_row_deviation_1", kTwoByTwo, 2, 2, "standardDevAtRowIndex", 1, 0.5},
        KnownCase{"square_column_sum_0", kTwoByTwo, 2, 2, "sumColumnAtIndex", 0, 4.0},
        KnownCase{"square_column_sum_1", kTwoByTwo, 2, 2, "sumColumnAtIndex", 1, 6.0},
        KnownCase{"square_column_mean_0", kTwoByTwo, 2, 2, "meanAtColumnIndex", 0, 2.0},
        KnownCase{"square_column_mean_1", kTwoByTwo, 2, 2, "meanAtColumnIndex", 1, 3.0},
        KnownCase{"square_column_deviation_0", kTwoByTwo, 2, 2, "standardDevAtColumnIndex", 0, 1.0},
        KnownCase{"square_column_deviation_1", kTwoByTwo, 2, 2, "standardDevAtColumnIndex", 1, 1.0},
        KnownCase{"single_mean", {{-7.25}}, 1, 1, "meanAtRowIndex", 0, -7.25},
        KnownCase{"single_deviation", {{-7.25}}, 1, 1, "standardDevAtRowIndex", 0, 0.0},
        // The sum starts at +0.0, so a row of negative zeros sums to +0.0.
        KnownCase{"negative_zeros", {{-0.0, -0.0}}, 1, 2, "sumRowAtIndex", 0, 0.0},
        KnownCase{"infinite_sum", {{1.0, kInf}}, 1, 2, "sumRowAtIndex", 0, kInf},
        KnownCase{"infinite_mean", {{1.0, -kInf}}, 1, 2, "meanAtRowIndex", 0, -kInf},
        KnownCase{"infinite_deviation", {{1.0, kInf}}, 1, 2, "standardDevAtRowIndex", 0, kNaN},
        KnownCase{"opposite_infinities", {{kInf}, {-kInf}}, 2, 1, "sumColumnAtIndex", 0, kNaN},
        KnownCase{"nan_deviation", {{kNaN}, {1.0}}, 2, 1, "standardDevAtColumnIndex", 0, kNaN},
        // The squares overflow even though the deviations do not.
        KnownCase{"overflowing_squares", {{1e200, -1e200}}, 1, 2, "standardDevAtRowIndex", 0, kInf},
        // Three rows of no columns: the row operations see empty rows.
        KnownCase{"no_columns_sum", {}, 3, 0, "sumRowAtIndex", 0, 0.0},
        KnownCase{"no_columns_mean", {}, 3, 0, "meanAtRowIndex", 2, kNaN},
        KnownCase{"no_columns_deviation", {}, 3, 0, "standardDevAtRowIndex", 1, kNaN},
        KnownCase{"no_columns_column", {}, 3, 0, "sumColumnAtIndex", 0, std::nullopt},
        // No rows and three columns mirrors it.
        KnownCase{"no_rows_sum", {}, 0, 3, "sumColumnAtIndex", 0, 0.0},
        KnownCase{"no_rows_mean", {}, 0, 3, "meanAtColumnIndex", 2, kNaN},
        KnownCase{"no_rows_deviation", {}, 0, 3, "standardDevAtColumnIndex", 1, kNaN},
        KnownCase{"no_rows_row", {}, 0, 3, "standardDevAtRowIndex", 0, std::nullopt},
        // A negative count is kept as given and divides as such: 0.0 / -3.0 is -0.0.
        KnownCase{"negative_columns_sum", {}, 2, -3, "sumRowAtIndex", 1, 0.0},
        KnownCase{"negative_columns_mean", {}, 2, -3, "meanAtRowIndex", 1, -0.0},
        KnownCase{"negative_columns_deviation", {}, 2, -3, "standardDevAtRowIndex", 1, -0.0},
        KnownCase{"negative_rows_mean", {}, -1, 2, "meanAtColumnIndex", 0, -0.0}),
    [](const auto& info) { return info.param.name; });

// Random matrices of many shapes, rich in special values; a low share of them as well, so that most
// results are finite and every rounding shows.
TEST(StatisticsDifferential, AgreesWithTheDefinitionOnRandomMatrices) {
    for (const double share : {0.3, 0.05, 0.0}) {
        test::SpecialValues values(0x5747 + static_cast<uint64_t>(share * 100), share);
        for (int trial = 0; trial < 60; ++trial) {
            const auto rows = static_cast<int32_t>(values.engine()() % 12);
            const auto columns = static_cast<int32_t>(values.engine()() % 12);
            const auto m = Matrix::initWithArray(values.grid(rows, columns), rows, columns);
            ASSERT_TRUE(agreesWithOracle(*m)) << "share " << share << ", trial " << trial;
        }
        // One long row and one long column, whose sums run through many roundings.
        const auto row = Matrix::initWithArray(values.grid(1, 1000), 1, 1000);
        ASSERT_TRUE(agreesWithOracle(*row));
        const auto column = Matrix::initWithArray(values.grid(1000, 1), 1000, 1);
        ASSERT_TRUE(agreesWithOracle(*column));
    }
}

// A grid changed through matrix(): rows cut short (exactly, so a read past the end is caught by
// the sanitizers), rows longer than columns() (the surplus is not read), rows missing at the end,
// and rows beyond rows().
TEST(StatisticsDifferential, RaggedGridsReadMissingElementsAsZero) {
    test::SpecialValues values(0x7a66ed, 0.05);
    auto& rng = values.engine();
    for (int trial = 0; trial < 150; ++trial) {
        const auto rows = static_cast<int32_t>(1 + rng() % 10);
        const auto columns = static_cast<int32_t>(1 + rng() % 10);
        const auto m = Matrix::initWithValue(0.0, rows, columns);
        Grid& grid = *m->matrix();
        for (Row& row : grid) {
            const std::size_t length = rng() % (static_cast<std::size_t>(columns) + 3);
            row.resize(length);
            row.shrink_to_fit();
            for (double& x : row)
                x = values();
        }
        switch (rng() % 3) {
            case 0:
                grid.resize(rng() % grid.size());
                break;
            case 1:
                grid.push_back(Row(static_cast<std::size_t>(columns), kNaN));
                break;
            default:
                break;
        }
        grid.shrink_to_fit();
        ASSERT_TRUE(agreesWithOracle(*m)) << "trial " << trial;
    }
}

// A long run of missing elements adds its squared deviation once per element, each sum rounded.
// Here x1 + x2 is exactly 3072, so the mean over 4096 elements is 0.75 and each missing element
// adds 0.5625; the two squared deviations of x1 and x2 sum to 2^53 - 1002, so the run lifts the
// sum by 1.0 per element for 1002 elements, then no more (the spacing of doubles becomes 2.0).
TEST(StatisticsDifferential, LongMissingRunsAddEverySquare) {
    const double x1 = 67110399.9824353;
    const double x2 = -67107327.9824353;
    const double expected = std::sqrt(0x1p53 / 4096.0);
    const auto wide = Matrix::initWithValue(0.0, 2, 4096);
    (*wide->matrix())[0] = {x1, x2};
    (*wide->matrix())[1] = {3e5, 1.0 / 3.0, -7.5};
    EXPECT_TRUE(sameNumber(wide->standardDevAtRowIndex(0), expected));
    EXPECT_TRUE(agreesWithOracle(*wide));
    const auto tall = Matrix::initWithValue(0.0, 4096, 2);
    *tall->matrix() = {{x1, 3e5}, {x2, 1.0 / 3.0}, {-7.5}};
    EXPECT_TRUE(sameNumber(tall->standardDevAtColumnIndex(0), expected));
    EXPECT_TRUE(agreesWithOracle(*tall));
}

}  // namespace
}  // namespace velkar
