// Plain versions of the reshaping and element-wise operations, written step by step through the
// public element access and constructors: the reference that the library's own row-pointer
// versions are compared with, bit for bit.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <span>

#include "Velkar/Matrix.h"

namespace velkar::oracle {

// A missing Number counts as 0.0 here, while a stored NaN, infinity or -0.0 passes through
// unchanged. Inserting, transposing, taking one row or column and the arithmetic read elements
// through this rule; the removals and the submatrix hand the Number from getElementAtRow straight
// to setElementAtRow. Subtraction and the scalar operations reduce to addMatrix and
// multiplyScalar, so operand order and zero signs there carry over to them.
inline double valueOf(const Number& n) {
    return n.value_or(0.0);
}

// Entry i of a list; an entry past the end is absent.
inline double entry(std::span<const double> list, int32_t i) {
    // The cast also covers a negative i, which becomes a huge unsigned index and reads as 0.0.
    return static_cast<std::size_t>(i) < list.size() ? list[static_cast<std::size_t>(i)] : 0.0;
}

// The receiver's element, read straight from its grid; a missing element reads as 0.0.
inline double gridElement(const Matrix& m, int32_t i, int32_t j) {
    return valueOf(m.getElementAtRow(i, j));
}

inline MatrixPtr insertColumn(const Matrix& m, std::span<const double> list, int32_t c) {
    // c equal to columns() is accepted and appends the column at the right edge.
    if (c > m.columns() || c < 0) return nullptr;
    // columns() + 1 below would overflow int32_t.
    if (m.columns() == std::numeric_limits<int32_t>::max()) return nullptr;
    MatrixPtr result = Matrix::initWithValue(std::nullopt, m.rows(), m.columns() + 1);
    if (m.rows() <= 0) return result;
    Grid& grid = *result->matrix();
    for (int32_t i = 0; i < m.rows(); ++i) {
        // k is the source column and stands still while the new column is written. With 3 columns
        // and c = 1, j = 0, 2, 3 read k = 0, 1, 2, and j = 1 takes the list.
        int32_t k = 0;
        for (int32_t j = 0; j <= m.columns(); ++j) {
            if (j == c) {
                grid[i][c] = entry(list, i);
            } else {
                grid[i][j] = gridElement(m, i, k);
                ++k;
            }
        }
    }
    return result;
}

// A list shorter than the row is padded with 0.0 and a longer one is cut at columns(). r equal to
// rows() appends at the bottom.
inline MatrixPtr insertRow(const Matrix& m, std::span<const double> list, int32_t r) {
    if (r > m.rows() || r < 0) return nullptr;
    if (m.rows() == std::numeric_limits<int32_t>::max()) return nullptr;
    MatrixPtr result = Matrix::initWithValue(std::nullopt, m.rows() + 1, m.columns());
    Grid& grid = *result->matrix();
    for (int32_t i = 0; i <= m.rows(); ++i) {
        for (int32_t j = 0; j < m.columns(); ++j) {
            if (i == r) {
                grid[r][j] = entry(list, j);
            } else if (i < r) {
                grid[i][j] = gridElement(m, i, j);
            } else {
                // Rows after the new one come from one row higher: with 2 rows and r = 1, result
                // row 2 is source row 1.
                grid[i][j] = gridElement(m, i - 1, j);
            }
        }
    }
    return result;
}

inline MatrixPtr removeRowAtIndex(const Matrix& m, int32_t r) {
    if (r < 0 || r >= m.rows()) return nullptr;
    MatrixPtr result = Matrix::initWithValue(0.0, m.rows() - 1, m.columns());
    for (int32_t i = 0; i < m.rows(); ++i) {
        if (i == r) continue;
        // Rows below r move up by one: removing row 1 of 3 sends row 0 to 0 and row 2 to 1.
        for (int32_t j = 0; j < m.columns(); ++j)
            result->setElementAtRow(i < r ? i : i - 1, j, m.getElementAtRow(i, j));
    }
    return result;
}

inline MatrixPtr removeColumnAtIndex(const Matrix& m, int32_t c) {
    if (c < 0 || c >= m.columns()) return nullptr;
    MatrixPtr result = Matrix::initWithValue(0.0, m.rows(), m.columns() - 1);
    for (int32_t i = 0; i < m.rows(); ++i) {
        for (int32_t j = 0; j < m.columns(); ++j) {
            if (j == c) continue;
            result->setElementAtRow(i, j < c ? j : j - 1, m.getElementAtRow(i, j));
        }
    }
    return result;
}

inline MatrixPtr getRowAtIndex(const Matrix& m, int32_t r) {
    if (r < 0 || r >= m.rows()) return nullptr;
    MatrixPtr result = Matrix::initWithValue(std::nullopt, 1, m.columns());
    // With no columns there is nothing to copy, so row 0 of the grid is not touched.
    if (m.columns() <= 0) return result;
    for (int32_t j = 0; j < m.columns(); ++j)
        (*result->matrix())[0][j] = valueOf(m.getElementAtRow(r, j));
    return result;
}

inline MatrixPtr getColumnAtIndex(const Matrix& m, int32_t c) {
    if (c < 0 || c >= m.columns()) return nullptr;
    MatrixPtr result = Matrix::initWithValue(std::nullopt, m.rows(), 1);
    if (m.rows() <= 0) return result;
    for (int32_t i = 0; i < m.rows(); ++i)
        (*result->matrix())[i][0] = valueOf(m.getElementAtRow(i, c));
    return result;
}

// Both ranges are half open: r0 = 1, r1 = 3 takes rows 1 and 2. An empty or reversed range gives
// null.
inline MatrixPtr getSubMatrixFromRow(const Matrix& m, int32_t r0, int32_t r1, int32_t c0,
                                     int32_t c1) {
    if (r1 <= r0 || c1 <= c0) return nullptr;
    // The subtraction needs 64 bits: r0 = -2147483648 with r1 = 1 gives 2147483649, which the next
    // check rejects.
    const int64_t height = int64_t{r1} - r0, width = int64_t{c1} - c0;
    if (height > std::numeric_limits<int32_t>::max() || width > std::numeric_limits<int32_t>::max())
        return nullptr;
    MatrixPtr result = Matrix::initWithValue(std::nullopt, static_cast<int32_t>(height),
                                             static_cast<int32_t>(width));
    for (int64_t i = r0; i < r1; ++i)
        for (int64_t k = 0; k < width; ++k)
            result->setElementAtRow(
                static_cast<int32_t>(i - r0), static_cast<int32_t>(k),
                m.getElementAtRow(static_cast<int32_t>(i), static_cast<int32_t>(c0 + k)));
    return result;
}

inline MatrixPtr transpose(const Matrix& m) {
    Grid working;
    working.reserve(m.columns() > 0 ? static_cast<std::size_t>(m.columns()) : 0);
    for (int32_t j = 0; j < m.columns(); ++j) {
        working.emplace_back();
        working.back().reserve(m.rows() > 0 ? static_cast<std::size_t>(m.rows()) : 0);
    }
    // The rows must be visited in ascending order: when row i is reached each list holds exactly i
    // values, so begin() + i is its end and the insert appends.
    for (int32_t i = 0; i < m.rows(); ++i)
        for (int32_t j = 0; j < m.columns(); ++j)
            working[j].insert(working[j].begin() + i, valueOf(m.getElementAtRow(i, j)));
    return Matrix::initWithArray(working, m.columns(), m.rows());
}

// A null other counts as a 0 x 0 matrix, so it matches only a receiver of that shape, and then the
// loops never dereference it.
inline MatrixPtr addMatrix(const Matrix& m, const MatrixPtr& other) {
    const int32_t otherRows = other ? other->rows() : 0;
    const int32_t otherColumns = other ? other->columns() : 0;
    if (m.rows() != otherRows) return nullptr;
    if (m.columns() != otherColumns) return nullptr;
    Grid working;
    for (int32_t r = 0; r < m.rows(); ++r) {
        working.emplace_back();
        for (int32_t c = 0; c < m.columns(); ++c) {
            const double a = valueOf(m.getElementAtRow(r, c));
            const double b = valueOf(other->getElementAtRow(r, c));
            // The other matrix's element is the left operand. Ordinary sums don't depend on that,
            // but when both are NaN the order can decide which payload survives, and results are
            // compared bit for bit.
            working[r].push_back(b + a);
        }
    }
    return Matrix::initWithArray(working, m.rows(), m.columns());
}

// A missing scalar multiplies by 0.0, which does not clear everything: -3 becomes -0.0 and
// infinity becomes NaN.
inline MatrixPtr multiplyScalar(const Matrix& m, Number scalar) {
    Grid working;
    for (int32_t r = 0; r < m.rows(); ++r) {
        working.emplace_back();
        for (int32_t c = 0; c < m.columns(); ++c) {
            const double a = valueOf(m.getElementAtRow(r, c));
            working[r].push_back(valueOf(scalar) * a);
        }
    }
    return Matrix::initWithArray(working, m.rows(), m.columns());
}

inline MatrixPtr subtractMatrix(const Matrix& m, const MatrixPtr& other) {
    const Number minusOne = -1.0;
    // A null other stays null, leaving the shape decision to addMatrix.
    const MatrixPtr negated = other ? multiplyScalar(*other, minusOne) : nullptr;
    return addMatrix(m, negated);
}

// The scalar fills a matrix of the receiver's shape and so becomes the left operand in addMatrix.
// A missing scalar adds 0.0, which turns an element of -0.0 into 0.0.
inline MatrixPtr addScalar(const Matrix& m, Number scalar) {
    const Number x = valueOf(scalar);
    return addMatrix(m, Matrix::initWithValue(x, m.rows(), m.columns()));
}

inline MatrixPtr subtractScalar(const Matrix& m, Number scalar) {
    // Flipping bit 63 negates zeros and NaNs as well, without arithmetic. Subtracting 0.0, or a
    // missing scalar, thus adds -0.0, which keeps an element of -0.0 as it is.
    const uint64_t bits = std::bit_cast<uint64_t>(valueOf(scalar));
    return addScalar(m, Number(std::bit_cast<double>(bits ^ (uint64_t{1} << 63))));
}

inline MatrixPtr divideScalar(const Matrix& m, Number scalar) {
    // The reciprocal is rounded before the product is, so the result can differ from a direct
    // division: 49 divided by 49 gives 0.9999999999999999. A zero or missing divisor gives an
    // infinite factor, making zero elements NaN.
    return multiplyScalar(m, Number(1.0 / valueOf(scalar)));
}

inline MatrixPtr squareElements(const Matrix& m) {
    // The 1.0 is only a filler; the loops overwrite every element, and a missing one squares to
    // 0.0.
    MatrixPtr result = Matrix::initWithValue(1.0, m.rows(), m.columns());
    for (int32_t r = 0; r < m.rows(); ++r) {
        for (int32_t c = 0; c < m.columns(); ++c) {
            const double first = valueOf(m.getElementAtRow(r, c));
            const double second = valueOf(m.getElementAtRow(r, c));
            result->setElementAtRow(r, c, second * first);
        }
    }
    return result;
}

}  // namespace velkar::oracle
