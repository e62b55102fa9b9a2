// The matrix product.
#include <algorithm>
#include <cmath>
#include <memory>
#include <type_traits>
#include <vector>

#include "Velkar/Matrix.h"
#include "Velkar/detail/grid.h"
#include "Velkar/detail/rows.h"
#include "Velkar/detail/threads.h"
#include "Velkar/kernels/kernel_set.h"
#include "Velkar/kernels/product.h"

namespace velkar {

using detail::extent;

namespace {

// A buffer of row views for one product; a small one lives on the stack. The views are made as
// they are set, so that a small product does not first clear the whole inline buffer.
template <class T>
class Views {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    explicit Views(std::size_t count) : count_(count) {
        if (count > kInline) {
            heap_.resize(count);
            data_ = heap_.data();
        } else {
            data_ = reinterpret_cast<T*>(inline_);
        }
    }
    void set(std::size_t i, T value) noexcept { std::construct_at(data_ + i, value); }
    // Every view, once each has been set.
    std::span<T> get() const noexcept { return {data_, count_}; }

private:
    static constexpr std::size_t kInline = 64;
    alignas(T) unsigned char inline_[kInline * sizeof(T)];
    std::vector<T> heap_;
    T* data_ = nullptr;
    std::size_t count_;
};

// The rows of a product, each of columns +0.0 values (the result when the inner size is 0).
// In a small result the rows get capacities of a few sizes, seven rows to each size, growing by
// two elements: an allocator that keeps a short per-thread list of freed blocks of each size
// (glibc keeps seven) then serves all the rows of the next small result from those lists, where
// rows of one size would overflow them and go to its slower general path. No row gets more than
// 18 elements of room it does not use.
Grid productRows(std::size_t rows, std::size_t columns) {
    constexpr std::size_t kRowsPerSize = 7;
    constexpr std::size_t kMaxRows = 64;
    constexpr std::size_t kMaxBytes = 1024;  // the largest blocks such lists keep
    const bool spread = rows <= kMaxRows && columns > 0 &&
                        (columns + 2 * ((rows - 1) / kRowsPerSize)) * sizeof(double) <= kMaxBytes;
    Grid grid;
    grid.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        Row& row = grid.emplace_back();
        if (spread) row.reserve(columns + 2 * (i / kRowsPerSize));
        row.resize(columns);
    }
    return grid;
}

// The multiply-adds that one more thread must get to pay for waking it and for packing its own
// blocks of A and B.
constexpr double kProductWorkPerThread = 1 << 20;

// The product shared among threads: C is cut into blocks of whole tiles, and each block is one
// item, computed by kernels::multiply over the full k range. Every element is then the sum that
// one thread computes in the serial order, so the bits do not depend on the thread count. The
// rows of C are zeroed by the threads too, in a first loop, so that their pages are first
// touched in parallel.
class ParallelProduct {
public:
    // partial: the rows that every element's sum starts from (each read up to columns, a
    // missing element as 0.0), or nullptr for +0.0 throughout.
    ParallelProduct(const kernels::ProductKernel& kernel,
                    std::span<const std::span<const double>> a,
                    std::span<const std::span<const double>> b, std::size_t columns,
                    std::size_t threads, const std::span<const double>* partial)
        : kernel_(kernel), a_(a), b_(b), columns_(columns), threads_(threads), partial_(partial) {
        const std::size_t rows = a.size();
        // Square blocks, about kItemsPerThread per thread, so that a thread that comes late or
        // loses its core finds work left for the others to share; none narrower than a few tiles,
        // and none wider than 256 columns (wider ones were no faster at 15 threads).
        constexpr std::size_t kItemsPerThread = 8;
        const double area = static_cast<double>(rows) * static_cast<double>(columns);
        const auto side = static_cast<std::size_t>(
            std::sqrt(area / static_cast<double>(threads * kItemsPerThread)));
        blockRows_ = std::clamp(roundUp(side, kernels::kProductMr), kMinBlock, kMaxBlockRows);
        blockColumns_ = std::clamp(roundUp(side, kernels::kProductNr), kMinBlock, kMaxBlockColumns);
        rowBlocks_ = (rows + blockRows_ - 1) / blockRows_;
        columnBlocks_ = (columns + blockColumns_ - 1) / blockColumns_;
        // The rows of B cut to each column block, block after block.
        const std::size_t depth = b.size();
        bBlocks_.resize(columnBlocks_ * depth);
        for (std::size_t cb = 0; cb < columnBlocks_; ++cb) {
            const std::size_t j0 = cb * blockColumns_;
            const std::size_t width = std::min(blockColumns_, columns - j0);
            for (std::size_t k = 0; k < depth; ++k) {
                const std::span<const double> row = b[k];
                bBlocks_[cb * depth + k] = row.size() > j0
                                               ? row.subspan(j0, std::min(row.size() - j0, width))
                                               : std::span<const double>{};
            }
        }
    }

