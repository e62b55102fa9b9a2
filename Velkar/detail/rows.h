// Building the rows of a large result on several threads. Not installed.
#pragma once

#include <algorithm>
#include <cstddef>

#include "Velkar/Matrix.h"
#include "Velkar/detail/handoff.h"
#include "Velkar/detail/threads.h"

namespace velkar::detail {

// The cost of allocating one row, in elements written: a result of many short rows pays mostly
// for its allocations.
inline constexpr std::size_t kRowCost = 8;

// The elements one more thread must get to pay for waking it (the pool's table,
// detail/handoff.h).
inline constexpr double kElementsPerThread = kRowsHandOff.units();

// The threads worth using to build rows rows of width elements each.
inline std::size_t threadsForRows(std::size_t rows, std::size_t width) noexcept {
    return threadsFor(static_cast<double>(rows) * static_cast<double>(width + kRowCost),
                      kElementsPerThread);
}

// Rows per item of a parallel build: about eight items per thread, so that a late thread delays
// nothing.
inline std::size_t rowsPerItem(std::size_t rows, std::size_t threads) noexcept {
    return std::max<std::size_t>(1, rows / (threads * 8));
}

// rows empty rows, each with room for width elements, reserved on the calling thread and not
// written: the threads that fill them touch their pages first. They are allocated here, not on the
// threads that fill them, because the allocator gives each thread an arena of its own and returns
// a worker arena's freed memory to the system, so that every large result built there would fault
// in all its pages again, slower than one thread (bench/NOTES.md has the figures). Throws
// std::bad_alloc.
inline Grid unfaultedRows(std::size_t rows, std::size_t width) {
    Grid grid(rows);
    if (width > 0)
        for (Row& row : grid)
            row.reserve(width);
    return grid;
}

// A grid of rows rows, built on up to threads threads in items of whole rows: each row gets room
// for width elements (unfaultedRows) and then fill(i, row) appends row i's elements, on the
// thread that takes the row, which thus touches its pages first. Throws std::bad_alloc (from
// whichever thread failed).
template <class Fill>
Grid parallelRows(std::size_t rows, std::size_t width, std::size_t threads, const Fill& fill) {
    Grid grid = unfaultedRows(rows, width);
    const std::size_t perItem = rowsPerItem(rows, threads);
    parallelFor((rows + perItem - 1) / perItem, threads, [&](std::size_t item, std::size_t) {
        const std::size_t end = std::min(rows, (item + 1) * perItem);
        for (std::size_t i = item * perItem; i < end; ++i)
            fill(i, grid[i]);
    });
    return grid;
}

}  // namespace velkar::detail
