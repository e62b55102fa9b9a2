// Element-wise and scalar arithmetic. Each result row is computed straight from row spans of the
// operands (checked against the grid limit once per row), each element written once, and the
// finished grid is handed to the result.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "Velkar/Matrix.h"
#include "Velkar/detail/grid.h"
#include "Velkar/detail/grid_build.h"
#include "Velkar/detail/rows.h"
#include "Velkar/detail/small.h"

namespace velkar {

using detail::elementOrZero;
using detail::extent;
using detail::limitedRow;

namespace {

// Row r of mapGrid, appended to row.
template <class Op>
void mapRow(Row& row, const Grid* source, std::size_t r, int32_t columns, std::size_t width,
            Op op) {
    const auto a = limitedRow(source, static_cast<int32_t>(r), columns);
    const double* pa = a.data();
    detail::appendGenerated(row, 0, a.size(), [pa, op](std::size_t i) { return op(pa[i]); });
    detail::appendGenerated(row, a.size(), width, [op](std::size_t) { return op(0.0); });
}

// A grid of rows x columns whose element (r, c) is op(a) for the element a of source; a missing
// element of source reads as 0.0. A large one is built on several threads, whole rows each.
template <class Op>
Grid mapGrid(const Grid* source, int32_t rows, int32_t columns, Op op) {
    const std::size_t width = extent(columns);
    if (detail::isSmallResult(extent(rows), width)) {
        // Each row made at its size (detail::zeroRows' capacities); a short one zeroed, then
        // written element by element.
        const bool spread = detail::spreadRows(extent(rows), width);
        Grid grid;
        grid.reserve(extent(rows));
        if (const Row* const whole = detail::wholeRows(source, extent(rows), width)) {
            // Every row whole: made from the values, with no check a row.
            for (std::size_t r = 0; r < extent(rows); ++r) {
                const double* const pa = whole[r].data();
                detail::appendRowOf(grid, spread ? detail::rowRoom(r, width) : width, width,
                                    [pa, op](std::size_t i) { return op(pa[i]); });
            }
            return grid;
        }
        for (std::size_t r = 0; r < extent(rows); ++r) {
            const auto a = limitedRow(source, static_cast<int32_t>(r), columns);
            const double* const pa = a.data();
            const std::size_t room = spread ? detail::rowRoom(r, width) : width;
            if (a.size() == width) {
                // Made from the values themselves: one allocation, each element written once.
                detail::appendRowOf(grid, room, width,
                                    [pa, op](std::size_t i) { return op(pa[i]); });
                continue;
            }
            Row& row = grid.emplace_back();
            row.reserve(room);
            row.resize(width);
            double* const out = row.data();
            for (std::size_t c = 0; c < a.size(); ++c)
                out[c] = op(pa[c]);
            for (std::size_t c = a.size(); c < width; ++c)
                out[c] = op(0.0);
        }
        return grid;
    }
    if (const std::size_t threads = detail::threadsForRows(extent(rows), width); threads > 1)
        return detail::parallelRows(extent(rows), width, threads, [&](std::size_t r, Row& row) {
            mapRow(row, source, r, columns, width, op);
        });
    Grid grid = detail::reservedGrid(extent(rows), width);
    for (std::size_t r = 0; r < grid.size(); ++r)
        mapRow(grid[r], source, r, columns, width, op);
    return grid;
}

// Row r of zipGrid, appended to row.
template <class Op>
void zipRow(Row& row, const Grid* left, const Grid* right, std::size_t r, int32_t columns,
            std::size_t width, Op op) {
    const auto a = limitedRow(left, static_cast<int32_t>(r), columns);
    const auto b = limitedRow(right, static_cast<int32_t>(r), columns);
    const double* pa = a.data();
    const double* pb = b.data();
    const std::size_t both = std::min(a.size(), b.size());
    detail::appendGenerated(row, 0, both, [pa, pb, op](std::size_t i) { return op(pa[i], pb[i]); });
    detail::appendGenerated(row, both, width, [a, b, op](std::size_t i) {
        return op(elementOrZero(a, i), elementOrZero(b, i));
    });
}

// A grid of rows x columns whose element (r, c) is op(a, b) for the elements a of left and b of
// right; a missing element reads as 0.0. A large one is built on several threads, whole rows each.
template <class Op>
Grid zipGrid(const Grid* left, const Grid* right, int32_t rows, int32_t columns, Op op) {
    const std::size_t width = extent(columns);
    if (detail::isSmallResult(extent(rows), width)) {
        // Each row made at its size (detail::zeroRows' capacities); a short one zeroed, then
        // written element by element.
        const bool spread = detail::spreadRows(extent(rows), width);
        Grid grid;
        grid.reserve(extent(rows));
        const Row* const wholeLeft = detail::wholeRows(left, extent(rows), width);
        const Row* const wholeRight = detail::wholeRows(right, extent(rows), width);
        if (wholeLeft != nullptr && wholeRight != nullptr) {
            // Every row of both whole: made from the values, with no check a row.
            for (std::size_t r = 0; r < extent(rows); ++r) {
                const double* const pa = wholeLeft[r].data();
                const double* const pb = wholeRight[r].data();
                detail::appendRowOf(grid, spread ? detail::rowRoom(r, width) : width, width,
                                    [pa, pb, op](std::size_t i) { return op(pa[i], pb[i]); });
            }
            return grid;
        }
        for (std::size_t r = 0; r < extent(rows); ++r) {
            const auto a = limitedRow(left, static_cast<int32_t>(r), columns);
            const auto b = limitedRow(right, static_cast<int32_t>(r), columns);
            const double* const pa = a.data();
            const double* const pb = b.data();
            const std::size_t both = std::min(a.size(), b.size());
            const std::size_t room = spread ? detail::rowRoom(r, width) : width;
            if (both == width) {
                // Made from the values themselves: one allocation, each element written once.
                detail::appendRowOf(grid, room, width,
                                    [pa, pb, op](std::size_t i) { return op(pa[i], pb[i]); });
                continue;
            }
            Row& row = grid.emplace_back();
            row.reserve(room);
            row.resize(width);
            double* const out = row.data();
            for (std::size_t c = 0; c < both; ++c)
                out[c] = op(pa[c], pb[c]);
            for (std::size_t c = both; c < width; ++c)
                out[c] = op(elementOrZero(a, c), elementOrZero(b, c));
        }
        return grid;
    }
    if (const std::size_t threads = detail::threadsForRows(extent(rows), width); threads > 1)
        return detail::parallelRows(extent(rows), width, threads, [&](std::size_t r, Row& row) {
            zipRow(row, left, right, r, columns, width, op);
        });
    Grid grid = detail::reservedGrid(extent(rows), width);
    for (std::size_t r = 0; r < grid.size(); ++r)
        zipRow(grid[r], left, right, r, columns, width, op);
    return grid;
}

// The shape test of addMatrix and subtractMatrix: rows first, then columns; null counts as 0 x 0.
bool sameShape(const Matrix& self, const MatrixPtr& other) {
    const int32_t rows = other ? other->rows() : 0;
    const int32_t columns = other ? other->columns() : 0;
    return self.rows() == rows && self.columns() == columns;
}

}  // namespace

MatrixPtr Matrix::addMatrix(const MatrixPtr& other) const {
    if (!sameShape(*this, other)) return nullptr;
    const Grid* right = other ? other->grid_.get() : nullptr;
    return adopt(
        zipGrid(grid_.get(), right, rows_, columns_, [](double a, double b) { return b + a; }),
        rows_, columns_);
}

MatrixPtr Matrix::subtractMatrix(const MatrixPtr& other) const {
    if (!sameShape(*this, other)) return nullptr;
    const Grid* right = other ? other->grid_.get() : nullptr;
    // (-1.0 * b) + a: multiplying by -1.0 only flips the sign, so this is a - b, bit for bit.
    return adopt(
        zipGrid(grid_.get(), right, rows_, columns_, [](double a, double b) { return a - b; }),
        rows_, columns_);
}

MatrixPtr Matrix::addScalar(Number scalar) const {
    const double x = scalar.value_or(0.0);
    return adopt(mapGrid(grid_.get(), rows_, columns_, [x](double a) { return x + a; }), rows_,
                 columns_);
}

MatrixPtr Matrix::subtractScalar(Number scalar) const {
    const double negated = -scalar.value_or(0.0);  // a flip of the sign bit, not 0.0 - x
    return addScalar(negated);
}

MatrixPtr Matrix::multiplyScalar(Number scalar) const {
    const double x = scalar.value_or(0.0);
    return adopt(mapGrid(grid_.get(), rows_, columns_, [x](double a) { return x * a; }), rows_,
                 columns_);
}

MatrixPtr Matrix::divideScalar(Number scalar) const {
    const double reciprocal = 1.0 / scalar.value_or(0.0);
    return multiplyScalar(reciprocal);
}

MatrixPtr Matrix::squareElements() const {
    return adopt(mapGrid(grid_.get(), rows_, columns_, [](double a) { return a * a; }), rows_,
                 columns_);
}

}  // namespace velkar