    Grid run() {
        const std::size_t rows = a_.size();
        // Reserved here, zeroed (touched first) by the threads (see detail::unfaultedRows).
        Grid grid = detail::unfaultedRows(rows, columns_);
        constexpr std::size_t kRowsPerAllocation = 16;
        detail::parallelFor((rows + kRowsPerAllocation - 1) / kRowsPerAllocation, threads_,
                            [&](std::size_t item, std::size_t) {
                                const std::size_t end =
                                    std::min(rows, (item + 1) * kRowsPerAllocation);
                                for (std::size_t i = item * kRowsPerAllocation; i < end; ++i)
                                    startRow(grid[i], i);
                            });
        detail::parallelFor(rowBlocks_ * columnBlocks_, threads_,
                            [&](std::size_t item, std::size_t) { block(grid, item); });
        return grid;
    }

private:
    static constexpr std::size_t kMinBlock = 48;
    static constexpr std::size_t kMaxBlockRows = 576;
    static constexpr std::size_t kMaxBlockColumns = 256;

    static std::size_t roundUp(std::size_t value, std::size_t step) noexcept {
        return (value + step - 1) / step * step;
    }

    void startRow(Row& row, std::size_t i) const {
        if (partial_ != nullptr) row.assign(partial_[i].begin(), partial_[i].end());
        row.resize(columns_);
    }

    void block(Grid& grid, std::size_t item) const {
        const std::size_t rb = item / columnBlocks_;
        const std::size_t cb = item % columnBlocks_;
        const std::size_t i0 = rb * blockRows_;
        const std::size_t j0 = cb * blockColumns_;
        const std::size_t height = std::min(blockRows_, a_.size() - i0);
        const std::size_t width = std::min(blockColumns_, columns_ - j0);
        double* c[kMaxBlockRows];
        for (std::size_t r = 0; r < height; ++r)
            c[r] = grid[i0 + r].data() + j0;
        const std::size_t depth = b_.size();
        const auto multiply = partial_ != nullptr ? kernels::multiplyAccumulate : kernels::multiply;
        multiply(kernel_, a_.subspan(i0, height),
                 std::span<const std::span<const double>>(bBlocks_).subspan(cb * depth, depth),
                 width, std::span<double* const>(c, height), {});
    }

    const kernels::ProductKernel& kernel_;
    std::span<const std::span<const double>> a_;
    std::span<const std::span<const double>> b_;
    std::size_t columns_;
    std::size_t threads_;
    const std::span<const double>* partial_;
    std::size_t blockRows_ = 0, blockColumns_ = 0, rowBlocks_ = 0, columnBlocks_ = 0;
    std::vector<std::span<const double>> bBlocks_;
};

}  // namespace

MatrixPtr Matrix::multiplyMatrix(const MatrixPtr& other) const {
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
    const kernels::ProductKernel& kernel = kernels::activeKernels().product;
    // The start of every sum: partial's rows, each cut at the grid limit (a missing element reads
    // as 0.0), or +0.0 throughout.
    const auto partialRow = [&](std::size_t i) {
        return detail::limitedRow(partial->grid_.get(), static_cast<int32_t>(i), otherColumns);
    };

    const std::size_t threads =
        detail::threadsFor(static_cast<double>(rowCount) * static_cast<double>(columnCount) *
                               static_cast<double>(depth),
                           kProductWorkPerThread);
    if (threads > 1) {
        std::vector<std::span<const double>> spans(rowCount + depth + (partial ? rowCount : 0));
        for (std::size_t i = 0; i < rowCount; ++i)
            spans[i] = detail::limitedRow(grid_.get(), static_cast<int32_t>(i), columns_);
        for (std::size_t k = 0; k < depth; ++k)
            spans[rowCount + k] =
                detail::limitedRow(other->grid_.get(), static_cast<int32_t>(k), otherColumns);
        if (partial)
            for (std::size_t i = 0; i < rowCount; ++i)
                spans[rowCount + depth + i] = partialRow(i);
        const std::span<const std::span<const double>> all(spans);
        ParallelProduct product(kernel, all.first(rowCount), all.subspan(rowCount, depth),
                                columnCount, threads,
                                partial ? all.subspan(rowCount + depth).data() : nullptr);
        return adopt(product.run(), rows_, otherColumns);
    }

    Grid grid = productRows(rowCount, columnCount);
    if (partial)
        for (std::size_t i = 0; i < rowCount; ++i) {
            const std::span<const double> start = partialRow(i);
            std::copy(start.begin(), start.end(), grid[i].begin());
        }

    if (rowCount > 0 && columnCount > 0 && depth > 0) {
        // Each row's length is checked once here: the spans end at the grid limit, and the
        // packing reads a missing element as 0.0.
        Views<std::span<const double>> spans(rowCount + depth);
        for (std::size_t i = 0; i < rowCount; ++i)
            spans.set(i, detail::limitedRow(grid_.get(), static_cast<int32_t>(i), columns_));
        for (std::size_t k = 0; k < depth; ++k)
            spans.set(rowCount + k, detail::limitedRow(other->grid_.get(), static_cast<int32_t>(k),
                                                       otherColumns));
        Views<double*> c(rowCount);
        for (std::size_t i = 0; i < rowCount; ++i)
            c.set(i, grid[i].data());
        const std::span<std::span<const double>> a = spans.get().first(rowCount);
        const std::span<std::span<const double>> b = spans.get().subspan(rowCount);
        if (partial)
            kernels::multiplyAccumulate(kernel, a, b, columnCount, c.get());
        else
            kernels::multiply(kernel, a, b, columnCount, c.get());
    }
    return adopt(std::move(grid), rows_, otherColumns);
}

}  // namespace velkar
