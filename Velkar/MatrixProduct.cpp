// The matrix product.
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include <emmintrin.h>

#include "Velkar/Matrix.h"
#include "Velkar/detail/buffers.h"
#include "Velkar/detail/grid.h"
#include "Velkar/detail/grid_build.h"
#include "Velkar/drivers/product.h"
#include "Velkar/kernels/kernel_set.h"
#include "Velkar/kernels/small.h"

namespace velkar {

using detail::extent;

namespace {

// The row views of one product; a small product keeps them on the stack (up to 128 x 128 by
// 128 x 128, the products the driver reads in place), so that it makes no allocation of its own
// beside the result's. The views are made as they are set, so that a small product does not
// first clear the whole inline buffer.
template <class T>
using Views = detail::InlineBuffer<T, 256>;

// The product of a small right-hand side (at most kernels::kSmallProduct rows and columns),
// computed straight into the result's rows: B once and each row of A in turn copied to the
// stack, a missing element as 0.0, and no view buffer, packing or thread check. A product of
// whole rows and at most 16 result rows goes to narrowProduct first; this path takes the rest,
// whatever its rows' lengths.
Grid smallProduct(const Grid* left, int32_t rows, int32_t inner, const Grid* right,
                  int32_t columns) {
    constexpr std::size_t kSide = kernels::kSmallProduct;
    const std::size_t depth = extent(inner);
    const std::size_t width = extent(columns);
    // Element by element, at the full width: a copy loop would become a call for a few values.
    double b[kSide * kSide];
    for (std::size_t k = 0; k < kSide; ++k) {
        const auto row = detail::limitedRow(right, static_cast<int32_t>(k), columns);
        for (std::size_t j = 0; j < kSide; ++j)
            b[k * kSide + j] = k < depth && j < row.size() ? row[j] : 0.0;
    }
    const std::size_t rowCount = extent(rows);
    Grid grid;
    grid.reserve(rowCount);
    for (std::size_t i = 0; i < rowCount; ++i) {
        const auto row = detail::limitedRow(left, static_cast<int32_t>(i), inner);
        double a[kSide];
        for (std::size_t k = 0; k < kSide; ++k)
            a[k] = k < row.size() ? row[k] : 0.0;
        double c[kSide];
        kernels::smallProductRow(a, b, depth, width, c);
        grid.emplace_back(c, c + width);
    }
    return grid;
}

// C = A * B for at most kernels::kSmallProduct steps of k and columns, all rows whole (row i of A
// at a[i], row k of B at b[k]), into c, row-major: straight-line SSE2 in the calling function, no
// table and no indirect call. Each row's columns are two pairs in registers, each lane one
// element's sum from +0.0 in ascending k, the product rounded and then added (the bits of every
// product kernel); an odd last column is read alone, so nothing past a row is read.
template <std::size_t Width>
void narrowProduct(std::size_t rows, std::size_t depth, const double* const* a,
                   const double* const* b, double* c) noexcept {
    static_assert(Width >= 1 && Width <= kernels::kSmallProduct && kernels::kSmallProduct == 4);
    const auto pair = [](const double* p, bool whole) {
        return whole ? _mm_loadu_pd(p) : _mm_load_sd(p);
    };
    for (std::size_t i = 0; i < rows; ++i) {
        const double* const ai = a[i];
        __m128d low = _mm_setzero_pd();
        __m128d high = _mm_setzero_pd();
        for (std::size_t k = 0; k < depth; ++k) {
            const __m128d x = _mm_set1_pd(ai[k]);
            low = _mm_add_pd(_mm_mul_pd(pair(b[k], Width >= 2), x), low);
            if constexpr (Width > 2)
                high = _mm_add_pd(_mm_mul_pd(pair(b[k] + 2, Width == 4), x), high);
        }
        double* const out = c + i * Width;
        if constexpr (Width == 1)
            _mm_store_sd(out, low);
        else
            _mm_storeu_pd(out, low);
        if constexpr (Width == 3) _mm_store_sd(out + 2, high);
        if constexpr (Width == 4) _mm_storeu_pd(out + 2, high);
    }
}

// The rows of grid from 0 to count - 1 into rows when grid has them all with at least length
// elements each.
bool wholeRows(const Grid* grid, std::size_t count, std::size_t length, const double** rows) {
    if (grid == nullptr || grid->size() < count) return false;
    const Row* const first = grid->data();
    for (std::size_t i = 0; i < count; ++i) {
        if (first[i].size() < length) return false;
        rows[i] = first[i].data();
    }
    return true;
}

}  // namespace

MatrixPtr Matrix::multiplyMatrix(const MatrixPtr& other) const {
    // A small product goes straight to its kernel, before any view or thread check; its bits
    // are the general path's.
    const int32_t inner = other ? other->rows_ : 0;
    const int32_t otherColumns = other ? other->columns_ : 0;
    // Up to 16 x 16 by 16 x 16 with every row whole, the whole result is computed at once and
    // each row made from its values: in straight-line SSE2 here up to 4 steps of k and 4
    // columns, else by the set's small kernel.
    constexpr auto kWhole = static_cast<int32_t>(kernels::kSmallProductSide);
    if (columns_ == inner && rows_ > 0 && rows_ <= kWhole && inner > 0 && inner <= kWhole &&
        otherColumns > 0 && otherColumns <= kWhole) {
        const kernels::KernelSet& set = kernels::activeKernels();
        const auto rowCount = static_cast<std::size_t>(rows_);
        const auto depth = static_cast<std::size_t>(inner);
        const auto width = static_cast<std::size_t>(otherColumns);
        const double* rowsA[kernels::kSmallProductSide];
        const double* rowsB[kernels::kSmallProductSide];
        const bool whole = wholeRows(grid_.get(), rowCount, depth, rowsA) &&
                           wholeRows(other->grid_.get(), depth, width, rowsB);
        constexpr std::size_t kNarrow = kernels::kSmallProduct;
        if (whole && depth <= kNarrow && width <= kNarrow) {
            double values[kernels::kSmallProductSide * kNarrow];
            switch (width) {
                case 1:
                    narrowProduct<1>(rowCount, depth, rowsA, rowsB, values);
                    break;
                case 2:
                    narrowProduct<2>(rowCount, depth, rowsA, rowsB, values);
                    break;
                case 3:
                    narrowProduct<3>(rowCount, depth, rowsA, rowsB, values);
                    break;
                default:
                    narrowProduct<4>(rowCount, depth, rowsA, rowsB, values);
                    break;
            }
            return adopt(detail::rowsFrom(values, rowCount, width), rows_, otherColumns);
        }
        if (whole && set.smallProduct != nullptr) {
            double* rowsC[kernels::kSmallProductSide];
            if (detail::spreadRows(rowCount, width)) {
                // Rows of a few capacities (16 columns): zeroed, then written by the kernel,
                // which costs less here than a copy from the stack.
                Grid grid = detail::zeroRows(rowCount, width);
                for (std::size_t i = 0; i < rowCount; ++i)
                    rowsC[i] = grid[i].data();
                set.smallProduct(rowCount, depth, width, rowsA, rowsB, rowsC);
                return adopt(std::move(grid), rows_, otherColumns);
            }
            double values[kernels::kSmallProductSide * kernels::kSmallProductSide];
            for (std::size_t i = 0; i < rowCount; ++i)
                rowsC[i] = values + i * width;
            set.smallProduct(rowCount, depth, width, rowsA, rowsB, rowsC);
            return adopt(detail::rowsFrom(values, rowCount, width), rows_, otherColumns);
        }
    }
    if (columns_ == inner && inner > 0 &&
        static_cast<std::size_t>(inner) <= kernels::kSmallProduct && otherColumns > 0 &&
        static_cast<std::size_t>(otherColumns) <= kernels::kSmallProduct)
        return adopt(smallProduct(grid_.get(), rows_, inner, other->grid_.get(), otherColumns),
                     rows_, otherColumns);
    // Up to 16 x 16 by 16 x 16 the result is computed on the stack and its rows made from their
    // values; the row views stay on the stack too.
    constexpr auto kSide = static_cast<int32_t>(drivers::kSmallProductSide);
    if (columns_ == inner && rows_ <= kSide && inner <= kSide && otherColumns <= kSide) {
        const std::size_t rowCount = extent(rows_);
        const std::size_t depth = extent(inner);
        Views<std::span<const double>> spans(rowCount + depth);
        for (std::size_t i = 0; i < rowCount; ++i)
            spans.set(i, detail::limitedRow(grid_.get(), static_cast<int32_t>(i), columns_));
        for (std::size_t k = 0; k < depth; ++k)
            spans.set(rowCount + k, detail::limitedRow(other->grid_.get(), static_cast<int32_t>(k),
                                                       otherColumns));
        const std::span<const std::span<const double>> all(spans.data(), spans.size());
        return adopt(drivers::smallProduct(kernels::activeKernels(), all.first(rowCount),
                                           all.subspan(rowCount), extent(otherColumns)),
                     rows_, otherColumns);
    }
    // A product that the driver computes on this thread with A and B read in place, every row
    // whole, goes to it from the rows' pointers, with no row views and no check of its own.
    if (columns_ == inner && rows_ > 0 && inner > 0 && otherColumns > 0) {
        const kernels::KernelSet& set = kernels::activeKernels();
        const std::size_t rowCount = extent(rows_);
        const std::size_t depth = extent(inner);
        const std::size_t width = extent(otherColumns);
        if (drivers::readsWholeInPlace(set, rowCount, depth, width)) {
            Views<const double*> rowsA(rowCount);
            Views<const double*> rowsB(depth);
            if (wholeRows(grid_.get(), rowCount, depth, rowsA.data()) &&
                wholeRows(other->grid_.get(), depth, width, rowsB.data()))
                return adopt(drivers::wholeInPlaceProduct(set, rowsA.data(), rowsB.data(), rowCount,
                                                          depth, width),
                             rows_, otherColumns);
        }
    }
    return multiplyMatrixContinuing(other, nullptr);
}

MatrixPtr Matrix::multiplyMatrixContinuing(const MatrixPtr& other, const MatrixPtr& partial) const {
    // An absent matrix counts as 0 x 0.
    const int32_t inner = other ? other->rows_ : 0;
    const int32_t otherColumns = other ? other->columns_ : 0;
    if (columns_ != inner) return nullptr;
    if (partial && (partial->rows_ != rows_ || partial->columns_ != otherColumns)) return nullptr;

    const std::size_t rowCount = extent(rows_);
    const std::size_t columnCount = extent(otherColumns);
    const std::size_t depth = extent(inner);
    // Each row's length is checked once here: the spans end at the grid limit, and the packing
    // reads a missing element as 0.0. With partial, its rows (cut the same way) follow: the start
    // of every sum.
    const std::size_t starts = partial ? rowCount : 0;
    Views<std::span<const double>> spans(rowCount + depth + starts);
    for (std::size_t i = 0; i < rowCount; ++i)
        spans.set(i, detail::limitedRow(grid_.get(), static_cast<int32_t>(i), columns_));
    for (std::size_t k = 0; k < depth; ++k)
        spans.set(rowCount + k,
                  detail::limitedRow(other->grid_.get(), static_cast<int32_t>(k), otherColumns));
    for (std::size_t i = 0; i < starts; ++i)
        spans.set(rowCount + depth + i,
                  detail::limitedRow(partial->grid_.get(), static_cast<int32_t>(i), otherColumns));
    const std::span<std::span<const double>> all(spans.data(), spans.size());
    Grid grid =
        drivers::product(kernels::activeKernels(), all.first(rowCount),
                         all.subspan(rowCount, depth), columnCount, all.subspan(rowCount + depth));
    return adopt(std::move(grid), rows_, otherColumns);
}

}  // namespace velkar
