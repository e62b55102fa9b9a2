// The determinant and the inverse written plainly, as the reference for the fast ones: cofactor
// expansion along the first row, recursively, every minor a new matrix cut out by removing its
// column and then its row; the inverse as the transposed matrix of cofactors times the
// reciprocal of the determinant. Time grows as n!: keep n small.
#pragma once

#include <cmath>
#include <cstdint>

#include "Velkar/Matrix.h"

namespace velkar::oracle {

inline double read(const MatrixPtr& m, int32_t r, int32_t c) {
    return m->getElementAtRow(r, c).value_or(0.0);
}

inline MatrixPtr minorOf(const MatrixPtr& m, int32_t row, int32_t column) {
    return m->removeColumnAtIndex(column)->removeRowAtIndex(row);
}

inline double getDeterminant(const MatrixPtr& m) {
    const int32_t n = m->rows();
    if (n == 0) return 1.0;
    if (n == 2) {
        const double a = read(m, 0, 0), b = read(m, 0, 1), c = read(m, 1, 0), d = read(m, 1, 1);
        return a * d - b * c;
    }
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const double e = read(m, 0, i);
        const double minor = getDeterminant(minorOf(m, 0, i));
        const double t = minor * e;
        sum = i % 2 == 0 ? sum + t : sum - t;
    }
    return sum;
}

// The inverse, or null when the determinant is zero; cofactors receives the matrix of cofactors
// either way (making it when the inverse is not returned changes nothing that can be seen).
inline MatrixPtr inverse(const MatrixPtr& m, MatrixPtr& cofactors) {
    const int32_t n = m->rows();
    cofactors = Matrix::initWithValue(0.0, n, n);
    const double d = getDeterminant(m);
    for (int32_t r = 0; r < n; ++r)
        for (int32_t c = 0; c < n; ++c) {
            const double minor = getDeterminant(minorOf(m, r, c));
            const double s = std::pow(-1.0, static_cast<double>(r + c));
            cofactors->setElementAtRow(r, c, minor * s);
        }
    if (d == 0.0) return nullptr;
    return cofactors->transpose()->multiplyScalar(1.0 / d);
}

}  // namespace velkar::oracle
