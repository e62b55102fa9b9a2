// The matrix product.
#include <vector>

#include "Velkar/Matrix.h"
#include "Velkar/internal.h"
#include "Velkar/kernels/cpu.h"
#include "Velkar/kernels/product.h"

namespace velkar {

using detail::extent;

namespace {

// A buffer of row views for one product; a small one lives on the stack.
template <class T>
class Views {
public:
    explicit Views(std::size_t count) {
        if (count > kInline) heap_.resize(count);
        views_ = count > kInline ? std::span<T>(heap_) : std::span<T>(inline_, count);
    }
    std::span<T> get() const noexcept { return views_; }

private:
    static constexpr std::size_t kInline = 64;
    T inline_[kInline];
    std::vector<T> heap_;
    std::span<T> views_;
};

}  // namespace

MatrixPtr Matrix::multiplyMatrix(const MatrixPtr& other) const {
    // An absent matrix counts as 0 x 0.
    const int32_t inner = other ? other->rows_ : 0;
    const int32_t otherColumns = other ? other->columns_ : 0;
    if (columns_ != inner) return nullptr;

    const std::size_t rowCount = extent(rows_);
    const std::size_t columnCount = extent(otherColumns);
    const std::size_t depth = extent(inner);
    Grid grid;
    grid.reserve(rowCount);
    for (std::size_t i = 0; i < rowCount; ++i)
        grid.emplace_back(columnCount);  // +0.0 everywhere: the result when the inner size is 0

    if (rowCount > 0 && columnCount > 0 && depth > 0) {
        // Each row's length is checked once here: the spans end at the grid limit, and the
        // packing reads a missing element as 0.0.
        Views<std::span<const double>> spans(rowCount + depth);
        const std::span<std::span<const double>> a = spans.get().first(rowCount);
        const std::span<std::span<const double>> b = spans.get().subspan(rowCount);
        for (std::size_t i = 0; i < rowCount; ++i)
            a[i] = detail::limitedRow(grid_.get(), static_cast<int32_t>(i), columns_);
        for (std::size_t k = 0; k < depth; ++k)
            b[k] = detail::limitedRow(other->grid_.get(), static_cast<int32_t>(k), otherColumns);
        Views<double*> c(rowCount);
        for (std::size_t i = 0; i < rowCount; ++i)
            c.get()[i] = grid[i].data();
        static const kernels::ProductKernel kernel = kernels::productKernel(kernels::detectedIsa());
        kernels::multiply(kernel, a, b, columnCount, c.get());
    }
    return adopt(std::move(grid), rows_, otherColumns);
}

}  // namespace velkar
