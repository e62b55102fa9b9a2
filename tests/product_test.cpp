// The matrix product: its shape rules and defined results, and every tile kernel against the
// plain ascending-k loop, bit for bit.
// Runs the kernels the library chooses.
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "Velkar/Matrix.h"
#include "Velkar/detail/grid.h"
#include "Velkar/drivers/product.h"
#include "Velkar/kernels/kernel_set.h"
#include "oracle/product.h"
#include "test_util.h"

namespace velkar {
namespace {

using oracle::multiplyMatrix;
using test::sameMatrix;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Written into every output position before a kernel runs, so a position it skips shows.
constexpr double kMarker = 0x1.234567p+77;

// ---------------------------------------------------------------------------------------------
// Shape rules and defined results

MatrixPtr make(const Grid& grid, int32_t rows, int32_t columns) {
    return Matrix::initWithArray(grid, rows, columns);
}

// A rows x columns matrix of values' draws, rich in special values.
MatrixPtr randomOf(test::SpecialValues& values, std::size_t rows, std::size_t columns) {
    return make(values.grid(rows, columns), static_cast<int32_t>(rows),
                static_cast<int32_t>(columns));
}

struct ProductCase {
    const char* name;
    MatrixPtr left;
    MatrixPtr right;
    bool expectMatrix;
    int32_t rows, columns;
    Grid expected;
};

void PrintTo(const ProductCase& c, std::ostream* os) {
    *os << c.name;
}

class ProductCases : public ::testing::TestWithParam<ProductCase> {};

TEST_P(ProductCases, GivesTheDefinedResult) {
    const auto& c = GetParam();
    const MatrixPtr product = c.left->multiplyMatrix(c.right);
    if (!c.expectMatrix) {
        EXPECT_EQ(product, nullptr);
        return;
    }
    EXPECT_TRUE(sameMatrix(product, c.rows, c.columns, c.expected));
}

const double kTiny = std::ldexp(1.0, -30);

INSTANTIATE_TEST_SUITE_P(
    Cases, ProductCases,
    ::testing::Values(
        ProductCase{"two_by_three_times_three_by_two",
                    make({{1, 2, 3}, {4, 5, 6}}, 2, 3),
                    make({{7, 8}, {9, 10}, {11, 12}}, 3, 2),
                    true,
                    2,
                    2,
                    {{58, 64}, {139, 154}}},
        ProductCase{"inner_sizes_differ", make({}, 2, 3), make({}, 2, 3), false, 0, 0, {}},
        ProductCase{"empty_inner_size_gives_positive_zeros",
                    make({}, 2, 0),
                    make({}, 0, 3),
                    true,
                    2,
                    3,
                    {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}}},
        ProductCase{"no_rows", make({}, 0, 2), make({}, 2, 3), true, 0, 3, {}},
        ProductCase{"no_columns", make({}, 2, 2), make({}, 2, 0), true, 2, 0, {{}, {}}},
        ProductCase{"absent_argument_needs_no_columns", make({}, 2, 2), nullptr, false, 0, 0, {}},
        ProductCase{
            "absent_argument_is_zero_by_zero", make({}, 3, 0), nullptr, true, 3, 0, {{}, {}, {}}},
        ProductCase{"init_argument_is_zero_by_zero",
                    make({}, 3, 0),
                    Matrix::init(),
                    true,
                    3,
                    0,
                    {{}, {}, {}}},
        ProductCase{"init_times_absent", Matrix::init(), nullptr, true, 0, 0, {}},
        // Negative counts match as they are and give no passes; the counts are kept.
        ProductCase{"negative_counts", make({}, -2, -1), make({}, -1, 2), true, -2, 2, {}},
        ProductCase{"negative_inner_size_gives_zeros",
                    make({}, 1, -4),
                    make({}, -4, 2),
                    true,
                    1,
                    2,
                    {{0.0, 0.0}}},
        ProductCase{"sum_starts_at_positive_zero",
                    make({{-1.0}}, 1, 1),
                    make({{0.0}}, 1, 1),
                    true,
                    1,
                    1,
                    {{0.0}}},
        ProductCase{"identity_turns_negative_zero_positive",
                    make({{-0.0, 2.5}, {-3.0, -0.0}}, 2, 2),
                    make({{1, 0}, {0, 1}}, 2, 2),
                    true,
                    2,
                    2,
                    {{0.0, 2.5}, {-3.0, 0.0}}},
        ProductCase{"ascending_inner_index",
                    make({{1, 1, 1}}, 1, 3),
                    make({{1.0}, {1e16}, {-1e16}}, 3, 1),
                    true,
                    1,
                    1,
                    {{0.0}}},
        ProductCase{"product_rounded_before_add",
                    make({{-1.0, 1 + kTiny}}, 1, 2),
                    make({{1.0}, {1 - kTiny}}, 2, 1),
                    true,
                    1,
                    1,
                    {{0.0}}},
        ProductCase{"infinity_times_zero_is_nan",
                    make({{kInf, 1.0}}, 1, 2),
                    make({{1, 0}, {0, 1}}, 2, 2),
                    true,
                    1,
                    2,
                    {{kInf, kNaN}}},
        ProductCase{"overflow_gives_infinity",
                    make({{1e308, 1e308}}, 1, 2),
                    make({{10.0}, {-1.0}}, 2, 1),
                    true,
                    1,
                    1,
                    {{kInf}}},
        ProductCase{"opposite_infinities_give_nan",
                    make({{kInf, kInf}}, 1, 2),
                    make({{1.0}, {-1.0}}, 2, 1),
                    true,
                    1,
                    1,
                    {{kNaN}}},
        ProductCase{"nan_carries_through",
                    make({{kNaN, 1.0, kInf}}, 1, 3),
                    make({{1.0}, {2.0}, {0.5}}, 3, 1),
                    true,
                    1,
                    1,
                    {{kNaN}}}),
    [](const auto& info) { return info.param.name; });

TEST(MultiplyMatrix, LeavesBothMatricesUnchanged) {
    const Grid leftGrid{{1, -0.0, kNaN}, {kInf, 2, 3}};
    const Grid rightGrid{{1, 2}, {3, -0.0}, {5, 6}};
    const auto left = make(leftGrid, 2, 3);
    const auto right = make(rightGrid, 3, 2);
    ASSERT_NE(left->multiplyMatrix(right), nullptr);
    EXPECT_TRUE(sameMatrix(left, 2, 3, leftGrid));
    EXPECT_TRUE(sameMatrix(right, 3, 2, rightGrid));
}

TEST(MultiplyMatrix, SquareMatrixTimesItself) {
    test::SpecialValues values(7);
    const auto m = make(values.grid(13, 13), 13, 13);
    const auto product = m->multiplyMatrix(m);
    EXPECT_TRUE(sameMatrix(product, 13, 13, *oracle::multiplyMatrix(*m, m)->matrix()));
}

// A grid changed through matrix(): short rows, missing rows and long rows. Missing elements
// read as 0.0; surplus elements (NaN here) are never read, and nothing outside a row is read.
void makeRagged(Grid& grid, std::size_t columns, test::SpecialValues& values) {
    auto& rng = values.engine();
    const std::size_t rows = grid.size();
    if (rows > 1 && rng() % 3 == 0) grid.resize(rows - 1 - rng() % (rows / 2));
    for (Row& row : grid) {
        switch (rng() % 4) {
            case 0:
                row.resize(rng() % (columns + 1));
                break;
            case 1:
                row.resize(columns + 1 + rng() % 3, kNaN);
                break;
            default:
                break;
        }
        row.shrink_to_fit();
    }
}

TEST(MultiplyMatrix, RaggedGridsReadMissingElementsAsZero) {
    test::SpecialValues values(11);
    for (int round = 0; round < 40; ++round) {
        const int32_t m = 1 + static_cast<int32_t>(values.engine()() % 15);
        const int32_t k = 1 + static_cast<int32_t>(values.engine()() % 12);
        const int32_t n = 1 + static_cast<int32_t>(values.engine()() % 19);
        const auto left = make(values.grid(m, k), m, k);
        const auto right = make(values.grid(k, n), k, n);
        makeRagged(*left->matrix(), static_cast<std::size_t>(k), values);
        makeRagged(*right->matrix(), static_cast<std::size_t>(n), values);
        const auto expected = oracle::multiplyMatrix(*left, right);
        EXPECT_TRUE(sameMatrix(left->multiplyMatrix(right), m, n, *expected->matrix()))
            << m << "x" << k << " times " << k << "x" << n;
    }
}

// Results of a few dozen rows get rows of a few capacities; each row still holds exactly the
// result's columns. Shapes on both sides of the limits of that, through the public operation.
TEST(MultiplyMatrix, SmallAndWideResultsMatchOracle) {
    test::SpecialValues values(13);
    struct Shape {
        int32_t m, k, n;
    };
    for (const Shape s : {Shape{20, 20, 20}, Shape{64, 64, 64}, Shape{65, 3, 9}, Shape{8, 2, 127},
                          Shape{8, 2, 130}, Shape{15, 1, 1}}) {
        const auto left = make(
            values.grid(static_cast<std::size_t>(s.m), static_cast<std::size_t>(s.k)), s.m, s.k);
        const auto right = make(
            values.grid(static_cast<std::size_t>(s.k), static_cast<std::size_t>(s.n)), s.k, s.n);
        const auto expected = oracle::multiplyMatrix(*left, right);
        EXPECT_TRUE(sameMatrix(left->multiplyMatrix(right), s.m, s.n, *expected->matrix()))
            << s.m << "x" << s.k << " times " << s.k << "x" << s.n;
    }
}

// Products past the small kernels' sizes with whole rows go to the driver from the rows'
// pointers: rows longer than the grid limit (the surplus NaN, never read) are whole rows there,
// and a grid with a short or a missing row takes the general path; both against the oracle.
TEST(MultiplyMatrix, LongAndShortRowsPastTheSmallSizesMatchOracle) {
    test::SpecialValues values(17);
    struct Shape {
        int32_t m, k, n;
    };
    for (const Shape s : {Shape{17, 17, 17}, Shape{40, 9, 33}, Shape{64, 64, 64}, Shape{9, 70, 25}})
        for (const int change : {0, 1, 2}) {
            const auto m = static_cast<std::size_t>(s.m), k = static_cast<std::size_t>(s.k),
                       n = static_cast<std::size_t>(s.n);
            const auto left = make(values.grid(m, k), s.m, s.k);
            const auto right = make(values.grid(k, n), s.k, s.n);
            Grid& a = *left->matrix();
            Grid& b = *right->matrix();
            if (change == 0) {
                a[m / 2].push_back(kNaN);
                b[k - 1].insert(b[k - 1].end(), 9, kNaN);
            } else if (change == 1) {
                b[k / 2].pop_back();
            } else {
                a.pop_back();
            }
            const auto expected = oracle::multiplyMatrix(*left, right);
            EXPECT_TRUE(sameMatrix(left->multiplyMatrix(right), s.m, s.n, *expected->matrix()))
                << s.m << "x" << s.k << " times " << s.k << "x" << s.n << ", change " << change;
        }
}

TEST(MultiplyMatrix, ReceiverWithoutGridRowsReadsAsZeros) {
    const auto left = make({}, 2, 3);
    left->matrix()->clear();
    const auto product = left->multiplyMatrix(make({{1, 2}, {3, 4}, {5, 6}}, 3, 2));
    EXPECT_TRUE(sameMatrix(product, 2, 2, {{0.0, 0.0}, {0.0, 0.0}}));
}

// ---------------------------------------------------------------------------------------------
// Every tile kernel through the driver, against the oracle

using kernels::KernelSet;

class ProductKernels : public ::testing::TestWithParam<const KernelSet*> {
protected:
    // Runs the kernel on left * right into a grid pre-filled with the marker and compares it
    // with the oracle, bit for bit.
    ::testing::AssertionResult matchesOracle(const MatrixPtr& left, const MatrixPtr& right,
                                             const drivers::ProductBlocking& blocking = {}) {
        const std::size_t m = detail::extent(left->rows());
        const std::size_t depth = detail::extent(right->rows());
        const std::size_t n = detail::extent(right->columns());
        std::vector<std::span<const double>> a(m), b(depth);
        for (std::size_t i = 0; i < m; ++i)
            a[i] =
                detail::limitedRow(left->matrix().get(), static_cast<int32_t>(i), left->columns());
        for (std::size_t k = 0; k < depth; ++k)
            b[k] = detail::limitedRow(right->matrix().get(), static_cast<int32_t>(k),
                                      right->columns());
        Grid out(m, Row(n, kMarker));
        std::vector<double*> c;
        for (Row& row : out)
            c.push_back(row.data());
        drivers::multiply(*GetParam(), a, b, n, c, blocking);
        const auto expected = oracle::multiplyMatrix(*left, right);
        return test::sameGrid(out, *expected->matrix())
               << " for " << m << "x" << depth << " times " << depth << "x" << n;
    }

