// Velkar: a dense matrix of doubles whose every result is defined to the last bit.
//
// Every operation fixes the rounding of each step and the order of every sum, so a result is the
// same on every CPU, build and run. Failures are quiet: an operation whose arguments do not fit
// returns no matrix (a null MatrixPtr) or no number (an empty Number) and reports nothing else.
// The only exception the library lets through is std::bad_alloc, for a result too large for memory.
//
// Threads: the library starts none and keeps no state between calls. A matrix may be read by many
// threads at once while nobody writes it; matrix() may be called from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#if defined(_WIN32)
#define VELKAR_EXPORT
#else
#define VELKAR_EXPORT __attribute__((visibility("default")))
#endif

namespace velkar {

// A boxed double that may be absent. An absent Number reads as 0.0 wherever the library reads one.
using Number = std::optional<double>;
// One row of the element grid.
using Row = std::vector<double>;
// The element grid: row r, column c holds element (r, c).
using Grid = std::vector<Row>;
// The live grid handed out by Matrix::matrix().
using GridPtr = std::shared_ptr<Grid>;

class Matrix;
// A null MatrixPtr is "no matrix".
using MatrixPtr = std::shared_ptr<Matrix>;

// A dense matrix of doubles with rows() rows and columns() columns.
//
// The counts and the grid reference are fixed at construction. The elements change only through
// setElementAtRow and through the live grid that matrix() hands out.
//
// The grid limit: element access tests indices against rows() and columns() only. A grid changed
// through matrix() (or loaded from a ragged file) may hold rows shorter than columns() or fewer
// rows than rows(); every operation then reads a missing element as 0.0 and never reads or writes
// outside a row.
class VELKAR_EXPORT Matrix {
public:
    // A matrix of 0 rows and 0 columns with no grid at all: matrix() is null.
    static MatrixPtr init();

    // A rows x columns matrix holding the upper-left block of source. A source row or element
    // that is missing reads as 0.0, so an empty Grid gives all zeros; extra rows and elements are
    // ignored. The result shares nothing with source. Counts are stored as given: a count of 0 or
    // less gives an empty grid (no rows) or empty rows.
    static MatrixPtr initWithArray(const Grid& source, int32_t rows, int32_t columns);

    // A rows x columns matrix whose every element is value (0.0 when value is absent). Counts are
    // stored as given, as for initWithArray.
    static MatrixPtr initWithValue(Number value, int32_t rows, int32_t columns);

    // Returns the product of this matrix (on the left) and other, or null when this matrix's
    // column count differs from other's row count; a null other counts as 0 x 0. The result has
    // this matrix's rows() and other's columns(). Element (i, j) is the sum over k ascending of
    // other(k, j) * this(i, k), from +0.0, with every product rounded before it is added (never
    // fused), so an empty inner size gives +0.0 everywhere and -1.0 * 0.0 gives +0.0; infinities
    // and NaNs follow IEEE 754 (inf * 0 is NaN). The result is the same on every CPU. A missing
    // element of either grid reads as 0.0. Neither matrix is changed; other may be this matrix.
    // Throws std::bad_alloc when the result does not fit in memory.
    MatrixPtr multiplyMatrix(const MatrixPtr& other) const;

    // The sum of the elements of row index, added from +0.0 in ascending column order with one
    // rounding per addition: no compensation, no pairwise grouping (so 1.0 + 1e16 + -1e16 is 0.0).
    // No number when index is not in [0, rows()); a row of no columns sums to 0.0. Reads nothing
    // beyond columns(); a missing element reads as 0.0. Does not allocate or throw.
    Number sumRowAtIndex(int32_t index) const;
    // The sum of the elements of column index, added from +0.0 in ascending row order, as for
    // sumRowAtIndex. No number when index is not in [0, columns()); a column of no rows sums to
    // 0.0. Does not allocate or throw.
    Number sumColumnAtIndex(int32_t index) const;
    // The mean of row index: sumRowAtIndex(index) / n, one rounded division, where n is columns()
    // converted to double (missing elements count as 0.0 and n stays columns()). No number when
    // index is not in [0, rows()); NaN for a row of no columns (0.0 / 0.0). Does not allocate or
    // throw.
    Number meanAtRowIndex(int32_t index) const;
    // The mean of column index: sumColumnAtIndex(index) / n with n = rows() as double, as for
    // meanAtRowIndex. No number when index is not in [0, columns()); NaN for a column of no rows.
    Number meanAtColumnIndex(int32_t index) const;
    // The population standard deviation of row index (divided by n, not n - 1). With m =
    // meanAtRowIndex(index), each deviation is (-m) + x (the sign of m flipped, then added), its
    // square d * d; the squares are summed from +0.0 in ascending column order, divided by n =
    // columns() as double, and the result is the correctly rounded std::sqrt of that. No number
    // when index is not in [0, rows()); NaN for a row of no columns, and for a row holding an
    // infinity or NaN. Reads the row twice and builds nothing; does not allocate or throw.
    Number standardDevAtRowIndex(int32_t index) const;
    // The population standard deviation of column index, as for standardDevAtRowIndex over the
    // rows in ascending order, with n = rows() as double. No number when index is not in
    // [0, columns()); NaN for a column of no rows.
    Number standardDevAtColumnIndex(int32_t index) const;

    // The element at (row, column), or no number when row is not in [0, rows()) or column is not
    // in [0, columns()) (tested in that order), or when the grid has no element there.
    Number getElementAtRow(int32_t row, int32_t column) const;

    // Stores value (0.0 when absent) at (row, column). Does nothing outside [0, rows()) x
    // [0, columns()) or where the grid has no element; never changes the length of a row.
    void setElementAtRow(int32_t row, int32_t column, Number value);

    // The live element grid, shared and not copied: changes made through it are changes of this
    // matrix (rows() and columns() stay as they are), and it outlives the matrix while held.
    // Null for a matrix made by init(). Safe to call from several threads at once.
    GridPtr matrix() const;
    // The row count given at construction.
    int32_t rows() const;
    // The column count given at construction.
    int32_t columns() const;

private:
    Matrix(int32_t rows, int32_t columns, GridPtr grid) noexcept;
    // Wraps a finished grid in a new matrix without copying it; the caller gives up the grid.
    static MatrixPtr adopt(Grid&& grid, int32_t rows, int32_t columns);

    const int32_t rows_;
    const int32_t columns_;
    const GridPtr grid_;
};

}  // namespace velkar
