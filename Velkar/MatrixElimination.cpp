// Solve, determinant, inverse and condition estimate by Gaussian elimination.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "Velkar/Matrix.h"
#include "Velkar/internal.h"
#include "Velkar/kernels/cpu.h"
#include "Velkar/kernels/elimination.h"
#include "Velkar/kernels/product.h"

namespace velkar {

using detail::extent;

namespace {

const kernels::ProductKernel& productKernel() {
    static const kernels::ProductKernel kernel = kernels::productKernel(kernels::detectedIsa());
    return kernel;
}

// A row-major buffer of rows x stride doubles, or std::bad_alloc when that count is too large
// for any vector.
std::vector<double> buffer(std::size_t rows, std::size_t stride) {
    constexpr std::size_t kMax = std::numeric_limits<std::ptrdiff_t>::max() / sizeof(double);
    if (stride != 0 && rows > kMax / stride) throw std::bad_alloc();
    return std::vector<double>(rows * stride, 0.0);
}

// The row length of the factors' buffer: whole tiles of the product kernels, and never a multiple
// of 4 KiB, whose rows would all fall into the same few cache sets when a column is walked.
std::size_t paddedStride(std::size_t n) noexcept {
    std::size_t stride = (n + 7) / 8 * 8;
    if (stride % 512 == 0) stride += 8;
    return stride;
}

// The elimination's factors of an n x n matrix (n >= 1).
struct Factors {
    std::size_t n = 0;
    std::size_t stride = 0;
    std::vector<double> lu;
    std::vector<std::size_t> pivots;
    kernels::LuOutcome outcome;
};

// The n x n elements of grid copied into a padded buffer; a missing element reads as 0.0.
Factors denseCopy(const Grid* grid, int32_t n) {
    Factors f;
    f.n = extent(n);
    f.stride = paddedStride(f.n);
    f.lu = buffer(f.n, f.stride);
    for (int32_t r = 0; r < n; ++r) {
        const auto row = detail::limitedRow(grid, r, n);
        std::copy(
            row.begin(), row.end(),
            f.lu.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(r) * f.stride));
    }
    f.pivots.resize(f.n);
    return f;
}

void factorise(Factors& f) {
    f.outcome = kernels::factorLu(productKernel(), f.lu.data(), f.n, f.stride, f.pivots.data());
}

// The n x m row-major values of x as a grid of n rows.
Grid toGrid(const std::vector<double>& x, std::size_t n, std::size_t m) {
    Grid grid = detail::reservedGrid(n, m);
    for (std::size_t i = 0; i < n; ++i)
        detail::appendPart(grid[i], std::span<const double>(x).subspan(i * m, m), 0, m);
    return grid;
}

}  // namespace

MatrixPtr Matrix::solve(const MatrixPtr& b) const {
    if (rows_ != columns_) return nullptr;
    // An absent matrix counts as 0 x 0.
    const int32_t bRows = b ? b->rows_ : 0;
    const int32_t bColumns = b ? b->columns_ : 0;
    if (bRows != rows_) return nullptr;
    if (rows_ < 0) return nullptr;
    if (rows_ == 0) return adopt(Grid{}, 0, bColumns);
    Factors f = denseCopy(grid_.get(), rows_);
    factorise(f);
    if (f.outcome.singular) return nullptr;
    const std::size_t n = f.n;
    const std::size_t m = extent(bColumns);
    std::vector<double> x = buffer(n, m);
    for (int32_t r = 0; r < rows_; ++r) {
        const auto row = detail::limitedRow(b->grid_.get(), r, bColumns);
        std::copy(row.begin(), row.end(),
                  x.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(r) * m));
    }
    kernels::solveLu(f.lu.data(), n, f.stride, f.pivots.data(), x.data(), m, m);
    return adopt(toGrid(x, n, m), rows_, bColumns);
}

Number Matrix::determinantByElimination() const {
    if (rows_ != columns_) return std::nullopt;
    if (rows_ < 0) return 0.0;
    if (rows_ == 0) return 1.0;
    Factors f = denseCopy(grid_.get(), rows_);
    factorise(f);
    if (f.outcome.singular) return 0.0;
    return kernels::luDeterminant(f.lu.data(), f.n, f.stride, f.outcome.swaps);
}

MatrixPtr Matrix::inverseByElimination() const {
    if (rows_ != columns_) return nullptr;
    if (rows_ < 0) return nullptr;
    if (rows_ == 0) return adopt(Grid{}, 0, 0);
    Factors f = denseCopy(grid_.get(), rows_);
    factorise(f);
    if (f.outcome.singular) return nullptr;
    const std::size_t n = f.n;
    std::vector<double> x = buffer(n, n);
    for (std::size_t i = 0; i < n; ++i)
        x[i * n + i] = 1.0;
    kernels::solveLu(f.lu.data(), n, f.stride, f.pivots.data(), x.data(), n, n);
    return adopt(toGrid(x, n, n), rows_, columns_);
}

Number Matrix::reciprocalCondition() const {
    if (rows_ != columns_) return std::nullopt;
    if (rows_ < 0) return 0.0;
    if (rows_ == 0) return 1.0;
    Factors f = denseCopy(grid_.get(), rows_);
    const double norm = kernels::normOne(f.lu.data(), f.n, f.stride);
    factorise(f);
    if (f.outcome.singular) return 0.0;
    return kernels::luReciprocalCondition(f.lu.data(), f.n, f.stride, f.pivots.data(), norm);
}

}  // namespace velkar
