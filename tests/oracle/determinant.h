// The determinant and the inverse written plainly, as the reference for the fast ones: cofactor
// expansion along the first row, recursively, every minor a new matrix cut out by removing its
// column and then its row; the inverse as the transposed matrix of cofactors times the
// reciprocal of the determinant. Time grows as n!: keep n small.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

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

// The same expansion as a plain table over column sets, for sizes beyond the recursion's reach:
// the value of a set of k columns of the last k rows of the n x n row-major a, expanded along
// row n - k over its columns in ascending order (the 2 x 2 closed form at the bottom).
inline double levelsDeterminant(const std::vector<double>& a, int n) {
    if (n == 0) return 1.0;
    if (n == 1) return 0.0 + 1.0 * a[0];
    if (n == 2) return a[0] * a[3] - a[1] * a[2];
    const auto at = [&](int r, int c) { return a[static_cast<std::size_t>(r * n + c)]; };
    std::vector<double> value(std::size_t{1} << n, 0.0);
    for (uint32_t mask = 0; mask < (1u << n); ++mask) {
        const int k = __builtin_popcount(mask);
        if (k == 2) {
            const int first = __builtin_ctz(mask), second = 31 - __builtin_clz(mask);
            value[mask] =
                at(n - 2, first) * at(n - 1, second) - at(n - 2, second) * at(n - 1, first);
        } else if (k > 2) {
            double sum = 0.0;
            int p = 0;
            for (int c = 0; c < n; ++c) {
                if ((mask >> c & 1u) == 0) continue;
                const double t = value[mask & ~(1u << c)] * at(n - k, c);
                sum = p++ % 2 == 0 ? sum + t : sum - t;
            }
            value[mask] = sum;
        }
    }
    return value[(1u << n) - 1];
}

// The n x n row-major a without one row and one column.
inline std::vector<double> withoutRowAndColumn(const std::vector<double>& a, int n, int row,
                                               int column) {
    std::vector<double> out;
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
            if (r != row && c != column) out.push_back(a[static_cast<std::size_t>(r * n + c)]);
    return out;
}

// The inverse from levelsDeterminant: element (i, j) is (1.0 / d) * (m * s), m the determinant of
// the minor without row j and column i, s = (-1)^(i + j); nothing when d compares equal to 0.0.
inline std::optional<std::vector<double>> levelsInverse(const std::vector<double>& a, int n) {
    const double d = levelsDeterminant(a, n);
    if (d == 0.0) return std::nullopt;
    const double k = 1.0 / d;
    std::vector<double> out(static_cast<std::size_t>(n * n));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const double m = levelsDeterminant(withoutRowAndColumn(a, n, j, i), n - 1);
            const double s = std::pow(-1.0, static_cast<double>(i + j));
            out[static_cast<std::size_t>(i * n + j)] = k * (m * s);
        }
    return out;
}

}  // namespace velkar::oracle
