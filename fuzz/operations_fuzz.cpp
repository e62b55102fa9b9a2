// Runs a sequence of operations decoded from the input on matrices that may be ragged (rows made
// shorter or longer, rows removed, through matrix()), with negative counts and extreme indices.
// Every operation must finish without a fault and, where a plain version exists, give the same
// bits as it.
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "fuzz_util.h"
#include "oracle/determinant.h"
#include "oracle/elementwise.h"
#include "oracle/elimination.h"
#include "oracle/operations.h"
#include "oracle/product.h"
#include "oracle/statistics.h"

namespace velkar::fuzz {
namespace {

// Results larger than this are not kept as the next receiver, to keep each run fast.
constexpr int64_t kMaxKeptElements = 4096;

MatrixPtr makeMatrix(Bytes& in) {
    const int32_t rows = in.count();
    const int32_t columns = in.count();
    switch (in.byte() % 3) {
        case 0:
            return Matrix::initWithValue(in.value(), rows, columns);
        case 1: {
            Grid source(in.byte() % 8);
            for (auto& row : source) {
                row.resize(in.byte() % 8);
                for (auto& x : row)
                    x = in.value();
            }
            return Matrix::initWithArray(source, rows, columns);
        }
        default:
            return Matrix::init();
    }
}

// Changes the live grid so that it may break the grid limit.
void reshapeGrid(Bytes& in, const MatrixPtr& m) {
    GridPtr grid = m->matrix();
    if (!grid) return;
    switch (in.byte() % 4) {
        case 0:
            if (!grid->empty()) (*grid)[in.byte() % grid->size()].resize(in.byte() % 8, in.value());
            break;
        case 1:
            if (!grid->empty()) grid->pop_back();
            break;
        case 2:
            grid->emplace_back(in.byte() % 8, in.value());
            break;
        default:
            for (auto& row : *grid)
                if (!row.empty()) row.back() = in.value();
            break;
    }
}

std::vector<double> makeList(Bytes& in) {
    std::vector<double> list(in.byte() % 8);
    for (auto& x : list)
        x = in.value();
    return list;
}

bool small(const MatrixPtr& m) {
    return m && static_cast<int64_t>(m->rows()) * m->columns() <= kMaxKeptElements &&
           m->rows() <= 64 && m->columns() <= 64;
}

// The state a sequence of operations works on: the receiver, a second matrix, and the result of
// the last step, which may become either of them.
struct State {
    MatrixPtr m;
    MatrixPtr other;
    MatrixPtr result;
};

void insertColumn(Bytes& in, State& s) {
    const Matrix& a = *s.m;
    const auto list = makeList(in);
    const int32_t c = in.index(a.columns());
    s.result = a.insertColumn(list, c);
    expectSameMatrix(s.result, oracle::insertColumn(a, list, c), "insertColumn");
}

void insertRow(Bytes& in, State& s) {
    const Matrix& a = *s.m;
    const auto list = makeList(in);
    const int32_t r = in.index(a.rows());
    s.result = a.insertRow(list, r);
    expectSameMatrix(s.result, oracle::insertRow(a, list, r), "insertRow");
}

void removeRowAtIndex(Bytes& in, State& s) {
    const Matrix& a = *s.m;
    const int32_t r = in.index(a.rows());
    s.result = a.removeRowAtIndex(r);
    expectSameMatrix(s.result, oracle::removeRowAtIndex(a, r), "removeRowAtIndex");
}

void removeColumnAtIndex(Bytes& in, State& s) {
    const Matrix& a = *s.m;
    const int32_t c = in.index(a.columns());
    s.result = a.removeColumnAtIndex(c);
    expectSameMatrix(s.result, oracle::removeColumnAtIndex(a, c), "removeColumnAtIndex");
}

void getRowAtIndex(Bytes& in, State& s) {
    const Matrix& a = *s.m;
    const int32_t r = in.index(a.rows());
    s.result = a.getRowAtIndex(r);
    expectSameMatrix(s.result, oracle::getRowAtIndex(a, r), "getRowAtIndex");
}

void getColumnAtIndex(Bytes& in, State& s) {
    const Matrix& a = *s.m;
    const int32_t c = in.index(a.columns());
    s.result = a.getColumnAtIndex(c);
    expectSameMatrix(s.result, oracle::getColumnAtIndex(a, c), "getColumnAtIndex");
}

void getSubMatrixFromRow(Bytes& in, State& s) {
    const Matrix& a = *s.m;
    const int32_t r0 = in.index(a.rows()), r1 = in.index(a.rows());
    const int32_t c0 = in.index(a.columns()), c1 = in.index(a.columns());
    const int64_t rows = int64_t{r1} - r0, columns = int64_t{c1} - c0;
    // Extents that fit int32 but not in memory are the caller's limit; skip them.
    const bool fits = rows <= std::numeric_limits<int32_t>::max() &&
                      columns <= std::numeric_limits<int32_t>::max();
    if (fits && rows > 0 && columns > 0 && rows * columns > kMaxKeptElements) return;
    s.result = a.getSubMatrixFromRow(r0, r1, c0, c1);
    expectSameMatrix(s.result, fits ? oracle::getSubMatrixFromRow(a, r0, r1, c0, c1) : nullptr,
                     "getSubMatrixFromRow");
}

void transpose(Bytes&, State& s) {
    const Matrix& a = *s.m;
    s.result = a.transpose();
    expectSameMatrix(s.result, oracle::transpose(a), "transpose");
}

// One element-wise operation of the table, chosen by the input, on the receiver and the other
// matrix (or the receiver itself) and a number or none.
void elementwise(Bytes& in, State& s) {
    const Matrix& a = *s.m;
    const oracle::ElementwiseOperation& op =
        oracle::kElementwiseOperations[in.byte() % std::size(oracle::kElementwiseOperations)];
    const MatrixPtr& b = in.byte() % 2 ? s.m : s.other;
    const Number x = in.byte() % 4 ? Number(in.value()) : std::nullopt;
    s.result = op.library(a, b, x);
    expectSameMatrix(s.result, op.plain(a, b, x), op.name);
}

void multiplyMatrix(Bytes& in, State& s) {
    const Matrix& a = *s.m;
    const MatrixPtr& b = in.byte() % 2 ? s.m : s.other;
    s.result = a.multiplyMatrix(b);
    expectSameMatrix(s.result, oracle::multiplyMatrix(a, b), "multiplyMatrix");
}

void setElementAtRow(Bytes& in, State& s) {
    const Matrix& a = *s.m;
    const int32_t r = in.index(a.rows()), c = in.index(a.columns());
    const Number before = a.getElementAtRow(r, c);
    s.m->setElementAtRow(r, c, in.value());
    if (!before) expectSameNumber(s.m->getElementAtRow(r, c), before, "set outside");
}

void reshapeReceiverGrid(Bytes& in, State& s) {
    reshapeGrid(in, s.m);
}

void reshapeOtherGrid(Bytes& in, State& s) {
    reshapeGrid(in, s.other);
}

void newOther(Bytes& in, State& s) {
    s.other = makeMatrix(in);
}

// The n x n elements of a square matrix, row-major, as the operations read them: a missing one
// as 0.0.
std::vector<double> dense(const Matrix& a) {
    std::vector<double> values;
    for (int32_t r = 0; r < a.rows(); ++r)
        for (int32_t c = 0; c < a.columns(); ++c)
            values.push_back(oracle::gridElement(a, r, c));
    return values;
}

// A rows x columns matrix of row-major values, or no matrix.
MatrixPtr fromDense(const std::optional<std::vector<double>>& values, int rows, int columns) {
    if (!values) return nullptr;
    Grid grid(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r)
        grid[static_cast<std::size_t>(r)].assign(values->begin() + r * columns,
                                                 values->begin() + (r + 1) * columns);
    return Matrix::initWithArray(grid, rows, columns);
}

void statistics(Bytes& in, State& s) {
    const Matrix& a = *s.m;
    const int32_t r = in.index(a.rows()), c = in.index(a.columns());
    expectSameNumber(a.sumRowAtIndex(r), oracle::sumRowAtIndex(a, r), "sumRow");
    expectSameNumber(a.sumColumnAtIndex(c), oracle::sumColumnAtIndex(a, c), "sumColumn");
    expectSameNumber(a.meanAtRowIndex(r), oracle::meanAtRowIndex(a, r), "meanRow");
    expectSameNumber(a.meanAtColumnIndex(c), oracle::meanAtColumnIndex(a, c), "meanColumn");
    expectSameNumber(a.standardDevAtRowIndex(r), oracle::standardDevAtRowIndex(a, r),
                     "standardDevRow");
    expectSameNumber(a.standardDevAtColumnIndex(c), oracle::standardDevAtColumnIndex(a, c),
                     "standardDevColumn");
}

void determinantAndInverse(Bytes&, State& s) {
    const Matrix& a = *s.m;
    if (a.rows() != a.columns()) {
        expectSameNumber(a.getDeterminant(), std::nullopt, "getDeterminant of non-square");
        expectSameMatrix(a.inverse(), nullptr, "inverse of non-square");
        return;
    }
    if (a.rows() > 12) return;
    // The recursion up to 6 x 6 (its cost grows as n!), its plain table of column sets beyond.
    const int n = a.rows();
    expectSameNumber(a.getDeterminant(),
                     n <= 6 ? oracle::getDeterminant(s.m) : oracle::levelsDeterminant(dense(a), n),
                     "getDeterminant");
    if (n > 10) return;
    s.result = a.inverse();
    if (n <= 5) {
        MatrixPtr cofactors;
        expectSameMatrix(s.result, oracle::inverse(s.m, cofactors), "inverse");
    } else {
        expectSameMatrix(s.result, fromDense(oracle::levelsInverse(dense(a), n), n, n), "inverse");
    }
}

// The elimination's three results on a square receiver up to 24 x 24, solve with the other
// matrix as its right-hand side, against the plain loops.
void elimination(Bytes&, State& s) {
    const Matrix& a = *s.m;
    if (a.rows() != a.columns() || a.rows() < 0 || a.rows() > 24) return;
    const int n = a.rows();
    const std::vector<double> values = dense(a);
    expectSameNumber(a.determinantByElimination(),
                     oracle::determinantByElimination(values, static_cast<std::size_t>(n)),
                     "determinantByElimination");
    expectSameMatrix(
        a.inverseByElimination(),
        fromDense(oracle::inverseByElimination(values, static_cast<std::size_t>(n)), n, n),
        "inverseByElimination");
    const Matrix& b = *s.other;
    if (b.rows() != n || b.columns() < 0 || b.columns() > 24) return;
    const int m = b.columns();
    std::vector<double> right;
    for (int32_t r = 0; r < n; ++r)
        for (int32_t c = 0; c < m; ++c)
            right.push_back(oracle::gridElement(b, r, c));
    s.result = a.solve(s.other);
    expectSameMatrix(s.result,
                     fromDense(oracle::solve(values, static_cast<std::size_t>(n), right,
                                             static_cast<std::size_t>(m)),
                               n, m),
                     "solve");
}

// The operations a step can take, by code. A step's code is its byte modulo kSlots, a constant
// that never changes, and a code past the end of the table swaps the two matrices: so a new
// operation is appended here, and every stored input keeps the meaning of its existing codes
// (the four that once named single element-wise operations all run one of the table's).
using Operation = void (*)(Bytes& in, State& s);
constexpr Operation kOperations[] = {
    insertColumn,   insertRow,        removeRowAtIndex,      removeColumnAtIndex,
    getRowAtIndex,  getColumnAtIndex, getSubMatrixFromRow,   transpose,
    elementwise,    elementwise,      elementwise,           elementwise,
    multiplyMatrix, setElementAtRow,  reshapeReceiverGrid,   reshapeOtherGrid,
    newOther,       statistics,       determinantAndInverse, elimination,
};
constexpr std::size_t kSlots = 32;
static_assert(std::size(kOperations) <= kSlots);

void run(Bytes& in) {
    State s{makeMatrix(in), makeMatrix(in), nullptr};
    for (int step = 0; step < 64 && !in.empty(); ++step) {
        s.result = nullptr;
        const std::size_t code = in.byte() % kSlots;
        if (code < std::size(kOperations))
            kOperations[code](in, s);
        else
            std::swap(s.m, s.other);
        if (small(s.result)) {
            if (in.byte() % 2)
                s.m = s.result;
            else
                s.other = s.result;
        }
    }
}

}  // namespace
}  // namespace velkar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    velkar::fuzz::Bytes in(data, size);
    velkar::fuzz::run(in);
    return 0;
}
