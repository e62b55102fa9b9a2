// Runs the operations that share their work among threads at a thread count taken from the
// input, with the hand-off threshold shrunk so that even these small matrices are cut into
// pieces, and checks that each result has the same bits as at a count of one.
#include <cstdint>
#include <vector>

#include "Velkar/detail/threads.h"
#include "fuzz_util.h"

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
    r.matrices = {a->multiplyMatrix(b),
                  a->addMatrix(a),
                  a->subtractMatrix(a->transpose()),
                  a->multiplyScalar(scalar),
                  a->addScalar(scalar),
                  a->divideScalar(scalar),
                  a->squareElements(),
                  a->transpose(),
                  a->getSubMatrixFromRow(1, a->rows() - 1, 1, a->columns()),
                  a->solve(b),
                  a->inverseByElimination()};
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

}  // namespace
}  // namespace velkar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    velkar::fuzz::Bytes in(data, size);
    velkar::fuzz::run(in);
    return 0;
}
