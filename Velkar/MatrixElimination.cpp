// Solve, determinant, inverse and condition estimate by Gaussian elimination.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "Velkar/Matrix.h"
#include "Velkar/detail/buffers.h"
#include "Velkar/detail/grid.h"
#include "Velkar/detail/grid_build.h"
#include "Velkar/detail/rows.h"
#include "Velkar/detail/small.h"
#include "Velkar/detail/threads.h"
#include "Velkar/drivers/elimination.h"
#include "Velkar/kernels/kernel_set.h"
#include "Velkar/kernels/small.h"

namespace velkar {

using detail::extent;

namespace {

// Checks that rows x stride doubles can be addressed at all; std::bad_alloc when not.
std::size_t bufferSize(std::size_t rows, std::size_t stride) {
    constexpr std::size_t kMax = std::numeric_limits<std::ptrdiff_t>::max() / sizeof(double);
    if (stride != 0 && rows > kMax / stride) throw std::bad_alloc();
    return rows * stride;
}

using FactorBuffer = detail::AlignedBuffer<double>;

// Room for count doubles, aligned to 64 bytes, or in whole huge pages with huge pages asked for
// once it is half a huge page or more: a large matrix then costs a few page faults rather than
// one per 4 KiB, which at n = 2048 took longer than a tenth of the factorisation.
FactorBuffer factorBuffer(std::size_t count) {
    return FactorBuffer(count, detail::Pages::huge);
}

// The row length of the factors' buffer: whole tiles of the product kernels, so that with the
// buffer aligned to 64 bytes every tile's row of C is one cache line, and never a multiple of
// 4 KiB, whose rows would all fall into the same few cache sets when a column is walked.
std::size_t paddedStride(std::size_t n) noexcept {
    std::size_t stride = (n + 7) / 8 * 8;
    if (stride % 512 == 0) stride += 8;
    return stride;
}

// The elimination's factors of an n x n matrix (n >= 1).
struct Factors {
    std::size_t n = 0;
    std::size_t stride = 0;
    FactorBuffer lu;
    std::vector<std::size_t> pivots;
    drivers::LuOutcome outcome;
};

// The n x n elements of grid copied into a padded buffer; a missing element reads as 0.0. Each
// element is written once; a large matrix is copied on several threads, whole rows each.
Factors denseCopy(const Grid* grid, int32_t n) {
    Factors f;
    f.n = extent(n);
    f.stride = paddedStride(f.n);
    f.lu = factorBuffer(bufferSize(f.n, f.stride));
    const auto copyRow = [&](std::size_t r) {
        const auto row = detail::limitedRow(grid, static_cast<int32_t>(r), n);
        double* const out = f.lu.get() + r * f.stride;
        std::copy(row.begin(), row.end(), out);
        std::fill(out + row.size(), out + f.stride, 0.0);
    };
    const std::size_t threads = detail::threadsForRows(f.n, f.stride);
    const std::size_t rowsPerItem = detail::rowsPerItem(f.n, threads);
    detail::parallelFor((f.n + rowsPerItem - 1) / rowsPerItem, threads,
                        [&](std::size_t item, std::size_t) {
                            const std::size_t r0 = item * rowsPerItem;
                            for (std::size_t r = r0; r < std::min(f.n, r0 + rowsPerItem); ++r)
                                copyRow(r);
                        });
    f.pivots.resize(f.n);
    return f;
}

void factorise(Factors& f) {
    f.outcome =
        drivers::factorLu(kernels::activeKernels(), f.lu.get(), f.n, f.stride, f.pivots.data());
}

// The factors of a matrix of at most kSmallElimination rows, on the stack.
struct SmallFactors {
    static constexpr std::size_t kStride = kernels::kSmallElimination;
    double lu[kStride * kStride];
    uint8_t pivots[kStride];
    std::size_t n = 0;
    std::size_t swaps = 0;

    // Copies and factorises the n x n elements of grid (1 <= n <= kSmallElimination); false
    // when the matrix is singular.
    bool factorise(const Grid* grid, int32_t count) noexcept {
        n = extent(count);
        detail::copySquare(grid, count, lu, kStride);
        return kernels::smallFactor(lu, n, kStride, pivots, swaps);
    }

    // Solves A X = B in place in x, n rows of m values that hold B: the swaps in order (the
    // rows themselves trade places), then the substitutions.
    void solveRows(Grid& x, std::size_t m) const noexcept {
        for (std::size_t k = 0; k < n; ++k)
            if (pivots[k] != k) std::swap(x[k], x[pivots[k]]);
        double* rows[kStride];
        for (std::size_t i = 0; i < n; ++i)
            rows[i] = x[i].data();
        kernels::smallSubstitute(lu, n, kStride, rows, m);
    }

    // The same for one column, its n values in y: the swaps in order, then the substitutions.
    void solveColumn(double* y) const noexcept {
        for (std::size_t k = 0; k < n; ++k)
            if (pivots[k] != k) std::swap(y[k], y[pivots[k]]);
        kernels::smallSubstituteColumn(lu, n, kStride, y);
    }

