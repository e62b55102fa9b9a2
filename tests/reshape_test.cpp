// Inserting and removing rows and columns, taking rows, columns and blocks, and transposing.
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "Velkar/Matrix.h"
#include "oracle/elementwise.h"
#include "random_matrices.h"
#include "test_util.h"

namespace velkar {
namespace {

using test::sameMatrix;
using test::sameResult;

// The ends of the index type, where computing index + 1, index - 1 or a difference of two indices
// in int32_t would overflow.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// Built anew on each call, so no case can see another's changes. The nine values differ, so an
// element put in the wrong place shows.
MatrixPtr m3x3() {
    return Matrix::initWithArray({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, 3, 3);
}
// Not square, so a mix-up of the row and column counts shows in the result's shape.
MatrixPtr m2x3() {
    return Matrix::initWithArray({{1, 2, 3}, {4, 5, 6}}, 2, 3);
}
// Fits both a column and a row of the 3 x 3 matrix. For narrower receivers it is too long and the
// surplus is ignored: a column put into a 2 x 0 matrix takes 10 and 11 only.
const std::vector<double> kList{10, 11, 12};

using Case = test::ResultCase;

class ReshapeCases : public ::testing::TestWithParam<Case> {};

TEST_P(ReshapeCases, GivesExactResult) {
    EXPECT_TRUE(test::givesResult(GetParam()));
}

// A case ending in {} expects no matrix, while Grid{} with counts expects a matrix without rows,
// whose column count still matters: a column inserted into 0 x 4 gives 0 x 5. Insertion takes
// indices 0 to count, the last one appending; removing and reading stop at count - 1. A short list
// is filled up with 0.0 and a long one cut. A result too wide for int32_t is no matrix either,
// which the receiver of 0 rows and kMax columns shows without allocating elements.
INSTANTIATE_TEST_SUITE_P(
    Reshape, ReshapeCases,
    ::testing::Values(
        Case{"insert_column_inside", [] { return m3x3()->insertColumn(kList, 1); },
             Grid{{1, 10, 2, 3}, {4, 11, 5, 6}, {7, 12, 8, 9}}, 3, 4},
        Case{"insert_column_first", [] { return m3x3()->insertColumn(kList, 0); },
             Grid{{10, 1, 2, 3}, {11, 4, 5, 6}, {12, 7, 8, 9}}, 3, 4},
        Case{"insert_column_appends", [] { return m3x3()->insertColumn(kList, 3); },
             Grid{{1, 2, 3, 10}, {4, 5, 6, 11}, {7, 8, 9, 12}}, 3, 4},
        Case{"insert_column_past_end", [] { return m3x3()->insertColumn(kList, 4); }, {}},
        Case{"insert_column_negative", [] { return m3x3()->insertColumn(kList, -1); }, {}},
        Case{"insert_column_short_list_reads_zero",
             [] { return m3x3()->insertColumn(std::vector<double>{10}, 1); },
             Grid{{1, 10, 2, 3}, {4, 0, 5, 6}, {7, 0, 8, 9}}, 3, 4},
        Case{"insert_column_empty_list", [] { return m3x3()->insertColumn({}, 2); },
             Grid{{1, 2, 0, 3}, {4, 5, 0, 6}, {7, 8, 0, 9}}, 3, 4},
        Case{"insert_column_no_rows",
             [] { return Matrix::initWithValue(1.0, 0, 4)->insertColumn(kList, 2); }, Grid{}, 0,
             5},
        Case{"insert_column_no_columns",
             [] { return Matrix::initWithValue(1.0, 2, 0)->insertColumn(kList, 0); },
             Grid{{10}, {11}}, 2, 1},
        Case{"insert_column_widest_receiver",
             [] { return Matrix::initWithValue(1.0, 0, kMax)->insertColumn(kList, 0); }, {}},
        Case{"insert_row_appends", [] { return m3x3()->insertRow(kList, 3); },
             Grid{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}}, 4, 3},
        Case{"insert_row_first", [] { return m3x3()->insertRow(kList, 0); },
             Grid{{10, 11, 12}, {1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, 4, 3},
        Case{"insert_row_inside_long_list",
             [] { return m2x3()->insertRow(std::vector<double>{7, 8, 9, 99}, 1); },
             Grid{{1, 2, 3}, {7, 8, 9}, {4, 5, 6}}, 3, 3},
        Case{"insert_row_past_end", [] { return m3x3()->insertRow(kList, 4); }, {}},
        Case{"insert_row_negative", [] { return m3x3()->insertRow(kList, kMin); }, {}},
        Case{"insert_row_no_rows",
             [] { return Matrix::initWithValue(1.0, 0, 2)->insertRow(kList, 0); },
             Grid{{10, 11}}, 1, 2},
        Case{"insert_row_no_columns",
             [] { return Matrix::initWithValue(1.0, 2, 0)->insertRow(kList, 2); },
             Grid{{}, {}, {}}, 3, 0},
        Case{"insert_row_into_empty", [] { return Matrix::init()->insertRow(kList, 0); },
             Grid{{}}, 1, 0},
        Case{"insert_column_into_empty", [] { return Matrix::init()->insertColumn(kList, 0); },
             Grid{}, 0, 1},
        Case{"remove_row", [] { return m3x3()->removeRowAtIndex(1); },
             Grid{{1, 2, 3}, {7, 8, 9}}, 2, 3},
        Case{"remove_row_out_of_range", [] { return m3x3()->removeRowAtIndex(3); }, {}},
        Case{"remove_row_negative", [] { return m3x3()->removeRowAtIndex(-1); }, {}},
        Case{"remove_only_row",
             [] { return Matrix::initWithValue(2.0, 1, 4)->removeRowAtIndex(0); }, Grid{}, 0, 4},
        Case{"remove_row_of_no_rows",
             [] { return Matrix::initWithValue(2.0, 0, 4)->removeRowAtIndex(0); }, {}},
        Case{"remove_column", [] { return m3x3()->removeColumnAtIndex(0); },
             Grid{{2, 3}, {5, 6}, {8, 9}}, 3, 2},
        Case{"remove_column_out_of_range", [] { return m3x3()->removeColumnAtIndex(3); }, {}},
        Case{"remove_only_column",
             [] { return Matrix::initWithValue(2.0, 2, 1)->removeColumnAtIndex(0); },
             Grid{{}, {}}, 2, 0},
        Case{"remove_column_of_no_columns",
             [] { return Matrix::initWithValue(2.0, 3, 0)->removeColumnAtIndex(0); }, {}},
        Case{"minor_of_one_by_one",
             [] {
                 // The first removal must give a 1 x 0 matrix with one empty row, not null, or the
                 // second would have no row to remove. The check for null turns a failure there
                 // into a failed comparison instead of a crash.
                 auto m = Matrix::initWithValue(5.0, 1, 1)->removeColumnAtIndex(0);
                 return m ? m->removeRowAtIndex(0) : nullptr;
             },
             Grid{}, 0, 0},
        Case{"minor_of_three_by_three",
             [] { return m3x3()->removeColumnAtIndex(1)->removeRowAtIndex(2); },
             Grid{{1, 3}, {4, 6}}, 2, 2},
        Case{"row", [] { return m2x3()->getRowAtIndex(1); }, Grid{{4, 5, 6}}, 1, 3},
        Case{"row_out_of_range", [] { return m2x3()->getRowAtIndex(2); }, {}},
        Case{"row_negative", [] { return m2x3()->getRowAtIndex(-1); }, {}},
        Case{"row_of_no_columns", [] { return Matrix::initWithValue(1.0, 3, 0)->getRowAtIndex(2); },
             Grid{{}}, 1, 0},
        Case{"row_of_no_rows", [] { return Matrix::initWithValue(1.0, 0, 3)->getRowAtIndex(0); },
             {}},
        Case{"column", [] { return m2x3()->getColumnAtIndex(2); }, Grid{{3}, {6}}, 2, 1},
        Case{"column_out_of_range", [] { return m2x3()->getColumnAtIndex(3); }, {}},
        Case{"column_negative", [] { return m2x3()->getColumnAtIndex(-1); }, {}},
        Case{"column_of_no_rows",
             [] { return Matrix::initWithValue(1.0, 0, 3)->getColumnAtIndex(1); }, Grid{}, 0, 1},
        Case{"column_of_no_columns",
             [] { return Matrix::initWithValue(1.0, 3, 0)->getColumnAtIndex(0); }, {}},
        Case{"block", [] { return m2x3()->getSubMatrixFromRow(0, 2, 1, 3); },
             Grid{{2, 3}, {5, 6}}, 2, 2},
        Case{"block_whole", [] { return m2x3()->getSubMatrixFromRow(0, 2, 0, 3); },
             Grid{{1, 2, 3}, {4, 5, 6}}, 2, 3},
        Case{"block_framed_by_zeros",
             [] {
                 // Block bounds are half-open: rows -1 to 1 give 2 rows and columns 0 to 3 give 3
                 // columns. Row -1 and column 2 lie outside the 2 x 2 source and read as 0.0,
                 // leaving {0, 0, 0} and {1, 2, 0}. Position does not matter, as the next cases
                 // show with blocks wholly outside, but each extent must be at least 1 and fit
                 // int32_t: columns -1 to kMax would be 2^31 wide, one too many.
                 return Matrix::initWithArray({{1, 2}, {3, 4}}, 2, 2)->getSubMatrixFromRow(-1, 1, 0,
                                                                                           3);
             },
             Grid{{0, 0, 0}, {1, 2, 0}}, 2, 3},
        Case{"block_wholly_outside", [] { return m2x3()->getSubMatrixFromRow(5, 6, -9, -7); },
             Grid{{0, 0}}, 1, 2},
        Case{"block_far_corner",
             [] { return m2x3()->getSubMatrixFromRow(kMax - 1, kMax, kMax - 2, kMax); },
             Grid{{0, 0}}, 1, 2},
        Case{"block_empty_rows", [] { return m2x3()->getSubMatrixFromRow(1, 1, 0, 3); }, {}},
        Case{"block_empty_columns", [] { return m2x3()->getSubMatrixFromRow(0, 2, 2, 2); }, {}},
        Case{"block_reversed", [] { return m2x3()->getSubMatrixFromRow(2, 0, 0, 3); }, {}},
        Case{"block_height_beyond_int32",
             [] { return m2x3()->getSubMatrixFromRow(kMin, 1, 0, 1); }, {}},
        Case{"block_width_beyond_int32",
             [] { return m2x3()->getSubMatrixFromRow(0, 1, -1, kMax); }, {}},
        Case{"transpose", [] { return m2x3()->transpose(); }, Grid{{1, 4}, {2, 5}, {3, 6}}, 3,
             2},
        Case{"transpose_no_rows", [] { return Matrix::initWithValue(1.0, 0, 3)->transpose(); },
             Grid{{}, {}, {}}, 3, 0},
        Case{"transpose_no_columns", [] { return Matrix::initWithValue(1.0, 2, 0)->transpose(); },
             Grid{}, 0, 2},
        Case{"transpose_empty", [] { return Matrix::init()->transpose(); }, Grid{}, 0, 0}),
    [](const auto& info) { return info.param.name; });

// A grid changed through matrix(): row 0 short, row 1 long, row 2 missing. Every missing element
// reads as 0.0 and the surplus of the long row is never seen.
MatrixPtr broken3x3() {
    auto m = m3x3();
    // This is the matrix's own grid, not a copy, so the edits below change m while its row and
    // column counts stay at 3. The reference is good for as long as m holds the grid.
    Grid& g = *m->matrix();
    g[0].resize(1);
    // The 99 lands at column 3, one past the counted columns. Together with the other two edits
    // the grid becomes {{1}, {4, 5, 6, 99}}.
    g[1].push_back(99.0);
    g.pop_back();
    return m;
}

TEST(ReshapeBrokenGrid, MissingElementsReadAsZero) {
    const auto m = broken3x3();
    // Each source row is read to the counted width: {1, 0, 0}, {4, 5, 6} and {0, 0, 0}, which
    // become the columns here.
    EXPECT_TRUE(sameMatrix(m->transpose(), 3, 3, {{1, 4, 0}, {0, 5, 0}, {0, 6, 0}}));
    // The list still reaches the missing row: its third value, 12, stands at row 2 between zeros.
    EXPECT_TRUE(
        sameMatrix(m->insertColumn(kList, 1), 3, 4, {{1, 10, 0, 0}, {4, 11, 5, 6}, {0, 12, 0, 0}}));
    EXPECT_TRUE(
        sameMatrix(m->insertRow(kList, 1), 4, 3, {{1, 0, 0}, {10, 11, 12}, {4, 5, 6}, {0, 0, 0}}));
    // Row 0 stores only the element being removed, so the two that remain are both missing ones.
    EXPECT_TRUE(sameMatrix(m->removeColumnAtIndex(0), 3, 2, {{0, 0}, {5, 6}, {0, 0}}));
    EXPECT_TRUE(sameMatrix(m->getColumnAtIndex(0), 3, 1, {{1}, {4}, {0}}));
    // Column 3 of row 1 is where the 99 is stored, yet it must read as 0.0 because it lies beyond
    // the column count.
    EXPECT_TRUE(sameMatrix(m->getSubMatrixFromRow(1, 3, 2, 4), 2, 2, {{6, 0}, {0, 0}}));
}

TEST(ReshapeOwnership, ResultSharesNothingWithReceiverOrList) {
    const auto m = m3x3();
    std::vector<double> list = kList;
    // All results are made before anything is changed. Element (1, 1) of m is present in each of
    // them, so a result that shared storage with m would show the change made to it below.
    const std::vector<MatrixPtr> results{
        m->insertColumn(list, 1),           m->insertRow(list, 0), m->removeRowAtIndex(0),
        m->removeColumnAtIndex(2),          m->getRowAtIndex(1),   m->getColumnAtIndex(1),
        m->getSubMatrixFromRow(0, 3, 0, 3), m->transpose()};
    // These are full copies of the grids, so they cannot follow a later change in the results they
    // are compared with.
    std::vector<Grid> before;
    for (const auto& r : results)
        before.push_back(*r->matrix());
    (*m->matrix())[1][1] = -7.0;
    // The first list value was used by both insertions, so this shows whether either kept a
    // reference to the caller's list.
    list[0] = -7.0;
    for (std::size_t k = 0; k < results.size(); ++k) {
        // Different handles alone would not rule out shared contents, and equal contents alone
        // would not rule out a shared handle to an equal grid, so both are checked. The
        // whole-matrix block matters most here, as its values equal the receiver's.
        EXPECT_NE(results[k]->matrix(), m->matrix());
        EXPECT_TRUE(test::sameGrid(*results[k]->matrix(), before[k])) << "result " << k;
    }
}

// Indices around every boundary of a count.
std::vector<int32_t> indicesAround(int32_t count) {
    // Count 3 gives kMin, -1, 0, 1, 1, kMax, 2, 3 and 4. Repeats only run a check twice. A
    // negative count is allowed and gives indices around that negative number.
    std::vector<int32_t> indices{kMin, -1, 0, 1, count / 2, kMax};
    // The two guards keep count - 1 and count + 1 from overflowing, which is undefined for signed
    // integers.
    if (count > kMin) indices.push_back(count - 1);
    indices.push_back(count);
    if (count < kMax) indices.push_back(count + 1);
    return indices;
}

// Every operation against its plain version, bit for bit, on full and broken grids of many
// shapes, with indices on and around every boundary; the receiver is never changed.
TEST(ReshapeDifferential, MatchesPlainVersion) {
    // The fixed seed makes a failure repeatable. One generator feeds the whole test, so adding a
    // shape or an extra draw changes all the data that follows it.
    test::SpecialValues values(0x5eed);
    for (const test::Shape shape : test::differentialShapes()) {
        for (const MatrixPtr& m : test::receiversOf(values, shape)) {
            SCOPED_TRACE(::testing::Message() << shape.rows << "x" << shape.columns);
            // Taken once, before the first operation, and compared after the last, so it covers
            // every operation on this receiver.
            const Grid before = test::snapshot(m);
            // A negative count must become 0 before the conversion: -2 cast straight to
            // std::size_t would be a huge list length.
            const std::size_t rows = shape.rows > 0 ? static_cast<std::size_t>(shape.rows) : 0;
            const std::size_t columns =
                shape.columns > 0 ? static_cast<std::size_t>(shape.columns) : 0;
            // The same list serves as a column, which needs one value per row, and as a row, which
            // needs one per column. The lengths therefore include none, too few, exact and too
            // many: a 5 x 9 receiver gets 0, 2, 5, 9 and 8.
            for (const std::size_t length : {std::size_t{0}, rows / 2, rows, columns, rows + 3}) {
                std::vector<double> list(length);
                for (double& x : list)
                    x = values();
                // Uses the shape's own count, negative ones included, rather than the clamped one,
                // since that is what the matrix was made with.
                for (const int32_t i : indicesAround(shape.columns))
                    EXPECT_TRUE(
                        sameResult(m->insertColumn(list, i), oracle::insertColumn(*m, list, i)))
                        << "insertColumn " << i << " list " << length;
                for (const int32_t i : indicesAround(shape.rows))
                    EXPECT_TRUE(sameResult(m->insertRow(list, i), oracle::insertRow(*m, list, i)))
                        << "insertRow " << i << " list " << length;
            }
            // These operations take no list, so they run outside the loop over list lengths. Index
            // count, valid for an insertion, must here give no matrix on both sides.
            for (const int32_t i : indicesAround(shape.rows)) {
                EXPECT_TRUE(sameResult(m->removeRowAtIndex(i), oracle::removeRowAtIndex(*m, i)))
                    << "removeRowAtIndex " << i;
                EXPECT_TRUE(sameResult(m->getRowAtIndex(i), oracle::getRowAtIndex(*m, i)))
                    << "getRowAtIndex " << i;
            }
            for (const int32_t i : indicesAround(shape.columns)) {
                EXPECT_TRUE(
                    sameResult(m->removeColumnAtIndex(i), oracle::removeColumnAtIndex(*m, i)))
                    << "removeColumnAtIndex " << i;
                EXPECT_TRUE(sameResult(m->getColumnAtIndex(i), oracle::getColumnAtIndex(*m, i)))
                    << "getColumnAtIndex " << i;
            }
            EXPECT_TRUE(sameResult(m->transpose(), oracle::transpose(*m)));
            // The ends may fall up to 3 outside the grid on either side. Clamping keeps a negative
            // count from narrowing the range: -2 rows still draw from -3 to 3.
            std::uniform_int_distribution<int32_t> rowPick(-3, std::max(shape.rows, 0) + 3);
            std::uniform_int_distribution<int32_t> columnPick(-3, std::max(shape.columns, 0) + 3);
            for (int k = 0; k < 12; ++k) {
                // The two ends are drawn independently and not sorted, so empty and reversed
                // blocks turn up among the twelve and must give no matrix.
                const int32_t r0 = rowPick(values.engine()), r1 = rowPick(values.engine());
                const int32_t c0 = columnPick(values.engine()), c1 = columnPick(values.engine());
                EXPECT_TRUE(sameResult(m->getSubMatrixFromRow(r0, r1, c0, c1),
                                       oracle::getSubMatrixFromRow(*m, r0, r1, c0, c1)))
                    << "block " << r0 << " " << r1 << " " << c0 << " " << c1;
            }
            EXPECT_TRUE(test::sameGrid(test::snapshot(m), before)) << "receiver changed";
        }
    }
}

// Shapes that cross the transpose's tiles in both directions, edges included, up to results of
// more than a megabyte, whose rows are made resident up front.
TEST(TransposeDifferential, MatchesPlainVersionAcrossTiles) {
    test::SpecialValues values(0x7a11);
    // Only the first shape names its type: the list's element type is deduced from it, and the
    // bare braces after it add nothing to that deduction. 65 x 33 is one more than 64 x 32 in both
    // directions, which leaves a single row and column over, and 130 x 31 comes with its mirror
    // image.
    for (const test::Shape shape :
         {test::Shape{64, 32}, {65, 33}, {130, 31}, {31, 130}, {1, 200}, {200, 1}, {97, 70}}) {
        for (const MatrixPtr& m : test::receiversOf(values, shape)) {
            SCOPED_TRACE(::testing::Message() << shape.rows << "x" << shape.columns);
            EXPECT_TRUE(sameResult(m->transpose(), oracle::transpose(*m)));
            const int32_t r = shape.rows, c = shape.columns;
            // The block overhangs the source by 3 rows above, 2 below and 5 columns to the right,
            // and skips column 0, so source and result columns are offset by one. For 64 x 32 it
            // is 69 x 36. For 200 x 1 no source column is left and the whole 205 x 5 result is
            // zeros.
            EXPECT_TRUE(sameResult(m->getSubMatrixFromRow(-3, r + 2, 1, c + 5),
                                   oracle::getSubMatrixFromRow(*m, -3, r + 2, 1, c + 5)));
        }
    }
}

}  // namespace
}  // namespace velkar
