// Row and column statistics written as they are defined, as the reference for the one-pass
// versions.
#pragma once

#include <cmath>
#include <cstdint>

#include "Velkar/Matrix.h"

namespace velkar {

// The definitions, composed as they read: sums element by element through getElementAtRow (an
// absent element reads as 0.0); the mean divides by the count of the row or column taken out with
// getRowAtIndex or getColumnAtIndex; the deviation is subtractScalar of the mean on that copy, its
// square squareElements, and the squares are summed as the copy's only row or column.
namespace oracle {

inline double sumRow(const Matrix& m, int32_t r) {
    double s = 0.0;
    for (int32_t c = 0; c < m.columns(); ++c)
        s = s + m.getElementAtRow(r, c).value_or(0.0);
    return s;
}

inline double sumColumn(const Matrix& m, int32_t c) {
    double s = 0.0;
    for (int32_t r = 0; r < m.rows(); ++r)
        s = s + m.getElementAtRow(r, c).value_or(0.0);
    return s;
}

inline Number sumRowAtIndex(const Matrix& m, int32_t r) {
    if (r < 0 || r >= m.rows()) return std::nullopt;
    return sumRow(m, r);
}

inline Number sumColumnAtIndex(const Matrix& m, int32_t c) {
    if (c < 0 || c >= m.columns()) return std::nullopt;
    return sumColumn(m, c);
}

inline Number meanAtRowIndex(const Matrix& m, int32_t r) {
    if (r < 0 || r >= m.rows()) return std::nullopt;
    const double n = static_cast<double>(m.getRowAtIndex(r)->columns());
    return *sumRowAtIndex(m, r) / n;
}

inline Number meanAtColumnIndex(const Matrix& m, int32_t c) {
    if (c < 0 || c >= m.columns()) return std::nullopt;
    const double n = static_cast<double>(m.getColumnAtIndex(c)->rows());
    return *sumColumnAtIndex(m, c) / n;
}

inline Number standardDevAtRowIndex(const Matrix& m, int32_t r) {
    if (r < 0 || r >= m.rows()) return std::nullopt;
    const MatrixPtr row = m.getRowAtIndex(r);
    const MatrixPtr squares = row->subtractScalar(meanAtRowIndex(m, r))->squareElements();
    const double v = *sumRowAtIndex(*squares, 0) / static_cast<double>(squares->columns());
    return std::sqrt(v);
}

inline Number standardDevAtColumnIndex(const Matrix& m, int32_t c) {
    if (c < 0 || c >= m.columns()) return std::nullopt;
    const MatrixPtr column = m.getColumnAtIndex(c);
    const MatrixPtr squares = column->subtractScalar(meanAtColumnIndex(m, c))->squareElements();
    const double v = *sumColumnAtIndex(*squares, 0) / static_cast<double>(squares->rows());
    return std::sqrt(v);
}

}  // namespace oracle

}  // namespace velkar
