// The elimination kernels of every set against their plain loops, bit for bit: the factorisation
// of a narrow column block and the two substitutions, over shapes around each set's strip and on
// values rich in special cases. A set this CPU cannot run reports itself skipped.
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "Velkar/kernels/kernel_set.h"
#include "test_util.h"

namespace velkar {
namespace {

using kernels::KernelSet;
using test::sameBits;
using test::SpecialValues;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMarker = -7.25e77;

// The contracts of kernels/elimination.h, written as plainly as they read.
std::size_t plainFactorLeaf(std::vector<double>& c, std::size_t rows, std::size_t width,
                            std::vector<std::size_t>& pivots) {
    auto at = [&](std::size_t i, std::size_t j) -> double& { return c[j * rows + i]; };
    for (std::size_t k = 0; k < width; ++k) {
        std::size_t p = k;
        for (std::size_t i = k + 1; i < rows; ++i)
            if (std::fabs(at(i, k)) > std::fabs(at(p, k))) p = i;
        pivots[k] = p;
        for (std::size_t j = 0; j < width; ++j)
            std::swap(at(k, j), at(p, j));
        if (at(k, k) == 0.0) return k;
        for (std::size_t i = k + 1; i < rows; ++i)
            at(i, k) = at(i, k) / at(k, k);
        for (std::size_t j = k + 1; j < width; ++j)
            for (std::size_t i = k + 1; i < rows; ++i) {
                const double product = at(i, k) * at(k, j);
                at(i, j) = at(i, j) - product;
            }
    }
    return width;
}

void plainLower(const std::vector<double>& l, std::size_t stride, std::size_t rows,
                std::vector<double>& x, std::size_t xStride, std::size_t columns) {
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < i; ++j)
            for (std::size_t c = 0; c < columns; ++c) {
                const double product = l[i * stride + j] * x[j * xStride + c];
                x[i * xStride + c] = x[i * xStride + c] - product;
            }
}

void plainUpper(const std::vector<double>& u, std::size_t stride, std::size_t rows,
                std::vector<double>& x, std::size_t xStride, std::size_t columns) {
    for (std::size_t i = rows; i-- > 0;)
        for (std::size_t c = 0; c < columns; ++c) {
            double s = x[i * xStride + c];
            for (std::size_t j = i + 1; j < rows; ++j)
                s = s - u[i * stride + j] * x[j * xStride + c];
            x[i * xStride + c] = s / u[i * stride + i];
        }
}

::testing::AssertionResult sameValues(const std::vector<double>& actual,
                                      const std::vector<double>& expected) {
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (!sameBits(actual[i], expected[i]))
            return ::testing::AssertionFailure()
                   << "element " << i << ": got " << actual[i] << ", expected " << expected[i];
    return ::testing::AssertionSuccess();
}

class EliminationKernels : public ::testing::TestWithParam<const KernelSet*> {
protected:
    void SetUp() override {
        if (!GetParam()->supported())
            GTEST_SKIP() << "this CPU or its operating system lacks the " << GetParam()->name
                         << " instruction set";
    }
    const kernels::EliminationKernel& kernel() const { return GetParam()->elimination; }
};

// Random values with the given share of special ones: with many, most results are NaN or
// infinite early, so every test runs with few as well.
const double kShares[] = {0.3, 0.02};

TEST_P(EliminationKernels, FactorLeafMatchesThePlainLoops) {
    SpecialValues values(61);
    for (const double share : kShares) {
        SpecialValues v(values.engine()(), share);
        for (const std::size_t rows : {1, 2, 3, 5, 8, 9, 17, 40, 71})
            for (const std::size_t width : {1, 2, 3, 4, 5, 7, 8, 9}) {
                if (width > rows) continue;
                std::vector<double> block(rows * width);
                for (double& x : block)
                    x = v();
                std::vector<double> expected = block;
                std::vector<std::size_t> expectedPivots(width, 0), pivots(width, 0);
                const std::size_t expectedSteps =
                    plainFactorLeaf(expected, rows, width, expectedPivots);
                const std::size_t steps =
                    kernel().factorLeaf(block.data(), rows, width, pivots.data());
                ASSERT_EQ(steps, expectedSteps) << rows << " x " << width;
                for (std::size_t k = 0; k < width && k <= steps; ++k)
                    ASSERT_EQ(pivots[k], expectedPivots[k]) << "step " << k;
                if (steps == width) {
                    ASSERT_TRUE(sameValues(block, expected)) << rows << " x " << width;
                }
            }
    }
}

// A zero pivot stops the steps where the plain loops stop: after the swap that found it, with
// the steps before it done. Ties and NaN keep the first row.
TEST_P(EliminationKernels, FactorLeafStopsAtAZeroPivotAndKeepsTheFirstOfTies) {
    struct Case {
        const char* name;
        std::vector<double> block;  // column-major, 4 rows x 2 columns
        std::size_t steps;
        std::vector<std::size_t> pivots;
    };
    const Case cases[] = {
        {"zero column", {0.0, -0.0, 0.0, 0.0, 1.0, 2.0, 3.0, 4.0}, 0, {0}},
        {"second column zero after the update",
         {1.0, 2.0, 2.0, 4.0, 1.0, 2.0, 2.0, 4.0},
         1,
         {3, 1}},
        {"ties keep the first", {-2.0, 2.0, 2.0, -2.0, 1.0, 5.0, 3.0, 2.0}, 2, {0, 1}},
        {"NaN never displaces", {1.0, kNaN, 0.5, kNaN, 1.0, 2.0, 3.0, 4.0}, 2, {0, 1}},
    };
    for (const Case& c : cases) {
        std::vector<double> block = c.block;
        std::vector<double> expected = c.block;
        std::vector<std::size_t> pivots(2, 99), expectedPivots(2, 99);
        ASSERT_EQ(plainFactorLeaf(expected, 4, 2, expectedPivots), c.steps) << c.name;
        EXPECT_EQ(kernel().factorLeaf(block.data(), 4, 2, pivots.data()), c.steps) << c.name;
        for (std::size_t k = 0; k <= c.steps && k < 2; ++k)
            EXPECT_EQ(pivots[k], c.pivots[k]) << c.name << ", step " << k;
    }
}

// Column counts around the set's strip and its narrower tails, rows around the forward
// substitution's row blocks; x lies in a wider buffer whose other columns hold a marker that
// must survive, and the part of the triangle that the contract does not read holds NaN.
std::vector<std::size_t> columnCounts(std::size_t strip) {
    return {0,
            1,
            2,
            3,
            5,
            7,
            strip - 1,
            strip,
            strip + 1,
            strip + 3,
            strip + 9,
            2 * strip,
            2 * strip + 7};
}

TEST_P(EliminationKernels, SubstitutionsMatchThePlainLoops) {
    SpecialValues values(67);
    for (const double share : kShares) {
        SpecialValues v(values.engine()(), share);
        for (const std::size_t rows : {0, 1, 2, 3, 4, 5, 7, 9, 13, 34})
            for (const std::size_t columns : columnCounts(kernel().strip)) {
                const std::size_t stride = rows + 3;
                const std::size_t xStride = columns + 5;
                std::vector<double> lower(rows * stride, kNaN), upper(rows * stride, kNaN);
                for (std::size_t i = 0; i < rows; ++i)
                    for (std::size_t j = 0; j < rows; ++j) {
                        if (j < i) lower[i * stride + j] = v();
                        if (j >= i) upper[i * stride + j] = v();
                    }
                std::vector<double> x(rows * xStride, kMarker);
                for (std::size_t i = 0; i < rows; ++i)
                    for (std::size_t c = 0; c < columns; ++c)
                        x[i * xStride + c] = v();
                for (const bool forward : {true, false}) {
                    std::vector<double> expected = x;
                    std::vector<double> actual = x;
                    if (forward) {
                        plainLower(lower, stride, rows, expected, xStride, columns);
                        kernel().lower(lower.data(), stride, rows, actual.data(), xStride, columns);
                    } else {
                        plainUpper(upper, stride, rows, expected, xStride, columns);
                        kernel().upper(upper.data(), stride, rows, actual.data(), xStride, columns);
                    }
                    ASSERT_TRUE(sameValues(actual, expected))
                        << (forward ? "lower" : "upper") << ", " << rows << " rows, " << columns
                        << " columns";
                }
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, EliminationKernels, ::testing::ValuesIn([] {
                             std::vector<const KernelSet*> sets;
                             for (const KernelSet& set : kernels::kernelSets())
                                 sets.push_back(&set);
                             return sets;
                         }()),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace velkar