    const kernels::KernelGeometry& geometry() const { return GetParam()->geometry; }
};

// Sizes around every edge of a tile of width w: every partial tile (1 to w), one and two tiles
// and one past them.
std::vector<std::size_t> sizesAround(std::size_t w) {
    std::vector<std::size_t> sizes;
    for (std::size_t i = 1; i <= w + 1; ++i)
        sizes.push_back(i);
    for (const std::size_t i : {2 * w - 1, 2 * w, 2 * w + 1})
        if (i > w + 1) sizes.push_back(i);
    return sizes;
}
const std::vector<std::size_t> kInnerSizes{0, 1, 2, 3, 4, 5, 17};

TEST_P(ProductKernels, MatchOracleAroundTileEdges) {
    test::SpecialValues values(std::string_view(GetParam()->name) == "avx2" ? 21 : 22);
    for (std::size_t m : sizesAround(geometry().mr))
        for (std::size_t n : sizesAround(geometry().nr))
            for (std::size_t k : kInnerSizes) {
                const auto mi = static_cast<int32_t>(m), ni = static_cast<int32_t>(n),
                           ki = static_cast<int32_t>(k);
                const auto left = make(values.grid(m, k), mi, ki);
                const auto right = make(values.grid(k, n), ki, ni);
                ASSERT_TRUE(matchesOracle(left, right));  // read in place
                drivers::ProductBlocking packed;
                packed.direct = false;
                ASSERT_TRUE(matchesOracle(left, right, packed));
            }
}

TEST_P(ProductKernels, MatchOracleAcrossCacheBlocks) {
    test::SpecialValues values(31);
    // Small blocks, so that rows, columns and the inner index each cross several of them, with
    // partial blocks and partial tiles at the ends.
    const drivers::ProductBlocking small{2 * geometry().mr, 5, 2 * geometry().nr};
    struct Shape {
        std::size_t m, k, n;
    };
    for (const Shape s : {Shape{31, 23, 37}, Shape{12, 10, 16}, Shape{13, 11, 17}, Shape{1, 6, 3},
                          Shape{25, 1, 40}}) {
        const auto left = randomOf(values, s.m, s.k);
        const auto right = randomOf(values, s.k, s.n);
        ASSERT_TRUE(matchesOracle(left, right, small));
    }
    // The default blocks: a product read in place, then rows and the inner index past one
    // block, then columns past one (taken as one block a little wider) and past two.
    const kernels::KernelGeometry& standard = geometry();
    for (const Shape s : {Shape{37, 41, 45}, Shape{standard.mc + 7, standard.kc + 5, 19},
                          Shape{7, 3, standard.nc + 13}, Shape{7, 3, 2 * standard.nc + 13}}) {
        const auto left = randomOf(values, s.m, s.k);
        const auto right = randomOf(values, s.k, s.n);
        ASSERT_TRUE(matchesOracle(left, right));
    }
}

TEST_P(ProductKernels, MatchOracleOnRaggedGrids) {
    test::SpecialValues values(41);
    const drivers::ProductBlocking small{geometry().mr, 3, geometry().nr};
    for (int round = 0; round < 30; ++round) {
        const std::size_t m = 1 + values.engine()() % 14;
        const std::size_t k = 1 + values.engine()() % 9;
        const std::size_t n = 1 + values.engine()() % 20;
        const auto left = randomOf(values, m, k);
        const auto right = randomOf(values, k, n);
        makeRagged(*left->matrix(), k, values);
        makeRagged(*right->matrix(), n, values);
        ASSERT_TRUE(matchesOracle(left, right, small));
        ASSERT_TRUE(matchesOracle(left, right));
    }
}

// Whole rows of A are read in place while B is packed, so B may be ragged there: short, missing
// and long rows of B, with A whole, over sizes up to the largest read that way.
TEST_P(ProductKernels, MatchOracleWithWholeRowsOfAAndRaggedB) {
    test::SpecialValues values(43);
    for (const std::size_t m : {1, 5, 6, 7, 20})
        for (const std::size_t k : {1, 4, 5, 17, 64})
            for (const std::size_t n : {1, 4, 5, 8, 9, 20}) {
                const auto left = randomOf(values, m, k);
                const auto right = randomOf(values, k, n);
                makeRagged(*right->matrix(), n, values);
                ASSERT_TRUE(matchesOracle(left, right));
            }
}

// Products read in place, A's rows and B's whole, up to 130 on every side: the in-place tiles
// across the columns, and past 64 steps of k the panel of B packed by the first tile row and
// read packed by the rest. Sizes on both sides of 64 with partial tiles on every side, thin and
// flat shapes, then random shapes of up to 130 on a side (of modest volume, as the sanitizer
// runs are slow).
TEST_P(ProductKernels, MatchOracleOnProductsReadInPlace) {
    test::SpecialValues values(53);
    struct Shape {
        std::size_t m, k, n;
    };
    std::vector<Shape> shapes{{63, 63, 63},  {64, 64, 64},   {65, 65, 65},  {9, 65, 25},
                              {8, 65, 24},   {130, 66, 1},   {1, 130, 130}, {17, 100, 47},
                              {16, 170, 48}, {12, 120, 130}, {130, 2, 130}};
    while (shapes.size() < 20) {
        const Shape s{1 + values.engine()() % 130, 1 + values.engine()() % 130,
                      1 + values.engine()() % 130};
        if (s.m * s.k * s.n <= 150000) shapes.push_back(s);
    }
    for (const Shape s : shapes) {
        const auto left = randomOf(values, s.m, s.k);
        const auto right = randomOf(values, s.k, s.n);
        ASSERT_TRUE(matchesOracle(left, right));
    }
}

// A product of whole rows that the driver reads in place in one kernel call, computed from the
// rows' pointers as the public product computes it: partial and whole tiles on both sides of the
// set's tile edges (every partial tile is covered through the driver above), depths on both sides
// of the panel packing's (which such products do not take), then random shapes of up to 130 on a
// side. Every row is exactly as long as the product reads, so a read past one shows under the
// sanitizers.
TEST_P(ProductKernels, WholeInPlaceProductMatchesOracle) {
    if (GetParam()->product.inPlaceWhole == nullptr)
        GTEST_SKIP() << GetParam()->name << " has no whole in-place kernel";
    // 64 x 64 x 64 is read so, on one thread.
    EXPECT_TRUE(drivers::readsWholeInPlace(*GetParam(), 64, 64, 64));
    test::SpecialValues values(59);
    struct Shape {
        std::size_t m, k, n;
    };
    const std::size_t mr = geometry().mr, nr = geometry().nr;
    std::vector<Shape> shapes;
    for (std::size_t m : {std::size_t{1}, mr - 1, mr, mr + 1, 2 * mr + 1})
        for (std::size_t n : {std::size_t{1}, nr - 1, nr, nr + 1, 2 * nr - 1, 2 * nr + 1})
            for (std::size_t k : {1, 5, 64})
                shapes.push_back({m, k, n});
    for (const Shape s : {Shape{64, 64, 64}, Shape{63, 64, 65}, Shape{8, 130, 130},
                          Shape{5, 100, 17}, Shape{72, 200, 48}, Shape{130, 30, 130}})
        shapes.push_back(s);
    for (std::size_t added = 0; added < 20;) {
        const Shape s{1 + values.engine()() % 130, 1 + values.engine()() % 130,
                      1 + values.engine()() % 130};
        if (s.m * s.k * s.n > 150000) continue;
        shapes.push_back(s);
        ++added;
    }
    for (const Shape s : shapes) {
        if (!drivers::readsWholeInPlace(*GetParam(), s.m, s.k, s.n)) continue;
        const auto left = randomOf(values, s.m, s.k);
        const auto right = randomOf(values, s.k, s.n);
        std::vector<const double*> a, b;
        for (const Row& row : *left->matrix())
            a.push_back(row.data());
        for (const Row& row : *right->matrix())
            b.push_back(row.data());
        const Grid out =
            drivers::wholeInPlaceProduct(*GetParam(), a.data(), b.data(), s.m, s.k, s.n);
        ASSERT_TRUE(test::sameGrid(out, *oracle::multiplyMatrix(*left, right)->matrix()))
            << s.m << "x" << s.k << " times " << s.k << "x" << s.n;
    }
}

// The small product computes into stack storage and makes each row from its values: whole and
// ragged grids of every shape up to its largest, each against the oracle, bit for bit.
TEST_P(ProductKernels, SmallProductMatchesOracle) {
    test::SpecialValues values(47);
    const std::size_t side = drivers::kSmallProductSide;
    const std::vector<std::size_t> sizes{0, 1, 2, 3, 5, 7, 8, 9, 13, side};
    for (const std::size_t m : sizes)
        for (const std::size_t k : sizes)
            for (const std::size_t n : sizes)
                for (const bool ragged : {false, true}) {
                    const auto left = randomOf(values, m, k);
                    const auto right = randomOf(values, k, n);
                    if (ragged) {
                        makeRagged(*left->matrix(), k, values);
                        makeRagged(*right->matrix(), n, values);
                    }
                    std::vector<std::span<const double>> a(m), b(k);
                    for (std::size_t i = 0; i < m; ++i)
                        a[i] = detail::limitedRow(left->matrix().get(), static_cast<int32_t>(i),
                                                  left->columns());
                    for (std::size_t r = 0; r < k; ++r)
                        b[r] = detail::limitedRow(right->matrix().get(), static_cast<int32_t>(r),
                                                  right->columns());
                    const Grid out = drivers::smallProduct(*GetParam(), a, b, n);
                    ASSERT_TRUE(
                        test::sameGrid(out, *oracle::multiplyMatrix(*left, right)->matrix()))
                        << m << "x" << k << " times " << k << "x" << n << (ragged ? " ragged" : "");
                }
}

INSTANTIATE_TEST_SUITE_P(Kernels, ProductKernels,
                         ::testing::ValuesIn(kernels::availableKernelSets()),
                         [](const auto& info) { return std::string(info.param->name); });

// The panel packing of the direct kernels: every group holds the block's columns that the row has
// below the limit, then zeros; nothing past a row's end or past the limit is read (NaN there).
TEST(ProductPanel, PacksTheBlockAndZerosTheRest) {
    for (const KernelSet* set : kernels::availableKernelSets()) {
        const std::size_t nr = set->geometry.nr;
        const Grid rows{
            {}, Row(nr + 1, 1.5), Row(2 * nr, 2.5), Row(2 * nr + 3, kNaN), Row(4 * nr - 2, kNaN)};
        std::vector<std::span<const double>> b(rows.begin(), rows.end());
        for (std::size_t r = 3; r < rows.size(); ++r)  // real values below the limits used here
            b[r] = b[r].first(std::min<std::size_t>(b[r].size(), 2 * nr - 3 + r));
        struct Block {
            std::size_t column0, columns, limit;
        };
        for (const Block block :
             {Block{nr, nr, 4 * nr}, Block{nr, std::min<std::size_t>(3, nr), 4 * nr},
              Block{nr, nr, nr + 4}, Block{0, nr, 5}}) {
            std::vector<double> expected(rows.size() * nr);
            for (std::size_t k = 0; k < rows.size(); ++k)
                for (std::size_t j = 0; j < nr; ++j) {
                    const std::size_t column = block.column0 + j;
                    const bool present =
                        j < block.columns && column < block.limit && column < b[k].size();
                    expected[k * nr + j] = present ? b[k][column] : 0.0;
                }
            std::vector<const double*> starts;
            std::vector<std::size_t> lengths;
            for (const std::span<const double> row : b) {
                starts.push_back(row.data());
                lengths.push_back(std::min(row.size(), block.limit));
            }
            std::vector<double> out(expected.size(), kMarker);
            set->product.panel(starts.data(), lengths.data(), b.size(), block.column0,
                               block.columns, out.data());
            for (std::size_t i = 0; i < out.size(); ++i)
                ASSERT_TRUE(test::sameBits(out[i], expected[i]))
                    << set->name << " element " << i << " of block at " << block.column0 << " x "
                    << block.columns << " below " << block.limit;
        }
    }
}

// The tile kernels themselves, on one full tile: a fresh sum and a continued one.
TEST(ProductTile, ContinuesFromTheStoredTile) {
    test::SpecialValues values(51);
    const std::size_t depth = 9;
    for (const KernelSet* set : kernels::availableKernelSets()) {
        const std::size_t mr = set->geometry.mr, nr = set->geometry.nr;
        std::vector<double> a(depth * mr), b(depth * nr);
        for (double& x : a)
            x = values();
        for (double& x : b)
            x = values();
        for (const bool accumulate : {false, true}) {
            Grid start(mr, Row(nr));
            for (Row& row : start)
                for (double& x : row)
                    x = accumulate ? values() : kMarker;
            Grid expected = start;
            for (std::size_t r = 0; r < mr; ++r)
                for (std::size_t j = 0; j < nr; ++j) {
                    double s = accumulate ? start[r][j] : 0.0;
                    for (std::size_t k = 0; k < depth; ++k) {
                        const double p = b[k * nr + j] * a[k * mr + r];
                        s = p + s;
                    }
                    expected[r][j] = s;
                }
            Grid out = start;
            std::vector<double*> c;
            for (Row& row : out)
                c.push_back(row.data());
            set->product.tile(depth, a.data(), b.data(), c.data(), accumulate);
            EXPECT_TRUE(test::sameGrid(out, expected))
                << set->name << (accumulate ? ", continued" : ", fresh");
        }
    }
}

}  // namespace
}  // namespace velkar
