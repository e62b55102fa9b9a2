// Construction, element access, the live grid and the version data.
#include <cstring>
#include <limits>
#include <thread>

#include "Velkar/Velkar.h"
#include "test_util.h"

namespace velkar {
namespace {

using test::sameMatrix;
using test::sameNumber;

// The int32_t extremes serve below both as counts and as indices, where adding one, negating or
// multiplying them would overflow.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

TEST(Version, NumberAndStringAreExact) {
    EXPECT_EQ(VelkarVersionNumber, 1.0);
    const char* text = reinterpret_cast<const char*>(VelkarVersionString);
    EXPECT_STREQ(text, "@(#)PROGRAM:Velkar  PROJECT:Velkar-1\n");
    // The 37 takes in the two spaces and the final newline but not the terminating NUL: 36 printed
    // characters and one line break.
    EXPECT_EQ(std::strlen(text), 37u);
}

TEST(Init, HasNoGridAndRejectsEveryAccess) {
    auto m = Matrix::init();
    EXPECT_EQ(m->rows(), 0);
    EXPECT_EQ(m->columns(), 0);
    EXPECT_EQ(m->matrix(), nullptr);
    // The result is an optional, so EXPECT_FALSE checks that no number came back; a stored 0.0
    // would count as true here and fail.
    EXPECT_FALSE(m->getElementAtRow(0, 0));
    m->setElementAtRow(0, 0, 1.0);  // does nothing, and does not crash
    EXPECT_EQ(m->matrix(), nullptr);
}

// One shape and the grid that a fill of 1.5 must give it. GoogleTest appends name to the test's
// own name, so names must be unique and made of letters, digits and underscores.
struct ShapeCase {
    const char* name;
    int32_t rows, columns;
    Grid expected;
};

class InitWithValueShapes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(InitWithValueShapes, StoresCountsAndFills) {
    const auto& c = GetParam();
    EXPECT_TRUE(
        sameMatrix(Matrix::initWithValue(1.5, c.rows, c.columns), c.rows, c.columns, c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, InitWithValueShapes,
    ::testing::Values(ShapeCase{"two_by_three", 2, 3, {{1.5, 1.5, 1.5}, {1.5, 1.5, 1.5}}},
                      ShapeCase{"no_rows", 0, 5, {}}, ShapeCase{"no_columns", 2, 0, {{}, {}}},
                      ShapeCase{"empty", 0, 0, {}},
                      // Negative counts are stored as given; the grid has no rows or empty rows.
                      ShapeCase{"negative_rows", -3, 2, {}},
                      ShapeCase{"negative_columns", 2, -1, {{}, {}}},
                      ShapeCase{"smallest_counts", kMin, kMin, {}}),
    [](const auto& info) { return info.param.name; });

TEST(InitWithValue, AbsentValueFillsZero) {
    EXPECT_TRUE(sameMatrix(Matrix::initWithValue(std::nullopt, 2, 3), 2, 3,
                           {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}}));
}

// With == a 0.0 would pass for -0.0, and a NaN would differ from itself, so both cases rest on
// sameMatrix comparing bits.
TEST(InitWithValue, KeepsSpecialValuesBitForBit) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(sameMatrix(Matrix::initWithValue(-0.0, 1, 2), 1, 2, {{-0.0, -0.0}}));
    EXPECT_TRUE(sameMatrix(Matrix::initWithValue(nan, 1, 1), 1, 1, {{nan}}));
}

TEST(InitWithArray, TakesTheUpperLeftBlockAndCopies) {
    Grid source = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    auto m = Matrix::initWithArray(source, 2, 2);
    // Both changes come after construction and touch the block that was taken, so a matrix still
    // pointing into source would show the 100 or lose its second row.
    source[0][0] = 100;
    source[1].clear();
    EXPECT_TRUE(sameMatrix(m, 2, 2, {{1, 2}, {4, 5}}));
}

TEST(InitWithArray, MissingRowsAndElementsReadAsZero) {
    EXPECT_TRUE(sameMatrix(Matrix::initWithArray({}, 2, 3), 2, 3, {{0, 0, 0}, {0, 0, 0}}));
    // Row 0 is padded from one element to three, row 1 loses its 5, and row 2, absent from the
    // source, becomes zeros.
    EXPECT_TRUE(sameMatrix(Matrix::initWithArray({{1}, {2, 3, 4, 5}}, 3, 3), 3, 3,
                           {{1, 0, 0}, {2, 3, 4}, {0, 0, 0}}));
}

TEST(InitWithArray, ZeroAndNegativeCounts) {
    EXPECT_TRUE(sameMatrix(Matrix::initWithArray({}, 3, 0), 3, 0, {{}, {}, {}}));
    EXPECT_TRUE(sameMatrix(Matrix::initWithArray({{1, 2}}, 0, 2), 0, 2, {}));
    EXPECT_TRUE(sameMatrix(Matrix::initWithArray({{1, 2}}, -1, 2), -1, 2, {}));
    // The column count comes back as -7 although the grid holds one empty row.
    EXPECT_TRUE(sameMatrix(Matrix::initWithArray({{1, 2}}, 1, -7), 1, -7, {{}}));
}

TEST(InitWithArray, KeepsEverySpecialValue) {
    test::SpecialValues values(7, 0.8);
    const Grid source = values.grid(5, 7);
    EXPECT_TRUE(sameMatrix(Matrix::initWithArray(source, 5, 7), 5, 7, source));
}

struct IndexCase {
    int32_t row, column;
};

class OutOfShape : public ::testing::TestWithParam<IndexCase> {};

TEST_P(OutOfShape, GetGivesNoNumberAndSetDoesNothing) {
    auto m = Matrix::initWithArray({{1, 2, 3}, {4, 5, 6}}, 2, 3);
    const auto [row, column] = GetParam();
    EXPECT_FALSE(m->getElementAtRow(row, column));
    m->setElementAtRow(row, column, 99.0);
    // The whole grid is compared, so a write that landed in another cell shows too: with a flat
    // index of row * 3 + column, {0, 3} would overwrite the 4 at (1, 0).
    EXPECT_TRUE(sameMatrix(m, 2, 3, {{1, 2, 3}, {4, 5, 6}}));
}

// The first four cases lie one step past each edge of the 2x3 shape; the others put the extremes
// in both indices or in one of them.
INSTANTIATE_TEST_SUITE_P(Indices, OutOfShape,
                         ::testing::Values(IndexCase{-1, 0}, IndexCase{0, -1}, IndexCase{2, 0},
                                           IndexCase{0, 3}, IndexCase{kMin, kMin},
                                           IndexCase{kMax, kMax}, IndexCase{kMin, 0},
                                           IndexCase{0, kMax}));

TEST(ElementAccess, GetAndSetInsideTheShape) {
    auto m = Matrix::initWithArray({{1, 2, 3}, {4, 5, 6}}, 2, 3);
    EXPECT_TRUE(sameNumber(m->getElementAtRow(1, 2), 6.0));
    EXPECT_TRUE(sameNumber(m->getElementAtRow(0, 0), 1.0));
    GridPtr grid = m->matrix();
    m->setElementAtRow(1, 2, -0.0);
    EXPECT_TRUE(sameNumber(m->getElementAtRow(1, 2), -0.0));
    EXPECT_TRUE(test::sameBits((*grid)[1][2], -0.0));  // seen through a grid taken before
    m->setElementAtRow(0, 1, std::nullopt);            // an absent value stores 0.0
    EXPECT_TRUE(sameNumber(m->getElementAtRow(0, 1), 0.0));
}

TEST(LiveGrid, IsSharedAndOutlivesTheMatrix) {
    GridPtr grid;
    {
        auto m = Matrix::initWithValue(1.0, 2, 2);
        grid = m->matrix();
        // This compares pointers, not contents: a second call must hand out the same grid.
        EXPECT_EQ(grid, m->matrix());
        (*grid)[0][1] = 42.0;
        EXPECT_TRUE(sameNumber(m->getElementAtRow(0, 1), 42.0));
    }
    // The matrix is gone by now, so a count of 1 means that the test's pointer alone keeps the
    // grid alive for the read below.
    ASSERT_EQ(grid.use_count(), 1);
    EXPECT_EQ((*grid)[0][1], 42.0);
}

TEST(GridLimit, ElementsPastTheColumnsAreNotReached) {
    auto m = Matrix::initWithValue(1.0, 2, 2);
    (*m->matrix())[0].push_back(3.0);
    // Row 0 really has an element at index 2, but the matrix was made with two columns, so the
    // column count sets the limit here.
    EXPECT_FALSE(m->getElementAtRow(0, 2));
    m->setElementAtRow(0, 2, 5.0);
    EXPECT_EQ((*m->matrix())[0][2], 3.0);
}

TEST(GridLimit, ShortRowsAndMissingRowsGiveNoNumberAndTakeNoWrite) {
    auto m = Matrix::initWithValue(1.0, 3, 3);
    GridPtr grid = m->matrix();
    (*grid)[1].resize(1);
    // The grid is now {1, 1, 1}, {1} under counts of 3 and 3, so an access has to respect the real
    // sizes as well as the counts.
    grid->pop_back();
    EXPECT_TRUE(sameNumber(m->getElementAtRow(1, 0), 1.0));
    EXPECT_FALSE(m->getElementAtRow(1, 1));
    EXPECT_FALSE(m->getElementAtRow(2, 0));
    m->setElementAtRow(1, 2, 9.0);
    m->setElementAtRow(2, 0, 9.0);
    EXPECT_TRUE(test::sameGrid(*grid, {{1, 1, 1}, {1}}));
    // Resizing through the grid leaves the stored counts as they were.
    EXPECT_EQ(m->rows(), 3);
    EXPECT_EQ(m->columns(), 3);
}

TEST(Concurrency, ManyReadersOfOneMatrix) {
    auto m = Matrix::initWithValue(2.0, 16, 16);
    std::vector<std::thread> readers;
    // Each thread adds to its own element, so the sums need no lock.
    std::vector<double> sums(8);
    for (int t = 0; t < 8; ++t)
        readers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                GridPtr g = m->matrix();
                // One pass adds 2.0 + 2.0, and 200 passes give 800.0 with no rounding, which
                // allows the exact comparison at the end.
                sums[t] += m->getElementAtRow(i % 16, t).value() + (*g)[t][i % 16];
            }
        });
    // The joins must come before the sums are read, or the reads would race with the threads.
    for (auto& r : readers)
        r.join();
    for (double s : sums)
        EXPECT_EQ(s, 800.0);
}

}  // namespace
}  // namespace velkar
