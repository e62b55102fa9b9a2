// Determinant and inverse by the exact cofactor expansion.
#include <cstddef>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "Velkar/Matrix.h"
#include "Velkar/detail/grid.h"
#include "Velkar/detail/small.h"
#include "Velkar/drivers/minors.h"
#include "Velkar/kernels/kernel_set.h"
#include "Velkar/kernels/minors.h"
#include "Velkar/kernels/small.h"

namespace velkar {
namespace {

// The n x n elements of grid (n >= 1), row-major; an element missing from the grid reads as 0.0.
std::vector<double> denseSquare(const Grid* grid, int32_t n) {
    const std::size_t width = detail::extent(n);
    std::vector<double> a(width * width, 0.0);
    for (int32_t r = 0; r < n; ++r) {
        const auto row = detail::limitedRow(grid, r, n);
        std::copy(row.begin(), row.end(), a.begin() + static_cast<std::ptrdiff_t>(r * width));
    }
    return a;
}

// The inverse from the minors (minors[r * n + c] without row r and column c) and k, the
// reciprocal of the determinant: element (i, j) is k times cofactor (j, i), the minor times
// (-1)^(i + j), exactly +-1.0, so a zero minor at an odd position gives -0.0 before the scaling.
Grid adjugateScaled(const double* minors, std::size_t n, double k) {
    Grid inverse = detail::zeroRows(n, n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            const double sign = ((i + j) & 1) != 0 ? -1.0 : 1.0;
            inverse[i][j] = k * (minors[j * n + i] * sign);
        }
    return inverse;
}

}  // namespace

namespace {

// Row i of grid for i < N in rows, when grid holds at least N rows of at least N elements each.
template <int N>
inline bool fullRows(const Grid* grid, const double** rows) noexcept {
    if (grid == nullptr || grid->size() < N) return false;
    for (std::size_t i = 0; i < N; ++i) {
        const Row& row = (*grid)[i];
        if (row.size() < N) return false;
        rows[i] = row.data();
    }
    return true;
}

// Every square size but a full 2 x 2, 3 x 3 or 4 x 4 one.
[[gnu::noinline]] double anyDeterminant(const Grid* grid, int32_t n) {
    // The expansion of a matrix with a negative count runs over no columns: its sum stays +0.0.
    if (n < 0) return 0.0;
    if (n <= kernels::kSmallSubsets) {
        // The rows that hold all n elements are read where they are; a short or missing one is
        // copied to the stack, 0.0 past its end, so the expansion reads the same values either
        // way. No table, no heap block.
        constexpr std::size_t kSide = kernels::kSmallSubsets;
        const auto width = static_cast<std::size_t>(n);
        const double* rows[kSide];
        double copies[kSide * kSide];
        for (std::size_t i = 0; i < width; ++i) {
            const auto row = detail::limitedRow(grid, static_cast<int32_t>(i), n);
            if (row.size() == width) {
                rows[i] = row.data();
                continue;
            }
            double* const out = copies + i * kSide;
            for (std::size_t c = 0; c < width; ++c)
                out[c] = c < row.size() ? row[c] : 0.0;
            rows[i] = out;
        }
        return kernels::smallDeterminantOfRows(rows, n);
    }
    if (n <= drivers::kKeptLevelColumns) {
        // The dense copy on the stack; the levels in the thread's kept scratch.
        constexpr std::size_t kSide = drivers::kKeptLevelColumns;
        const auto width = static_cast<std::size_t>(n);
        double a[kSide * kSide];
        detail::copySquare(grid, n, a, width);
        return drivers::expansionDeterminant(std::span<const double>(a, width * width), n,
                                             kernels::activeKernels().expandLevel);
    }
    if (n > kernels::kMaxMinorColumns) throw std::bad_alloc();
    const std::vector<double> a = denseSquare(grid, n);
    return drivers::expansionDeterminant(a, n, kernels::activeKernels().expandLevel);
}

}  // namespace

Number Matrix::getDeterminant() const {
    if (rows_ != columns_) return std::nullopt;
    // The sizes most called: their rows read where they are and the expansion inline, with
    // nothing around it but these checks.
    const Grid* const grid = grid_.get();
    const double* rows[4];
    switch (rows_) {
        case 2:
            if (fullRows<2>(grid, rows))
                return detail::presentNumber(kernels::fixedDeterminant<2>(rows));
            break;
        case 3:
            if (fullRows<3>(grid, rows))
                return detail::presentNumber(kernels::fixedDeterminant<3>(rows));
            break;
        case 4:
            if (fullRows<4>(grid, rows))
                return detail::presentNumber(kernels::fixedDeterminant<4>(rows));
            break;
        default:
            break;
    }
    return anyDeterminant(grid, rows_);
}

namespace {

// 8 * (copies * n^2 + the expansion's doubles), saturating at UINT64_MAX.
uint64_t expansionBytes(int32_t n, uint64_t copies, int levels) {
    const auto size = static_cast<uint64_t>(n);
    const uint64_t doubles = drivers::expansionDoubles(n, levels);
    const uint64_t dense = copies * size * size;
    if (doubles > (UINT64_MAX / 8) - dense) return UINT64_MAX;
    return 8 * (dense + doubles);
}

}  // namespace

// The small sizes work on the stack (getDeterminant, inverse below): only an inverse's result is
// allocated there. Up to kKeptLevelColumns, both use the thread's kept scratch besides.
uint64_t Matrix::exactDeterminantMemory(int32_t n) {
    return n <= drivers::kKeptLevelColumns ? 0 : expansionBytes(n, 1, 2);
}

uint64_t Matrix::exactInverseMemory(int32_t n) {
    if (n <= 0) return 0;
    if (n <= drivers::kKeptLevelColumns)
        return 8 * static_cast<uint64_t>(n) * static_cast<uint64_t>(n);
    return expansionBytes(n, 3, 4);
}

MatrixPtr Matrix::inverse() const {
    if (rows_ != columns_) return nullptr;
    if (rows_ < 0) return nullptr;               // determinant +0.0
    if (rows_ == 0) return adopt(Grid{}, 0, 0);  // determinant 1.0, nothing to scale
    const std::size_t n = detail::extent(rows_);
    if (rows_ <= kernels::kSmallMinors) {
        // Copied to the stack once; the minors on the stack too: only the result is allocated.
        double a[kernels::kSmallMinors * kernels::kSmallMinors];
        double minors[kernels::kSmallMinors * kernels::kSmallMinors];
        detail::copySquare(grid_.get(), rows_, a, n);
        const double determinant = kernels::smallMinors(a, rows_, minors);
        if (determinant == 0.0) return nullptr;
        return adopt(adjugateScaled(minors, n, 1.0 / determinant), rows_, columns_);
    }
    if (rows_ <= drivers::kKeptLevelColumns) {
        // The dense copy and the minors on the stack, the levels in the thread's kept scratch:
        // again only the result is allocated.
        constexpr std::size_t kSide = drivers::kKeptLevelColumns;
        double a[kSide * kSide];
        double minors[kSide * kSide];
        detail::copySquare(grid_.get(), rows_, a, n);
        const double determinant = drivers::expansionMinors(std::span<const double>(a, n * n),
                                                            rows_, std::span<double>(minors, n * n),
                                                            kernels::activeKernels().expandLevel);
        if (determinant == 0.0) return nullptr;
        return adopt(adjugateScaled(minors, n, 1.0 / determinant), rows_, columns_);
    }
    if (rows_ > kernels::kMaxMinorColumns) throw std::bad_alloc();
    const std::vector<double> a = denseSquare(grid_.get(), rows_);
    std::vector<double> minors(n * n);
    const double determinant =
        drivers::expansionMinors(a, rows_, minors, kernels::activeKernels().expandLevel);
    if (determinant == 0.0) return nullptr;
    return adopt(adjugateScaled(minors.data(), n, 1.0 / determinant), rows_, columns_);
}

}  // namespace velkar
