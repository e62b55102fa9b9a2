// Reshaping: inserting and removing a row or a column, taking a row, a column or a block, and
// transposing. Each operation builds its rows directly from row spans of the receiver (checked
// against the grid limit once per row) and hands the finished grid to the result.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <emmintrin.h>

#include "Velkar/Matrix.h"
#include "Velkar/detail/grid.h"
#include "Velkar/detail/grid_build.h"
#include "Velkar/detail/rows.h"
#include "Velkar/detail/small.h"

namespace velkar {

using detail::appendPart;
using detail::extent;
using detail::limitedRow;

namespace {

// The rows [0, rows) of a result of width columns, row i made by build(i, row) from an empty row:
// on the calling thread into a reserved grid, or for a large result on several threads, whole
// rows each (see detail::parallelRows).
template <class Build>
Grid buildRows(std::size_t rows, std::size_t width, const Build& build) {
    if (const std::size_t threads = detail::threadsForRows(rows, width); threads > 1)
        return detail::parallelRows(rows, width, threads, build);
    Grid grid = detail::reservedGrid(rows, width);
    for (std::size_t i = 0; i < rows; ++i)
        build(i, grid[i]);
    return grid;
}

}  // namespace

MatrixPtr Matrix::insertColumn(std::span<const double> column, int32_t columnIndex) const {
    if (columnIndex > columns_ || columnIndex < 0) return nullptr;
    if (columns_ == std::numeric_limits<int32_t>::max()) return nullptr;
    const int32_t columns = columns_ + 1;
    const std::size_t width = extent(columns);
    const std::size_t at = static_cast<std::size_t>(columnIndex);
    Grid grid = buildRows(extent(rows_), width, [&](std::size_t i, Row& row) {
        const auto source = limitedRow(grid_.get(), static_cast<int32_t>(i), columns_);
        appendPart(row, source, 0, at);
        row.push_back(detail::elementOrZero(column, i));
        // Result column j > at holds the receiver's column j - 1.
        if (at < source.size()) {
            row.insert(row.end(), source.begin() + static_cast<std::ptrdiff_t>(at), source.end());
        }
        row.resize(width, 0.0);
    });
    return adopt(std::move(grid), rows_, columns);
}

MatrixPtr Matrix::insertRow(std::span<const double> values, int32_t rowIndex) const {
    if (rowIndex > rows_ || rowIndex < 0) return nullptr;
    if (rows_ == std::numeric_limits<int32_t>::max()) return nullptr;
    const int32_t rows = rows_ + 1;
    const std::size_t width = extent(columns_);
    Grid grid = buildRows(extent(rows), width, [&](std::size_t r, Row& row) {
        const auto i = static_cast<int32_t>(r);
        const auto source =
            i == rowIndex ? values : limitedRow(grid_.get(), i < rowIndex ? i : i - 1, columns_);
        appendPart(row, source, 0, width);
    });
    return adopt(std::move(grid), rows, columns_);
}

MatrixPtr Matrix::removeRowAtIndex(int32_t index) const {
    if (index < 0 || index >= rows_) return nullptr;
    const int32_t rows = rows_ - 1;
    const std::size_t width = extent(columns_);
    Grid grid = buildRows(extent(rows), width, [&](std::size_t r, Row& row) {
        const auto i = static_cast<int32_t>(r);
        const auto source = limitedRow(grid_.get(), i < index ? i : i + 1, columns_);
        appendPart(row, source, 0, width);
    });
    return adopt(std::move(grid), rows, columns_);
}

MatrixPtr Matrix::removeColumnAtIndex(int32_t index) const {
    if (index < 0 || index >= columns_) return nullptr;
    const int32_t columns = columns_ - 1;
    const std::size_t width = extent(columns);
    const std::size_t at = static_cast<std::size_t>(index);
    Grid grid = buildRows(extent(rows_), width, [&](std::size_t i, Row& row) {
        const auto source = limitedRow(grid_.get(), static_cast<int32_t>(i), columns_);
        appendPart(row, source, 0, at);
        appendPart(row, source, at + 1, width + 1);
    });
    return adopt(std::move(grid), rows_, columns);
}

namespace {

// Tile sizes of the transpose: a tile of source rows is read along its rows into a small buffer,
// turned there, and appended to the result rows, so that reads and writes both run along rows and
// the rows in use at once stay within the caches and the TLB.
constexpr std::size_t kTileRows = 64;
constexpr std::size_t kTileColumns = 32;

// Appends to each result row j in [j0, j1) the elements (i, j) of the source rows i in [i0, i1);
// past the end of a source row an element reads as 0.0.
void transposeTile(Grid& grid, std::span<const std::span<const double>> source, std::size_t i0,
                   std::size_t i1, std::size_t j0, std::size_t j1) {
    double tile[kTileColumns][kTileRows];
    for (std::size_t i = i0; i < i1; ++i) {
        const std::span<const double> row = source[i];
        const double* data = row.data();
        const std::size_t stop = std::clamp(row.size(), j0, j1);
        for (std::size_t j = j0; j < stop; ++j)
            tile[j - j0][i - i0] = data[j];
        for (std::size_t j = stop; j < j1; ++j)
            tile[j - j0][i - i0] = 0.0;
    }
    for (std::size_t j = j0; j < j1; ++j)
        grid[j].insert(grid[j].end(), tile[j - j0], tile[j - j0] + (i1 - i0));
}

// The sides of the transposes of whole rows made on the stack two rows by two columns at a time
// and then copied to their rows: from kPairedSide up, where the 2 x 2 blocks' two loads and two
// stores cost less than fetching each element through its row's pointer (at 8 x 8 they did not).
constexpr std::size_t kPairedSide = 12;
constexpr std::size_t kSmallSide = 16;

// The transpose of the first columns values of rows[0 ... count - 1] (each at least that long)
// into out, row-major (row j at out + j * count), in 2 x 2 blocks of two rows' pairs of
// neighbours; an odd last row or column element by element.
void transposeInPairs(const Row* rows, std::size_t count, std::size_t columns,
                      double* out) noexcept {
    std::size_t i = 0;
    for (; i + 2 <= count; i += 2) {
        const double* const upper = rows[i].data();
        const double* const lower = rows[i + 1].data();
        std::size_t j = 0;
        for (; j + 2 <= columns; j += 2) {
            const __m128d a = _mm_loadu_pd(upper + j);
            const __m128d b = _mm_loadu_pd(lower + j);
            _mm_storeu_pd(out + j * count + i, _mm_unpacklo_pd(a, b));
            _mm_storeu_pd(out + (j + 1) * count + i, _mm_unpackhi_pd(a, b));
        }
        if (j < columns) {
            out[j * count + i] = upper[j];
            out[j * count + i + 1] = lower[j];
        }
    }
    if (i < count)
        for (std::size_t j = 0; j < columns; ++j)
            out[j * count + i] = rows[i][j];
}

// The rows of that transpose, made from their values. Out of line, so that its buffer and its
// registers stay out of the transposes that do not take it.
[[gnu::noinline]] Grid pairedTranspose(const Row* rows, std::size_t count, std::size_t columns) {
    double values[kSmallSide * kSmallSide];
    transposeInPairs(rows, count, columns, values);
    return detail::rowsFrom(values, columns, count);
}

// The transpose of a source of at most one tile of rows and a small result (rows x columns):
// each result row made at its size (detail::zeroRows' capacities) and filled down the source's
// column. The rows' starts and lengths are found once each (left uninitialised past the source's
// rows). Out of line, so that the larger transposes' code does not shape its registers.
[[gnu::noinline]] Grid oneTileTranspose(const Grid* source, int32_t rows, int32_t columns) {
    const std::size_t sourceRows = extent(rows);
    const std::size_t sourceColumns = extent(columns);
    const double* starts[kTileRows];
    std::size_t lengths[kTileRows];
    bool whole = true;
    for (std::size_t i = 0; i < sourceRows; ++i) {
        const auto row = limitedRow(source, static_cast<int32_t>(i), columns);
        starts[i] = row.data();
        lengths[i] = row.size();
        whole = whole && row.size() == sourceColumns;
    }
    const bool spread = detail::spreadRows(sourceColumns, sourceRows);
    Grid grid;
    grid.reserve(sourceColumns);
    for (std::size_t j = 0; j < sourceColumns; ++j) {
        const std::size_t room = spread ? detail::rowRoom(j, sourceRows) : sourceRows;
        if (whole)
            detail::appendRowOf(grid, room, sourceRows,
                                [&starts, j](std::size_t i) { return starts[i][j]; });
        else
            detail::appendRowOf(grid, room, sourceRows, [&starts, &lengths, j](std::size_t i) {
                return j < lengths[i] ? starts[i][j] : 0.0;
            });
    }
    return grid;
}

}  // namespace

MatrixPtr Matrix::transpose() const {
    const std::size_t sourceRows = extent(rows_);
    const std::size_t sourceColumns = extent(columns_);
    if (sourceRows >= kPairedSide && sourceRows <= kSmallSide && sourceColumns >= kPairedSide &&
        sourceColumns <= kSmallSide)
        if (const Row* const whole = detail::wholeRows(grid_.get(), sourceRows, sourceColumns))
            return adopt(pairedTranspose(whole, sourceRows, sourceColumns), columns_, rows_);
    if (sourceRows <= kTileRows && detail::isSmallResult(sourceColumns, sourceRows))
        return adopt(oneTileTranspose(grid_.get(), rows_, columns_), columns_, rows_);
    // Each source row's span once; a missing element reads as 0.0. A source of one tile of rows
    // or fewer keeps them on the stack.
    std::span<const double> inlineSpans[kTileRows];
    std::vector<std::span<const double>> heapSpans;
    if (sourceRows > kTileRows) heapSpans.resize(sourceRows);
    const std::span<std::span<const double>> source =
        sourceRows > kTileRows ? std::span<std::span<const double>>(heapSpans)
                               : std::span<std::span<const double>>(inlineSpans, sourceRows);
    for (std::size_t i = 0; i < sourceRows; ++i)
        source[i] = limitedRow(grid_.get(), static_cast<int32_t>(i), columns_);
    // Every result row grows in ascending source-row order, tile after tile. A large result is
    // built on several threads, each taking bands of kTileColumns result rows, which it fills
    // and so touches first (the rows are reserved beforehand, see detail::parallelRows).
    if (const std::size_t threads = detail::threadsForRows(sourceColumns, sourceRows);
        threads > 1) {
        Grid grid = detail::unfaultedRows(sourceColumns, sourceRows);
        detail::parallelFor((sourceColumns + kTileColumns - 1) / kTileColumns, threads,
                            [&](std::size_t band, std::size_t) {
                                const std::size_t j0 = band * kTileColumns;
                                const std::size_t j1 = std::min(sourceColumns, j0 + kTileColumns);
                                for (std::size_t i0 = 0; i0 < sourceRows; i0 += kTileRows)
                                    transposeTile(grid, source, i0,
                                                  std::min(sourceRows, i0 + kTileRows), j0, j1);
                            });
        return adopt(std::move(grid), columns_, rows_);
    }
    Grid grid = detail::reservedGrid(sourceColumns, sourceRows);
    for (std::size_t j0 = 0; j0 < sourceColumns; j0 += kTileColumns) {
        const std::size_t j1 = std::min(sourceColumns, j0 + kTileColumns);
        for (std::size_t i0 = 0; i0 < sourceRows; i0 += kTileRows)
            transposeTile(grid, source, i0, std::min(sourceRows, i0 + kTileRows), j0, j1);
    }
    return adopt(std::move(grid), columns_, rows_);
}

MatrixPtr Matrix::getColumnAtIndex(int32_t index) const {
    if (index < 0 || index >= columns_) return nullptr;
    Grid grid = buildRows(extent(rows_), 1, [&](std::size_t i, Row& row) {
        const auto source = limitedRow(grid_.get(), static_cast<int32_t>(i), columns_);
        row.push_back(detail::elementOrZero(source, static_cast<std::size_t>(index)));
    });
    return adopt(std::move(grid), rows_, 1);
}

MatrixPtr Matrix::getRowAtIndex(int32_t index) const {
    if (index < 0 || index >= rows_) return nullptr;
    Grid grid = detail::reservedGrid(1, extent(columns_));
    appendPart(grid[0], limitedRow(grid_.get(), index, columns_), 0, extent(columns_));
    return adopt(std::move(grid), 1, columns_);
}

MatrixPtr Matrix::getSubMatrixFromRow(int32_t fromRow, int32_t toRow, int32_t fromColumn,
                                      int32_t toColumn) const {
    if (toRow <= fromRow || toColumn <= fromColumn) return nullptr;
    const int64_t height = int64_t{toRow} - fromRow;
    const int64_t width = int64_t{toColumn} - fromColumn;
    constexpr int64_t kLargest = std::numeric_limits<int32_t>::max();
    if (height > kLargest || width > kLargest) return nullptr;
    const std::size_t n = static_cast<std::size_t>(width);
    Grid grid = buildRows(static_cast<std::size_t>(height), n, [&](std::size_t item, Row& row) {
        const int64_t r = fromRow + static_cast<int64_t>(item);
        std::span<const double> source;
        if (r >= 0 && r < rows_)
            source = limitedRow(grid_.get(), static_cast<int32_t>(r), columns_);
        // Block column k is receiver column fromColumn + k; the receiver's part is [lo, hi).
        const int64_t lo = std::clamp<int64_t>(-int64_t{fromColumn}, 0, width);
        const int64_t hi =
            std::clamp<int64_t>(static_cast<int64_t>(source.size()) - fromColumn, lo, width);
        row.insert(row.end(), static_cast<std::size_t>(lo), 0.0);
        if (lo < hi) {
            const auto first = source.begin() + static_cast<std::ptrdiff_t>(fromColumn + lo);
            row.insert(row.end(), first, first + static_cast<std::ptrdiff_t>(hi - lo));
        }
        row.insert(row.end(), static_cast<std::size_t>(width - hi), 0.0);
    });
    return adopt(std::move(grid), static_cast<int32_t>(height), static_cast<int32_t>(width));
}

}  // namespace velkar
