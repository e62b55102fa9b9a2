// Runs the operations that share their work among threads at a thread count taken from the
// input, and checks that each result has the same bits as at a count of one: through the library,
// and through the drivers of the product, the elimination and the subset program with their
// hand-off thresholds shrunk, so that even these small matrices are cut into pieces. The input
// itself, as text, is loaded in chunks of a size it gives, against one pass.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <vector>

#include "Velkar/detail/threads.h"
#include "Velkar/drivers/elimination.h"
#include "Velkar/drivers/minors.h"
#include "Velkar/text/reader.h"
#include "fuzz_util.h"
#include "oracle/operations.h"
#include "sharing.h"

namespace velkar::fuzz {
namespace {

// A matrix of up to 40 x 40 values rich in special cases, sometimes with ragged rows.
MatrixPtr makeMatrix(Bytes& in, int32_t rows, int32_t columns) {
    Grid source(static_cast<std::size_t>(rows));
    for (auto& row : source) {
        row.resize(static_cast<std::size_t>(columns));
        for (auto& x : row)
            x = in.value();
    }
    MatrixPtr m = Matrix::initWithArray(source, rows, columns);
    if (m && rows > 0 && in.byte() % 4 == 0) {
        GridPtr grid = m->matrix();
        (*grid)[in.byte() % grid->size()].resize(in.byte() % 8);
    }
    return m;
}

// Every threaded operation on a and b, in a fixed order.
struct Results {
    std::vector<MatrixPtr> matrices;
    std::vector<Number> numbers;
};

Results compute(const MatrixPtr& a, const MatrixPtr& b, Number scalar) {
    Results r;
    for (const oracle::ElementwiseOperation& op : oracle::kElementwiseOperations)
        r.matrices.push_back(op.library(*a, op.takesMatrix ? a->transpose() : nullptr, scalar));
    const MatrixPtr others[] = {
        a->multiplyMatrix(b), a->addMatrix(a),
        a->transpose(),       a->getSubMatrixFromRow(1, a->rows() - 1, 1, a->columns()),
        a->solve(b),          a->inverseByElimination()};
    r.matrices.insert(r.matrices.end(), std::begin(others), std::end(others));
    r.numbers = {a->determinantByElimination(), a->reciprocalCondition()};
    if (a->rows() <= 9) {
        r.numbers.push_back(a->getDeterminant());
        r.matrices.push_back(a->inverse());
    }
    return r;
}

// Whether two results agree bit for bit, a NaN the same as any NaN (blockings differ in which of
// two NaNs that meet they carry on).
bool identical(const std::vector<double>& a, const std::vector<double>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameBits);
}

// The row-major n x n leading square of m, a missing element as 0.0.
std::vector<double> square(const MatrixPtr& m, std::size_t n) {
    std::vector<double> out(n * n, 0.0);
    const GridPtr grid = m ? m->matrix() : nullptr;
    for (std::size_t i = 0; grid && i < std::min(n, grid->size()); ++i)
        std::copy_n((*grid)[i].begin(), std::min(n, (*grid)[i].size()), out.begin() + i * n);
    return out;
}

// The elimination of a's leading square, every loop shared at this thread count (under small
// blocks, so that even these sizes have several panels), against one thread and the library's
// blocking: the factors, the pivots, the solve of columns from b, and the inverse.
void checkElimination(const MatrixPtr& a, const MatrixPtr& b, int32_t threads) {
    const std::size_t n = static_cast<std::size_t>(std::min(a->rows(), a->columns()));
    if (n == 0) return;
    const kernels::KernelSet& set = kernels::activeKernels();
    struct Run {
        std::vector<double> lu, x, inverse;
        std::vector<std::size_t> pivots;
        drivers::LuOutcome outcome;
    };
    const std::size_t m = 3;
    const auto run = [&](const drivers::EliminationBlocking& blocking) {
        Run r{square(a, n),
              square(b, std::max(n, m)),
              std::vector<double>(n * n),
              std::vector<std::size_t>(n),
              {}};
        r.outcome = drivers::factorLu(set, r.lu.data(), n, n, r.pivots.data(), blocking);
        r.x.resize(n * m);
        if (!r.outcome.singular) {
            drivers::solveLu(set.elimination, r.lu.data(), n, n, r.pivots.data(), r.x.data(), m, m,
                             blocking.workPerThread);
            drivers::invertLu(set.elimination, r.lu.data(), n, n, r.pivots.data(), r.inverse.data(),
                              n, blocking.workPerThread);
        }
        return r;
    };
    Matrix::setThreadCount(1);
    const Run serial = run({});
    Matrix::setThreadCount(threads);
    drivers::EliminationBlocking shared{8, 2, 6, 3, 8};
    shared.workPerThread = test::kShareEverything;
    const Run parallel = run(shared);
    Matrix::setThreadCount(1);
    if (serial.outcome.singular != parallel.outcome.singular) fail("singular at one count only");
    if (serial.outcome.singular) return;
    if (serial.pivots != parallel.pivots || serial.outcome.swaps != parallel.outcome.swaps)
        fail("pivots differ at another count");
    if (!identical(serial.lu, parallel.lu)) fail("factors differ at another count");
    if (!identical(serial.x, parallel.x)) fail("a solve differs at another count");
    if (!identical(serial.inverse, parallel.inverse)) fail("an inverse differs at another count");
}

// The determinant and the minors of a's leading square by the subset program, every level
// shared at this thread count, against one thread.
void checkExpansion(const MatrixPtr& a, int32_t threads) {
    const int n = std::min({a->rows(), a->columns(), int32_t{12}});
    const std::vector<double> values = square(a, static_cast<std::size_t>(n));
    const kernels::ExpandLevel expand = kernels::activeKernels().expandLevel;
    std::vector<double> serialMinors(values.size()), parallelMinors(values.size());
    Matrix::setThreadCount(1);
    const double serial = drivers::expansionDeterminant(values, n, expand);
    drivers::expansionMinors(values, n, serialMinors, expand);
    Matrix::setThreadCount(threads);
    const double parallel =
        drivers::expansionDeterminant(values, n, expand, kernels::kChosenLowColumns, 1.0);
    drivers::expansionMinors(values, n, parallelMinors, expand, kernels::kChosenLowColumns, 1.0);
    Matrix::setThreadCount(1);
    if (!identical({serial}, {parallel})) fail("a determinant differs at another count");
    if (!identical(serialMinors, parallelMinors)) fail("minors differ at another count");
}

void run(Bytes& in) {
    const int32_t threads = 2 + in.byte() % 15;
    const int32_t rows = in.byte() % 41;
    const int32_t columns = in.byte() % 2 == 0 ? rows : static_cast<int32_t>(in.byte() % 41);
    const MatrixPtr a = makeMatrix(in, rows, columns);
    const MatrixPtr b = makeMatrix(in, columns, 1 + in.byte() % 40);
    const Number scalar = in.value();

    Matrix::setThreadCount(1);
    const Results serial = compute(a, b, scalar);
    Matrix::setThreadCount(threads);
    const Results parallel = compute(a, b, scalar);
    const MatrixPtr product = test::sharedProduct(a, b, test::kShareEverything);
    Matrix::setThreadCount(1);

    for (std::size_t i = 0; i < serial.matrices.size(); ++i)
        expectSameMatrix(parallel.matrices[i], serial.matrices[i], "a result at another count");
    for (std::size_t i = 0; i < serial.numbers.size(); ++i)
        expectSameNumber(parallel.numbers[i], serial.numbers[i], "a number at another count");
    expectSameMatrix(product, serial.matrices[std::size(oracle::kElementwiseOperations)],
                     "a shared product");
    checkElimination(a, b, threads);
    checkExpansion(a, threads);
}

void runText(const uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Matrix::setThreadCount(1);
    const auto serial = text::parseMatrixText(text);
    Matrix::setThreadCount(2 + data[0] % 7);
    const text::Chunking chunking{1e-9, 1 + std::size_t{data[size - 1]} % 24};
    const auto parallel = text::parseMatrixText(text, text::kMaxTextCount, nullptr, chunking);
    Matrix::setThreadCount(1);
    if (serial.has_value() != parallel.has_value()) fail("text refused at one count only");
    if (serial) expectSameGrid(*parallel, *serial, "text in chunks differs from one pass");
}

}  // namespace
}  // namespace velkar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    velkar::fuzz::Bytes in(data, size);
    velkar::fuzz::run(in);
    velkar::fuzz::runText(data, size);
    return 0;
}
