// Runs a sequence of operations decoded from the input on matrices that may be ragged (rows made
// shorter or longer, rows removed, through matrix()), with negative counts and extreme indices.
// Every operation must finish without a fault and, where a plain version exists, give the same
// bits as it.
#include <cstdint>
#include <vector>

#include "fuzz_util.h"
#include "oracle/determinant.h"
#include "oracle/elementwise.h"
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

void run(Bytes& in) {
    MatrixPtr m = makeMatrix(in);
    MatrixPtr other = makeMatrix(in);
    for (int step = 0; step < 64 && !in.empty(); ++step) {
        const Matrix& a = *m;
        MatrixPtr result;
        switch (in.byte() % 24) {
            case 0: {
                const auto list = makeList(in);
                const int32_t c = in.index(a.columns());
                result = a.insertColumn(list, c);
                expectSameMatrix(result, oracle::insertColumn(a, list, c), "insertColumn");
                break;
            }
            case 1: {
                const auto list = makeList(in);
                const int32_t r = in.index(a.rows());
                result = a.insertRow(list, r);
                expectSameMatrix(result, oracle::insertRow(a, list, r), "insertRow");
                break;
            }
            case 2: {
                const int32_t r = in.index(a.rows());
                result = a.removeRowAtIndex(r);
                expectSameMatrix(result, oracle::removeRowAtIndex(a, r), "removeRowAtIndex");
                break;
            }
            case 3: {
                const int32_t c = in.index(a.columns());
                result = a.removeColumnAtIndex(c);
                expectSameMatrix(result, oracle::removeColumnAtIndex(a, c), "removeColumnAtIndex");
                break;
            }
            case 4: {
                const int32_t r = in.index(a.rows());
                result = a.getRowAtIndex(r);
                expectSameMatrix(result, oracle::getRowAtIndex(a, r), "getRowAtIndex");
                break;
            }
            case 5: {
                const int32_t c = in.index(a.columns());
                result = a.getColumnAtIndex(c);
                expectSameMatrix(result, oracle::getColumnAtIndex(a, c), "getColumnAtIndex");
                break;
            }
            case 6: {
                const int32_t r0 = in.index(a.rows()), r1 = in.index(a.rows());
                const int32_t c0 = in.index(a.columns()), c1 = in.index(a.columns());
                const int64_t rows = int64_t{r1} - r0, columns = int64_t{c1} - c0;
                // Extents that fit int32 but not in memory are the caller's limit; skip them.
                const bool fits = rows <= std::numeric_limits<int32_t>::max() &&
                                  columns <= std::numeric_limits<int32_t>::max();
                if (fits && rows > 0 && columns > 0 && rows * columns > kMaxKeptElements) break;
                result = a.getSubMatrixFromRow(r0, r1, c0, c1);
                expectSameMatrix(result,
                                 fits ? oracle::getSubMatrixFromRow(a, r0, r1, c0, c1) : nullptr,
                                 "getSubMatrixFromRow");
                break;
            }
            case 7:
                result = a.transpose();
                expectSameMatrix(result, oracle::transpose(a), "transpose");
                break;
            case 8: {
                const MatrixPtr& b = in.byte() % 2 ? m : other;
                result = a.addMatrix(b);
                expectSameMatrix(result, oracle::addMatrix(a, b), "addMatrix");
                break;
            }
            case 9: {
                const MatrixPtr& b = in.byte() % 2 ? m : other;
                result = a.subtractMatrix(b);
                expectSameMatrix(result, oracle::subtractMatrix(a, b), "subtractMatrix");
                break;
            }
            case 10: {
                const Number x = in.byte() % 4 ? Number(in.value()) : std::nullopt;
                switch (in.byte() % 4) {
                    case 0:
                        result = a.addScalar(x);
                        expectSameMatrix(result, oracle::addScalar(a, x), "addScalar");
                        break;
                    case 1:
                        result = a.subtractScalar(x);
                        expectSameMatrix(result, oracle::subtractScalar(a, x), "subtractScalar");
                        break;
                    case 2:
                        result = a.multiplyScalar(x);
                        expectSameMatrix(result, oracle::multiplyScalar(a, x), "multiplyScalar");
                        break;
                    default:
                        result = a.divideScalar(x);
                        expectSameMatrix(result, oracle::divideScalar(a, x), "divideScalar");
                        break;
                }
                break;
            }
            case 11:
                result = a.squareElements();
                expectSameMatrix(result, oracle::squareElements(a), "squareElements");
                break;
            case 12: {
                const MatrixPtr& b = in.byte() % 2 ? m : other;
                result = a.multiplyMatrix(b);
                expectSameMatrix(result, oracle::multiplyMatrix(a, b), "multiplyMatrix");
                break;
            }
            case 13: {
                const int32_t r = in.index(a.rows()), c = in.index(a.columns());
                const Number before = a.getElementAtRow(r, c);
                m->setElementAtRow(r, c, in.value());
                if (!before) expectSameNumber(m->getElementAtRow(r, c), before, "set outside");
                break;
            }
            case 14:
                reshapeGrid(in, m);
                break;
            case 17: {
                const int32_t r = in.index(a.rows()), c = in.index(a.columns());
                expectSameNumber(a.sumRowAtIndex(r), oracle::sumRowAtIndex(a, r), "sumRow");
                expectSameNumber(a.sumColumnAtIndex(c), oracle::sumColumnAtIndex(a, c),
                                 "sumColumn");
                expectSameNumber(a.meanAtRowIndex(r), oracle::meanAtRowIndex(a, r), "meanRow");
                expectSameNumber(a.meanAtColumnIndex(c), oracle::meanAtColumnIndex(a, c),
                                 "meanColumn");
                expectSameNumber(a.standardDevAtRowIndex(r), oracle::standardDevAtRowIndex(a, r),
                                 "standardDevRow");
                expectSameNumber(a.standardDevAtColumnIndex(c),
                                 oracle::standardDevAtColumnIndex(a, c), "standardDevColumn");
                break;
            }
            case 18: {
                if (a.rows() != a.columns()) {
                    expectSameNumber(a.getDeterminant(), std::nullopt,
                                     "getDeterminant of non-square");
                    expectSameMatrix(a.inverse(), nullptr, "inverse of non-square");
                    break;
                }
                if (a.rows() > 6) break;  // the recursion's cost grows as n!
                expectSameNumber(a.getDeterminant(), oracle::getDeterminant(m), "getDeterminant");
                if (a.rows() > 5) break;
                MatrixPtr cofactors;
                result = a.inverse();
                expectSameMatrix(result, oracle::inverse(m, cofactors), "inverse");
                break;
            }
            case 15:
                reshapeGrid(in, other);
                break;
            case 16:
                other = makeMatrix(in);
                break;
            default:
                std::swap(m, other);
                break;
        }
        if (small(result)) {
            if (in.byte() % 2)
                m = result;
            else
                other = result;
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
