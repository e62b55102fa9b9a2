// The matrix product.
#include <memory>
#include <type_traits>
#include <vector>

#include "Velkar/Matrix.h"
#include "Velkar/detail/grid.h"
#include "Velkar/drivers/product.h"
#include "Velkar/kernels/kernel_set.h"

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
    const std::span<std::span<const double>> all = spans.get();
    Grid grid =
        drivers::product(kernels::activeKernels(), all.first(rowCount),
                         all.subspan(rowCount, depth), columnCount, all.subspan(rowCount + depth));
    return adopt(std::move(grid), rows_, otherColumns);
}

}  // namespace velkar
