// The operations that share their work among threads give the same bits at every thread count:
// the product and the element-wise results against their plain versions at counts 1, 2, 3, 4, 7
// and every CPU, on values rich in special cases, ragged grids, shapes that split unevenly, fewer
// rows than threads, and empty ones. The element-wise results cross the real threshold; small
// products go to several threads through the product driver's threshold, which the test shrinks.
// Runs the kernels the library chooses.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Velkar/Matrix.h"
#include "Velkar/detail/threads.h"
#include "oracle/elementwise.h"
#include "oracle/operations.h"
#include "oracle/product.h"
#include "random_matrices.h"
#include "sharing.h"
#include "test_util.h"

namespace velkar {
namespace {

// Under the sanitizers every element costs many times more: the rows' shapes are fewer there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::vector<int32_t> counts() {
    return {1, 2, 3, 4, 7, detail::availableCpus()};
}

class Parallel : public ::testing::Test {
protected:
    void TearDown() override { Matrix::setThreadCount(1); }
};

// An operation on a receiver, and its plain version.
struct Operation {
    const char* name;
    std::function<MatrixPtr(const MatrixPtr&)> fast;
    std::function<MatrixPtr(const MatrixPtr&)> plain;
};

std::vector<Operation> operations(const MatrixPtr& other, std::span<const double> list) {
    const Number scalar = 0.75;
    std::vector<Operation> all;
    for (const oracle::ElementwiseOperation& op : oracle::kElementwiseOperations)
        all.push_back({op.name, [=](const MatrixPtr& m) { return op.library(*m, other, scalar); },
                       [=](const MatrixPtr& m) { return op.plain(*m, other, scalar); }});
    const std::vector<Operation> reshaping{
        {"transpose", [](const MatrixPtr& m) { return m->transpose(); },
         [](const MatrixPtr& m) { return oracle::transpose(*m); }},
        {"getSubMatrixFromRow",
         [](const MatrixPtr& m) { return m->getSubMatrixFromRow(-1, m->rows() + 2, 1, 40); },
         [](const MatrixPtr& m) {
             return oracle::getSubMatrixFromRow(*m, -1, m->rows() + 2, 1, 40);
         }},
        {"getColumnAtIndex",
         [](const MatrixPtr& m) { return m->getColumnAtIndex(m->columns() / 2); },
         [](const MatrixPtr& m) { return oracle::getColumnAtIndex(*m, m->columns() / 2); }},
        {"getRowAtIndex", [](const MatrixPtr& m) { return m->getRowAtIndex(m->rows() / 2); },
         [](const MatrixPtr& m) { return oracle::getRowAtIndex(*m, m->rows() / 2); }},
        {"insertRow", [=](const MatrixPtr& m) { return m->insertRow(list, m->rows() / 3); },
         [=](const MatrixPtr& m) { return oracle::insertRow(*m, list, m->rows() / 3); }},
        {"insertColumn",
         [=](const MatrixPtr& m) { return m->insertColumn(list, m->columns() / 3); },
         [=](const MatrixPtr& m) { return oracle::insertColumn(*m, list, m->columns() / 3); }},
        {"removeRowAtIndex", [](const MatrixPtr& m) { return m->removeRowAtIndex(m->rows() - 1); },
         [](const MatrixPtr& m) { return oracle::removeRowAtIndex(*m, m->rows() - 1); }},
        {"removeColumnAtIndex", [](const MatrixPtr& m) { return m->removeColumnAtIndex(0); },
         [](const MatrixPtr& m) { return oracle::removeColumnAtIndex(*m, 0); }},
    };
    all.insert(all.end(), reshaping.begin(), reshaping.end());
    return all;
}

// Shapes just past the threshold of result rows (detail/rows.h): one row for two threads (and,
// transposed, many short rows for every thread), and rows that three threads split unevenly.
std::vector<test::Shape> shapes() {
    if (kSanitized) return {{630, 630}};
    return {{1, 270000}, {630, 630}};
}

// The counts for results that take at most three threads: more than three give three, but for
// the transposes of short rows.
std::vector<int32_t> rowCounts() {
    std::vector<int32_t> all{2, 3};
    if (detail::availableCpus() > 3) all.push_back(detail::availableCpus());
    return all;
}

TEST_F(Parallel, ElementWiseResultsMatchThePlainOnesAtEveryCount) {
    test::SpecialValues values(2024);
    for (const test::Shape shape : shapes()) {
        // A whole grid and a ragged one: every element at this size is a cost, above all under
        // the sanitizers.
        std::vector<MatrixPtr> receivers = test::receiversOf(values, shape);
        receivers.resize(2);
        for (const MatrixPtr& m : receivers) {
            const MatrixPtr other = test::randomMatrix(values, shape);
            test::breakGridLimit(values, other);
            const std::vector<double> list = {values(), values(), values()};
            const Grid before = test::snapshot(m);
            for (const Operation& op : operations(other, list)) {
                // The plain version for the whole grid; for the ragged ones the library on one
                // thread, which the arithmetic and reshaping suites hold to the plain versions
                // (the plain ones, element by element, would take most of this test's time).
                Matrix::setThreadCount(1);
                const MatrixPtr expected = &m == &receivers.front() ? op.plain(m) : op.fast(m);
                for (const int32_t count : rowCounts()) {
                    Matrix::setThreadCount(count);
                    EXPECT_TRUE(test::sameResult(op.fast(m), expected))
                        << op.name << " of " << shape.rows << " x " << shape.columns << " at "
                        << count << " threads";
                }
            }
            EXPECT_TRUE(test::sameGrid(test::snapshot(m), before));
        }
    }
}

// Products whose blocks split C unevenly in both directions, with fewer rows than threads, an
// empty inner size, and ragged operands.
TEST_F(Parallel, ProductsMatchThePlainOneAtEveryCount) {
    test::SpecialValues values(77, 0.1);
    const struct {
        int32_t rows, inner, columns;
    } shapes[] = {{0, 5, 7},     {5, 0, 7},     {97, 0, 61},    {1, 1, 1},    {3, 200, 300},
                  {49, 17, 257}, {100, 37, 99}, {145, 130, 50}, {260, 9, 40}, {61, 513, 53}};
    for (const auto s : shapes) {
        for (int broken = 0; broken < 2; ++broken) {
            MatrixPtr a = test::randomMatrix(values, {s.rows, s.inner});
            MatrixPtr b = test::randomMatrix(values, {s.inner, s.columns});
            if (broken) {
                test::breakGridLimit(values, a);
                test::breakGridLimit(values, b);
            }
            const MatrixPtr expected = oracle::multiplyMatrix(*a, b);
            for (const int32_t count : counts()) {
                Matrix::setThreadCount(count);
                EXPECT_TRUE(
                    test::sameResult(test::sharedProduct(a, b, test::kShareEverything), expected))
                    << s.rows << " x " << s.inner << " x " << s.columns << " at " << count
                    << " threads" << (broken ? ", ragged" : "");
            }
        }
    }
}

// At the real thresholds: large enough inputs take the parallel paths and give the one-thread
// bits; small ones stay on the calling thread.
TEST_F(Parallel, LargeInputsGiveTheOneThreadBits) {
    test::SpecialValues values(5, 0.02);
    const MatrixPtr a = Matrix::initWithArray(values.grid(300, 250), 300, 250);
    const MatrixPtr b = Matrix::initWithArray(values.grid(250, 310), 250, 310);
    const MatrixPtr wide = Matrix::initWithArray(values.grid(3, 400000), 3, 400000);
    const MatrixPtr tall = Matrix::initWithArray(values.grid(1000, 1000), 1000, 1000);
    Matrix::setThreadCount(1);
    const Grid product = *a->multiplyMatrix(b)->matrix();
    const Grid wideSum = *wide->addMatrix(wide)->matrix();
    const Grid transposed = *tall->transpose()->matrix();
    const Grid squared = *tall->squareElements()->matrix();
    EXPECT_TRUE(test::sameGrid(product, *oracle::multiplyMatrix(*a, b)->matrix()));
    for (const int32_t count : counts()) {
        Matrix::setThreadCount(count);
        EXPECT_TRUE(test::sameGrid(*a->multiplyMatrix(b)->matrix(), product)) << count;
        EXPECT_TRUE(test::sameGrid(*wide->addMatrix(wide)->matrix(), wideSum)) << count;
        EXPECT_TRUE(test::sameGrid(*tall->transpose()->matrix(), transposed)) << count;
        EXPECT_TRUE(test::sameGrid(*tall->squareElements()->matrix(), squared)) << count;
    }
}

}  // namespace
}  // namespace velkar
