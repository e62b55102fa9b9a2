// Building result grids: rows reserved and made resident up front, then filled by appending, so
// each element is written once. Not installed.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

#include "Velkar/Matrix.h"
#include "Velkar/detail/buffers.h"

namespace velkar::detail {

// Makes the storage that grid's rows have reserved resident up front, in a few system calls for a
// large grid instead of one page fault per page as the rows are written; pages already resident
// are left alone. Changes no element, holds nothing after it returns, and never fails (where the
// system cannot do it, the writes fault the pages in as usual).
void prefault(const Grid& grid) noexcept;

// Rows per capacity in a small result whose rows are spread over a few capacities: glibc keeps
// seven freed blocks of each size in a short per-thread list.
inline constexpr std::size_t kRowsPerSize = 7;

// Whether the rows of a rows x columns result get capacities of a few sizes, seven rows to each
// size, growing by two elements (rowRoom): an allocator that keeps a short per-thread list of
// freed blocks of each size then serves all the rows of the next such result from those lists,
// where rows of one size would overflow them and go to its slower general path. Rows of at most
// 15 elements are left at their size: glibc serves blocks that small from a second, unbounded
// list almost as fast, and rows of a few sizes ran slower there. No row gets more than 36
// elements of room it does not use (a result of up to 128 rows).
inline bool spreadRows(std::size_t rows, std::size_t columns) noexcept {
    constexpr std::size_t kMaxRows = 128;
    constexpr std::size_t kMaxBytes = 1024;       // the largest blocks such lists keep
    constexpr std::size_t kSmallestColumns = 16;  // past the second list's largest blocks
    return rows <= kMaxRows && columns >= kSmallestColumns &&
           (columns + 2 * ((rows - 1) / kRowsPerSize)) * sizeof(double) <= kMaxBytes;
}

// The capacity of row i of such a result.
inline std::size_t rowRoom(std::size_t i, std::size_t columns) noexcept {
    return columns + 2 * (i / kRowsPerSize);
}

// The rows of a result that starts as zeros: rows rows of columns +0.0 values, their capacities
// spread where spreadRows says; one block for the array of rows and one for each row. Throws
// std::bad_alloc.
Grid zeroRows(std::size_t rows, std::size_t columns);

// The rows of a small result from values, row-major (rows * columns of them): row i holds
// values[i * columns ... (i + 1) * columns - 1], each written once, in rows of zeroRows'
// capacities. Throws std::bad_alloc.
Grid rowsFrom(const double* values, std::size_t rows, std::size_t columns);

// A grid of rows empty rows, each with room reserved for width elements, prefaulted. Rows are
// then filled by appending, so each element is written once. Throws std::bad_alloc.
Grid reservedGrid(std::size_t rows, std::size_t width);

// A random-access iterator over the values f(0), f(1), ...: a Row built from a pair of these is
// allocated once and each element is written once, with the value f gives, instead of being
// value-initialised first and overwritten after.
template <class F>
class GeneratedIterator {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = double;
    using difference_type = std::ptrdiff_t;
    using pointer = const double*;
    using reference = double;

    GeneratedIterator(const F* f, std::size_t index) noexcept : f_(f), index_(index) {}

    double operator*() const { return (*f_)(index_); }
    double operator[](difference_type n) const {
        return (*f_)(index_ + static_cast<std::size_t>(n));
    }
    GeneratedIterator& operator++() noexcept {
        ++index_;
        return *this;
    }
    GeneratedIterator operator++(int) noexcept {
        GeneratedIterator old = *this;
        ++index_;
        return old;
    }
    GeneratedIterator& operator--() noexcept {
        --index_;
        return *this;
    }
    GeneratedIterator operator--(int) noexcept {
        GeneratedIterator old = *this;
        --index_;
        return old;
    }
    GeneratedIterator& operator+=(difference_type n) noexcept {
        index_ += static_cast<std::size_t>(n);
        return *this;
    }
    GeneratedIterator& operator-=(difference_type n) noexcept {
        index_ -= static_cast<std::size_t>(n);
        return *this;
    }
    friend GeneratedIterator operator+(GeneratedIterator it, difference_type n) noexcept {
        return it += n;
    }
    friend GeneratedIterator operator+(difference_type n, GeneratedIterator it) noexcept {
        return it += n;
    }
    friend GeneratedIterator operator-(GeneratedIterator it, difference_type n) noexcept {
        return it -= n;
    }
    friend difference_type operator-(const GeneratedIterator& a,
                                     const GeneratedIterator& b) noexcept {
        return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const GeneratedIterator& a, const GeneratedIterator& b) noexcept {
        return a.index_ == b.index_;
    }
    friend auto operator<=>(const GeneratedIterator& a, const GeneratedIterator& b) noexcept {
        return a.index_ <=> b.index_;
    }

private:
    const F* f_;
    std::size_t index_;
};

// Appends to grid (whose capacity has room for it) a row of f(0), ..., f(columns - 1) with
// capacity room >= columns: made at the room from the values (0.0 past them) and cut to its
// length, so one allocation, each element written once, and no call for the copy of a few
// values.
template <class F>
void appendRowOf(Grid& grid, std::size_t room, std::size_t columns, const F& f) {
    if (room == columns) {
        grid.emplace_back(GeneratedIterator<F>(&f, 0), GeneratedIterator<F>(&f, columns));
        return;
    }
    const auto padded = [&f, columns](std::size_t j) { return j < columns ? f(j) : 0.0; };
    using Padded = GeneratedIterator<decltype(padded)>;
    grid.emplace_back(Padded(&padded, 0), Padded(&padded, room)).resize(columns);
}

// Appends f(from), ..., f(to - 1) to row, each written once.
template <class F>
void appendGenerated(Row& row, std::size_t from, std::size_t to, const F& f) {
    if (from >= to) return;
    row.insert(row.end(), GeneratedIterator<F>(&f, from), GeneratedIterator<F>(&f, to));
}

// Appends elements [from, to) of values to row, reading 0.0 past the end of values.
inline void appendPart(Row& row, std::span<const double> values, std::size_t from, std::size_t to) {
    const std::size_t stop = std::min(to, values.size());
    if (from < stop) {
        row.insert(row.end(), values.begin() + static_cast<std::ptrdiff_t>(from),
                   values.begin() + static_cast<std::ptrdiff_t>(stop));
        from = stop;
    }
    if (from < to) row.insert(row.end(), to - from, 0.0);
}

}  // namespace velkar::detail