    // d = u(0, 0), then d = d * u(k, k) for k ascending, negated after an odd number of swaps.
    double determinant() const noexcept {
        double d = lu[0];
        for (std::size_t k = 1; k < n; ++k)
            d = d * lu[k * kStride + k];
        return swaps % 2 != 0 ? -d : d;
    }
};

bool isSmall(int32_t n) noexcept {
    return extent(n) <= kernels::kSmallElimination;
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
    if (isSmall(rows_)) {
        SmallFactors f;
        if (!f.factorise(grid_.get(), rows_)) return nullptr;
        const std::size_t m = extent(bColumns);
        if (m == 1) {
            // One column: solved on the stack, then each row made with its value.
            double y[kernels::kSmallElimination];
            const auto from = [&](std::size_t r) {
                const auto row = detail::limitedRow(b->grid_.get(), static_cast<int32_t>(r), 1);
                return row.empty() ? 0.0 : row[0];
            };
            for (std::size_t r = 0; r < f.n; ++r)
                y[r] = from(r);
            f.solveColumn(y);
            return adopt(detail::rowsFrom(y, f.n, 1), rows_, bColumns);
        }
        // Rows of a few sizes, as every small result has them (detail::zeroRows).
        Grid x = detail::zeroRows(f.n, m);
        for (int32_t r = 0; r < rows_; ++r) {
            const auto from = detail::limitedRow(b->grid_.get(), r, bColumns);
            Row& row = x[static_cast<std::size_t>(r)];
            // Element by element: a copy of a few values would become a call.
            for (std::size_t c = 0; c < from.size(); ++c)
                row[c] = from[c];
        }
        f.solveRows(x, m);
        return adopt(std::move(x), rows_, bColumns);
    }
    Factors f = denseCopy(grid_.get(), rows_);
    factorise(f);
    if (f.outcome.singular) return nullptr;
    const std::size_t n = f.n;
    const std::size_t m = extent(bColumns);
    // B copied into the result's rows, where the solve overwrites it with X.
    Grid x = detail::zeroRows(n, m);
    std::vector<double*> rows(n);
    for (std::size_t r = 0; r < n; ++r) {
        const auto row = detail::limitedRow(b->grid_.get(), static_cast<int32_t>(r), bColumns);
        std::copy(row.begin(), row.end(), x[r].begin());
        rows[r] = x[r].data();
    }
    drivers::solveLu(kernels::activeKernels().elimination, f.lu.get(), n, f.stride, f.pivots.data(),
                     rows.data(), m);
    return adopt(std::move(x), rows_, bColumns);
}

Number Matrix::determinantByElimination() const {
    if (rows_ != columns_) return std::nullopt;
    if (rows_ < 0) return 0.0;
    if (rows_ == 0) return 1.0;
    if (isSmall(rows_)) {
        SmallFactors f;
        if (!f.factorise(grid_.get(), rows_)) return 0.0;
        return f.determinant();
    }
    Factors f = denseCopy(grid_.get(), rows_);
    factorise(f);
    if (f.outcome.singular) return 0.0;
    return drivers::luDeterminant(f.lu.get(), f.n, f.stride, f.outcome.swaps);
}

MatrixPtr Matrix::inverseByElimination() const {
    if (rows_ != columns_) return nullptr;
    if (rows_ < 0) return nullptr;
    if (rows_ == 0) return adopt(Grid{}, 0, 0);
    if (isSmall(rows_)) {
        SmallFactors f;
        if (!f.factorise(grid_.get(), rows_)) return nullptr;
        Grid x = detail::zeroRows(f.n, f.n);
        for (std::size_t i = 0; i < f.n; ++i)
            x[i][i] = 1.0;
        f.solveRows(x, f.n);
        return adopt(std::move(x), rows_, columns_);
    }
    Factors f = denseCopy(grid_.get(), rows_);
    factorise(f);
    if (f.outcome.singular) return nullptr;
    const std::size_t n = f.n;
    // The inverse written straight into the result's rows, every element once.
    Grid x = detail::zeroRows(n, n);
    std::vector<double*> rows(n);
    for (std::size_t i = 0; i < n; ++i)
        rows[i] = x[i].data();
    drivers::invertLu(kernels::activeKernels().elimination, f.lu.get(), n, f.stride,
                      f.pivots.data(), rows.data());
    return adopt(std::move(x), rows_, columns_);
}

Number Matrix::reciprocalCondition() const {
    if (rows_ != columns_) return std::nullopt;
    if (rows_ < 0) return 0.0;
    if (rows_ == 0) return 1.0;
    Factors f = denseCopy(grid_.get(), rows_);
    const double norm = drivers::normOne(f.lu.get(), f.n, f.stride);
    factorise(f);
    if (f.outcome.singular) return 0.0;
    return drivers::luReciprocalCondition(f.lu.get(), f.n, f.stride, f.pivots.data(), norm);
}

}  // namespace velkar
