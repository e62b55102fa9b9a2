// Runs the operations that share their work among threads at a thread count taken from the
// input, with the hand-off threshold shrunk so that even these small matrices are cut into
// pieces, and checks that each result has the same bits as at a count of one. The input itself,
// as text, is loaded in chunks of a size it gives, against one pass.
#include <cstdint>
#include <iterator>
#include <string_view>
#include <vector>

#include "Velkar/detail/threads.h"
#include "Velkar/text/reader.h"
#include "fuzz_util.h"
#include "oracle/operations.h"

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
    detail::setHandOffScale(1e-9);
    const Results parallel = compute(a, b, scalar);
    detail::setHandOffScale(1.0);
    Matrix::setThreadCount(1);

    for (std::size_t i = 0; i < serial.matrices.size(); ++i)
        expectSameMatrix(parallel.matrices[i], serial.matrices[i], "a result at another count");
    for (std::size_t i = 0; i < serial.numbers.size(); ++i)
        expectSameNumber(parallel.numbers[i], serial.numbers[i], "a number at another count");
}

void runText(const uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Matrix::setThreadCount(1);
    const auto serial = text::parseMatrixText(text);
    Matrix::setThreadCount(2 + data[0] % 7);
    detail::setHandOffScale(1e-9);
    text::setChunkBytes(1 + data[size - 1] % 24);
    const auto parallel = text::parseMatrixText(text);
    text::setChunkBytes(0);
    detail::setHandOffScale(1.0);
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
