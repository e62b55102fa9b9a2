// Row and column statistics: sums, means and population standard deviations.
//
// Each result is one pass over the row or column (two for the standard deviation: the mean, then
// the squared deviations), straight from the grid, with no intermediate matrix. The running sum is
// one dependent chain of additions from +0.0 in ascending index order; everything else in a step
// (finding the element, the deviation, its square) lies off that chain.
#include <cmath>
#include <cstddef>
#include <span>

#include "Velkar/Matrix.h"
#include "Velkar/detail/grid.h"

namespace velkar {

using detail::extent;

namespace {

// s + term, added count times in turn, each sum rounded. Once an addition leaves s as it was
// (a NaN stays a NaN), every later one does too, so the loop stops there: a long run of missing
// elements costs nothing once it no longer moves the sum.
double addRepeated(double s, double term, std::size_t count) noexcept {
    for (; count > 0; --count) {
        const double next = s + term;
        if (next == s || next != next) return next;
        s = next;
    }
    return s;
}

// The sum from +0.0 of the values, left to right. A missing element after them would add 0.0,
// which leaves the sum as it is (a sum that starts at +0.0 is never -0.0), so none is added.
double sumOf(std::span<const double> values) noexcept {
    double s = 0.0;
    for (const double x : values)
        s += x;
    return s;
}

// The sum from +0.0 of ((-m) + x)^2 over the values, left to right, then over missing elements
// that read as 0.0, missing of them.
double sumOfSquaredDeviations(std::span<const double> values, std::size_t missing,
                              double negatedMean) noexcept {
    double s = 0.0;
    for (const double x : values) {
        const double d = negatedMean + x;
        s += d * d;
    }
    const double d = negatedMean + 0.0;
    return addRepeated(s, d * d, missing);
}

// The sum from +0.0 of term(x) over the elements x of one column, rows 0 to rows - 1 in turn; an
// element that the grid lacks (a short row, or a row past the grid's end) reads as 0.0. Each row's
// length is tested as the row is reached; nothing is read outside a row.
template <class Term>
double foldColumn(const Grid* grid, int32_t rows, std::size_t column, Term term) noexcept {
    const std::size_t rowCount = extent(rows);
    const std::size_t present = grid == nullptr ? 0 : std::min(grid->size(), rowCount);
    double s = 0.0;
    const Row* row = present == 0 ? nullptr : grid->data();
    for (std::size_t r = 0; r < present; ++r, ++row) {
        const double x = column < row->size() ? (*row)[column] : 0.0;
        s += term(x);
    }
    return addRepeated(s, term(0.0), rowCount - present);
}

// The squares of deviations are divided by the count, then rooted with the correctly rounded
// square root; a count of 0 gives 0.0 / 0.0, NaN.
double rootOfMeanSquare(double sumOfSquares, int32_t count) noexcept {
    return std::sqrt(sumOfSquares / static_cast<double>(count));
}

}  // namespace

Number Matrix::sumRowAtIndex(int32_t index) const {
    if (index < 0 || index >= rows_) return std::nullopt;
    return sumOf(detail::limitedRow(grid_.get(), index, columns_));
}

Number Matrix::sumColumnAtIndex(int32_t index) const {
    if (index < 0 || index >= columns_) return std::nullopt;
    return foldColumn(grid_.get(), rows_, static_cast<std::size_t>(index),
                      [](double x) { return x; });
}

Number Matrix::meanAtRowIndex(int32_t index) const {
    if (index < 0 || index >= rows_) return std::nullopt;
    return sumOf(detail::limitedRow(grid_.get(), index, columns_)) / static_cast<double>(columns_);
}

Number Matrix::meanAtColumnIndex(int32_t index) const {
    if (index < 0 || index >= columns_) return std::nullopt;
    const double s =
        foldColumn(grid_.get(), rows_, static_cast<std::size_t>(index), [](double x) { return x; });
    return s / static_cast<double>(rows_);
}

Number Matrix::standardDevAtRowIndex(int32_t index) const {
    if (index < 0 || index >= rows_) return std::nullopt;
    const auto values = detail::limitedRow(grid_.get(), index, columns_);
    const double mean = sumOf(values) / static_cast<double>(columns_);
    const std::size_t missing = extent(columns_) - values.size();
    return rootOfMeanSquare(sumOfSquaredDeviations(values, missing, -mean), columns_);
}

Number Matrix::standardDevAtColumnIndex(int32_t index) const {
    if (index < 0 || index >= columns_) return std::nullopt;
    const auto column = static_cast<std::size_t>(index);
    const double mean = foldColumn(grid_.get(), rows_, column, [](double x) { return x; }) /
                        static_cast<double>(rows_);
    const double negatedMean = -mean;
    const double s = foldColumn(grid_.get(), rows_, column, [negatedMean](double x) {
        const double d = negatedMean + x;
        return d * d;
    });
    return rootOfMeanSquare(s, rows_);
}

}  // namespace velkar
