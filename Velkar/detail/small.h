// The small-matrix paths of the Matrix layer: a small square matrix copied to the stack once,
// and the size below which a result is built straight on the calling thread. Not installed.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include <emmintrin.h>

#include "Velkar/Matrix.h"
#include "Velkar/detail/grid.h"
#include "Velkar/detail/grid_build.h"

namespace velkar::detail {

// Copies the n x n elements of grid (n >= 0) into a, row i at a + i * stride; an element
// missing from the grid reads as 0.0.
// A full row two values at a time and a short one element by element, so that no copy of a few
// values becomes a call.
inline void copySquare(const Grid* grid, int32_t n, double* a, std::size_t stride) noexcept {
    const std::size_t width = extent(n);
    for (std::size_t r = 0; r < width; ++r) {
        const auto row = limitedRow(grid, static_cast<int32_t>(r), n);
        const double* const in = row.data();
        const std::size_t present = row.size();
        double* const out = a + r * stride;
        if (present == width) {
            std::size_t c = 0;
            for (; c + 2 <= width; c += 2)
                _mm_storeu_pd(out + c, _mm_loadu_pd(in + c));
            if (c < width) out[c] = in[c];
            continue;
        }
        for (std::size_t c = 0; c < width; ++c)
            out[c] = c < present ? in[c] : 0.0;
    }
}

// A present Number holding v, formed in registers. g++ builds an optional<double> return value
// in memory, its flag stored as one byte and returned by an eight-byte load of it, which cannot
// be forwarded from that store and so waits for it to reach the cache: in a call of a few
// nanoseconds, most of the call. Here the value and the flag are one 16-byte vector whose halves
// go to their return registers. The layout is optional<double>'s (the double, then the flag as
// the first byte of the next eight) in both standard libraries; tests/small_test.cpp checks that
// the result equals Number(v).
inline Number presentNumber(double v) noexcept {
    using Pair = long long __attribute__((vector_size(16)));
    static_assert(sizeof(Pair) == sizeof(Number) && alignof(Number) == alignof(double));
    return std::bit_cast<Number>(Pair{std::bit_cast<long long>(v), 1});
}

// The most elements of a result that the element-wise operations and the transpose build
// straight on the calling thread, row after row, before any thread check or prefaulting: far
// below what sharing among threads or making pages resident up front would ever pay for.
inline constexpr std::size_t kSmallResultElements = 4096;

// Whether a result of rows x width elements is small in that sense. Both counts come from
// int32_t counts, so their product fits (and no division is needed).
inline bool isSmallResult(std::size_t rows, std::size_t width) noexcept {
    return rows * width <= kSmallResultElements;
}

}  // namespace velkar::detail
