// Building result grids: making the storage of a freshly reserved grid resident in a few system
// calls.
#include <cstdint>
#include <cstring>

#include "Velkar/detail/grid_build.h"

#include <sys/mman.h>
#include <unistd.h>
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace velkar::detail {

namespace {

// Asks the kernel to map, writable, every page of [begin, end) that is not resident yet. Pages
// already resident are left alone (asking for them again costs a walk of their page tables).
// Contents never change: this only spares the row writes that follow one page fault per page.
void populateMissing(uintptr_t begin, uintptr_t end, uintptr_t page) noexcept {
    constexpr std::size_t kWindowPages = 4096;
    unsigned char resident[kWindowPages];
    while (begin < end) {
        const std::size_t pages = std::min<std::size_t>((end - begin) / page, kWindowPages);
        const std::size_t length = pages * page;
        if (mincore(reinterpret_cast<void*>(begin), length, resident) != 0) return;
        std::size_t k = 0;
        while (k < pages) {
            if (resident[k] & 1) {
                ++k;
                continue;
            }
            const std::size_t first = k;
            while (k < pages && !(resident[k] & 1))
                ++k;
            // A failure (an older kernel, no memory to spare) leaves the faults to the writes.
            if (madvise(reinterpret_cast<void*>(begin + first * page), (k - first) * page,
                        MADV_POPULATE_WRITE) != 0)
                return;
        }
        begin += length;
    }
}

}  // namespace

void prefault(const Grid& grid) noexcept {
    // Below this size the system calls cost more than the faults they save.
    constexpr std::size_t kMinimumBytes = std::size_t{1} << 20;
    std::size_t total = 0;
    for (const Row& row : grid)
        total += row.capacity() * sizeof(double);
    if (total < kMinimumBytes) return;
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    if (page == 0 || (page & (page - 1)) != 0) return;
    // Rows reserved one after another mostly lie one after another: merge them into runs of
    // pages, each handled in one pass.
    uintptr_t runBegin = 0, runEnd = 0;
    for (const Row& row : grid) {
        if (row.capacity() == 0) continue;
        const auto first = reinterpret_cast<uintptr_t>(row.data());
        const uintptr_t begin = first & ~(page - 1);
        const uintptr_t end = (first + row.capacity() * sizeof(double) + page - 1) & ~(page - 1);
        if (runEnd != 0 && begin >= runBegin && begin <= runEnd) {
            runEnd = std::max(runEnd, end);
            continue;
        }
        if (runEnd != 0) populateMissing(runBegin, runEnd, page);
        runBegin = begin;
        runEnd = end;
    }
    if (runEnd != 0) populateMissing(runBegin, runEnd, page);
}

Grid zeroRows(std::size_t rows, std::size_t columns) {
    const bool spread = spreadRows(rows, columns);
    Grid grid;
    grid.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        Row& row = grid.emplace_back();
        if (spread) row.reserve(rowRoom(i, columns));
        row.assign(columns, 0.0);  // one fill, with less of resize's bookkeeping
    }
    return grid;
}

Grid rowsFrom(const double* values, std::size_t rows, std::size_t columns) {
    const bool spread = spreadRows(rows, columns);
    Grid grid;
    grid.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        const double* const from = values + i * columns;
        appendRowOf(grid, spread ? rowRoom(i, columns) : columns, columns,
                    [from](std::size_t j) { return from[j]; });
    }
    return grid;
}

Grid reservedGrid(std::size_t rows, std::size_t width) {
    Grid grid(rows);
    if (width == 0) return grid;
    for (Row& row : grid)
        row.reserve(width);
    prefault(grid);
    return grid;
}

}  // namespace velkar::detail
