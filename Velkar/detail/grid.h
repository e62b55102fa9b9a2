// Reading the element grid within the grid limit: the one place that checks a row's length.
// Not installed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "Velkar/Matrix.h"

namespace velkar::detail {

// A count as a container size: 0 for a count of 0 or less.
inline std::size_t extent(int32_t count) noexcept {
    return count > 0 ? static_cast<std::size_t>(count) : 0;
}

// The elements of row r of grid that lie within the grid limit: the first min(row length,
// columns) elements, empty when grid is null or lacks row r. Elements past the span's end read as
// 0.0.
inline std::span<const double> limitedRow(const Grid* grid, int32_t r, int32_t columns) noexcept {
    if (grid == nullptr || r < 0 || static_cast<std::size_t>(r) >= grid->size()) return {};
    const Row& row = (*grid)[static_cast<std::size_t>(r)];
    return {row.data(), std::min(row.size(), extent(columns))};
}

// The first of grid's rows when it has at least count rows of at least length elements each
// (all of them within the grid limit for a limit of length), else null: one check for all the
// rows of a small operation, rather than limitedRow's for each.
inline const Row* wholeRows(const Grid* grid, std::size_t count, std::size_t length) noexcept {
    if (grid == nullptr || grid->size() < count) return nullptr;
    const Row* const first = grid->data();
    for (std::size_t r = 0; r < count; ++r)
        if (first[r].size() < length) return nullptr;
    return first;
}

// Element i of a span, or 0.0 past its end.
inline double elementOrZero(std::span<const double> values, std::size_t i) noexcept {
    return i < values.size() ? values[i] : 0.0;
}

}  // namespace velkar::detail
