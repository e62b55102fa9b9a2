// The matrix product.
#include <memory>
#include <type_traits>
#include <vector>

#include "Velkar/Matrix.h"
#include "Velkar/detail/grid.h"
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

}  // namespace

MatrixPtr Matrix::multiplyMatrix(const MatrixPtr& other) const {
    // An absent matrix counts as 0 x 0.
    const int32_t inner = other ? other->rows_ : 0;
    const int32_t otherColumns = other ? other->columns_ : 0;
    if (columns_ != inner) return nullptr;

    const std::size_t rowCount = extent(rows_);
    const std::size_t columnCount = extent(otherColumns);
    const std::size_t depth = extent(inner);
    Grid grid = productRows(rowCount, columnCount);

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
        kernels::multiply(kernels::activeKernels().product, a, b, columnCount, c.get());
    }
    return adopt(std::move(grid), rows_, otherColumns);
}

}  // namespace velkar
