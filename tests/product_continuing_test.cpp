// The product continued from a partial result: the fold of every element started from the
// partial element, against the plain fold bit for bit, at every thread count and on every kernel
// set; and a product cut into blocks of k and chained, which must give multiplyMatrix's bits.
// Runs the kernels the library chooses.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Velkar/Matrix.h"
#include "Velkar/detail/grid.h"
#include "Velkar/detail/threads.h"
#include "Velkar/drivers/product.h"
#include "Velkar/kernels/kernel_set.h"
#include "oracle/product.h"
#include "random_matrices.h"
#include "sharing.h"
#include "test_util.h"

namespace velkar {
namespace {

using test::sameMatrix;

MatrixPtr make(const Grid& grid, int32_t rows, int32_t columns) {
    return Matrix::initWithArray(grid, rows, columns);
}

::testing::AssertionResult sameAs(const MatrixPtr& actual, const MatrixPtr& expected) {
    if (!expected) {
        if (actual) return ::testing::AssertionFailure() << "got a matrix, expected none";
        return ::testing::AssertionSuccess();
    }
    return sameMatrix(actual, expected->rows(), expected->columns(), *expected->matrix());
}

class Continuing : public ::testing::Test {
protected:
    void TearDown() override { Matrix::setThreadCount(1); }
};

// The defined results on small fixtures: the fold, not partial plus the product.
TEST_F(Continuing, FoldsFromThePartialElement) {
    const MatrixPtr a = make({{1e16, -1e16}, {1, 2}}, 2, 2);
    const MatrixPtr b = make({{1}, {1}}, 2, 1);
    const MatrixPtr partial = make({{1}, {-0.0}}, 2, 1);
    const MatrixPtr none;
    const test::ResultCase cases[] = {
        // Row 0: 1 + 1e16 rounds to 1e16, then - 1e16 gives 0 (partial + product would give 1).
        {"folds from partial", [&] { return a->multiplyMatrixContinuing(b, partial); },
         Grid{{0.0}, {3.0}}, 2, 1},
        {"a null partial is the product", [&] { return a->multiplyMatrixContinuing(b, none); },
         Grid{{0.0}, {3.0}}, 2, 1},
        {"partial of the wrong row count",
         [&] { return a->multiplyMatrixContinuing(b, make({}, 1, 1)); }, std::nullopt},
        {"partial of the wrong column count",
         [&] { return a->multiplyMatrixContinuing(b, make({}, 2, 2)); }, std::nullopt},
        {"a 0 x 0 partial", [&] { return a->multiplyMatrixContinuing(b, Matrix::init()); },
         std::nullopt},
        {"inner sizes differ", [&] { return a->multiplyMatrixContinuing(make({}, 3, 1), partial); },
         std::nullopt},
        // An inner size of 0 keeps partial's values, -0.0 included; a missing row of partial
        // starts its sums at +0.0.
        {"empty inner size",
         [&] {
             return make({}, 2, 0)->multiplyMatrixContinuing(make({}, 0, 2), [] {
                 MatrixPtr p = make({{-0.0, 5}, {1, 1}}, 2, 2);
                 p->matrix()->pop_back();
                 return p;
             }());
         },
         Grid{{-0.0, 5.0}, {0.0, 0.0}}, 2, 2},
        {"partial may be the receiver",
         [&] { return partial->multiplyMatrixContinuing(make({{2}}, 1, 1), partial); },
         Grid{{3.0}, {-0.0}}, 2, 1},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(test::givesResult(c)) << c.name;
}

// Random operands and partials of many shapes, ragged grids included, against the plain fold.
TEST_F(Continuing, MatchesThePlainFoldOnRandomOperands) {
    test::SpecialValues values(241);
    auto& rng = values.engine();
    for (int round = 0; round < 400; ++round) {
        const auto m = static_cast<int32_t>(rng() % 20);
        const auto k = static_cast<int32_t>(rng() % 20);
        const auto n = static_cast<int32_t>(rng() % 20);
        const MatrixPtr a = test::randomMatrix(values, {m, k});
        const MatrixPtr b = test::randomMatrix(values, {k, n});
        const MatrixPtr partial = test::randomMatrix(values, {m, n});
        if (rng() % 2) test::breakGridLimit(values, a);
        if (rng() % 2) test::breakGridLimit(values, b);
        if (rng() % 2) test::breakGridLimit(values, partial);
        ASSERT_TRUE(sameAs(a->multiplyMatrixContinuing(b, partial),
                           oracle::multiplyMatrixContinuing(*a, b, partial)))
            << m << "x" << k << " times " << k << "x" << n << ", round " << round;
    }
}

// Shared among threads: through the product driver with a small hand-off threshold, small
// products go to every count, and through the library one product crosses the real threshold.
TEST_F(Continuing, IsTheSameBitsAtEveryThreadCount) {
    test::SpecialValues values(242);
    struct Size {
        int32_t m, k, n;
    };
    // The multiply-adds per thread: none for the small ones, the library's for the last.
    std::vector<std::pair<Size, double>> sizes{{{1, 3, 5}, test::kShareEverything},
                                               {{13, 7, 29}, test::kShareEverything},
                                               {{50, 9, 3}, test::kShareEverything},
                                               {{97, 31, 113}, 1000.0},
                                               {{160, 140, 150}, 0.0}};
    for (const auto& [size, workPerThread] : sizes) {
        const MatrixPtr a = test::randomMatrix(values, {size.m, size.k});
        const MatrixPtr b = test::randomMatrix(values, {size.k, size.n});
        const MatrixPtr partial = test::randomMatrix(values, {size.m, size.n});
        test::breakGridLimit(values, partial);
        const MatrixPtr expected = oracle::multiplyMatrixContinuing(*a, b, partial);
        for (const int32_t count : {1, 2, 3, 4, 7, detail::availableCpus()}) {
            Matrix::setThreadCount(count);
            ASSERT_TRUE(sameAs(workPerThread > 0.0
                                   ? test::sharedProduct(a, b, workPerThread, partial)
                                   : a->multiplyMatrixContinuing(b, partial),
                               expected))
                << size.m << "x" << size.k << "x" << size.n << " on " << count << " threads";
        }
    }
}

// The blocks of k chained, each continuing the last, give the whole product's bits, whatever the
// block widths.
TEST_F(Continuing, BlocksOfKChainedGiveTheWholeProduct) {
    test::SpecialValues values(243);
    const int32_t m = 23, k = 75, n = 31;
    const MatrixPtr a = test::randomMatrix(values, {m, k});
    const MatrixPtr b = test::randomMatrix(values, {k, n});
    const MatrixPtr whole = a->multiplyMatrix(b);
    for (const int32_t width : {1, 7, 64, k}) {
        MatrixPtr c;
        for (int32_t k0 = 0; k0 < k; k0 += width) {
            const int32_t k1 = std::min(k, k0 + width);
            c = a->getSubMatrixFromRow(0, m, k0, k1)
                    ->multiplyMatrixContinuing(b->getSubMatrixFromRow(k0, k1, 0, n), c);
        }
        ASSERT_TRUE(sameAs(c, whole)) << "blocks of " << width;
    }
}

// The driver's continuing mode on every kernel set, through the packed path with small blocks
// (every tile and edge kernel continuing) and the default blocks, against the plain fold.
TEST_F(Continuing, EveryKernelSetContinuesFromC) {
    test::SpecialValues values(244);
    struct Size {
        std::size_t m, k, n;
    };
    for (const kernels::KernelSet* set : kernels::availableKernelSets())
        for (const Size s :
             {Size{1, 1, 1}, Size{6, 0, 8}, Size{7, 3, 9}, Size{31, 23, 37}, Size{12, 40, 16}}) {
            const auto mi = static_cast<int32_t>(s.m), ki = static_cast<int32_t>(s.k),
                       ni = static_cast<int32_t>(s.n);
            const MatrixPtr a = make(values.grid(s.m, s.k), mi, ki);
            const MatrixPtr b = make(values.grid(s.k, s.n), ki, ni);
            const MatrixPtr partial = make(values.grid(s.m, s.n), mi, ni);
            const MatrixPtr expected = oracle::multiplyMatrixContinuing(*a, b, partial);
            const drivers::ProductBlocking small{2 * set->geometry.mr, 5, 2 * set->geometry.nr};
            for (const drivers::ProductBlocking& blocking : {small, drivers::ProductBlocking{}}) {
                std::vector<std::span<const double>> rowsA, rowsB;
                for (const Row& row : *a->matrix())
                    rowsA.emplace_back(row);
                for (const Row& row : *b->matrix())
                    rowsB.emplace_back(row);
                Grid out = *partial->matrix();
                std::vector<double*> c;
                for (Row& row : out)
                    c.push_back(row.data());
                drivers::multiply(*set, rowsA, rowsB, s.n, c, blocking,
                                  drivers::ProductStart::fromC);
                ASSERT_TRUE(test::sameGrid(out, *expected->matrix()))
                    << set->name << " " << s.m << "x" << s.k << "x" << s.n;
            }
        }
}

}  // namespace
}  // namespace velkar
