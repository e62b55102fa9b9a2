// The matrix product written plainly, as the reference for the fast one: every element read
// through getElementAtRow (a missing one as 0.0), the sum started at +0.0 and extended in
// ascending inner index by the rounded product b * a.
#pragma once

#include "Velkar/Matrix.h"

namespace velkar::oracle {

// The same fold started from partial(i, j) (read through getElementAtRow, a missing one as 0.0)
// instead of +0.0; no matrix when partial is not left.rows() x right's columns(). A null partial
// starts every sum at +0.0.
inline MatrixPtr multiplyMatrixContinuing(const Matrix& left, const MatrixPtr& right,
                                          const MatrixPtr& partial) {
    const int32_t inner = right ? right->rows() : 0;
    const int32_t columns = right ? right->columns() : 0;
    if (left.columns() != inner) return nullptr;
    if (partial && (partial->rows() != left.rows() || partial->columns() != columns))
        return nullptr;
    Grid grid;
    for (int32_t i = 0; i < left.rows(); ++i) {
        Row& row = grid.emplace_back();
        for (int32_t j = 0; j < columns; ++j) {
            double s = partial ? partial->getElementAtRow(i, j).value_or(0.0) : +0.0;
            for (int32_t k = 0; k < inner; ++k) {
                const double a = left.getElementAtRow(i, k).value_or(0.0);
                const double b = right->getElementAtRow(k, j).value_or(0.0);
                const double p = b * a;
                s = p + s;
            }
            row.push_back(s);
        }
    }
    return Matrix::initWithArray(grid, left.rows(), columns);
}

inline MatrixPtr multiplyMatrix(const Matrix& left, const MatrixPtr& right) {
    return multiplyMatrixContinuing(left, right, nullptr);
}

}  // namespace velkar::oracle
