// Kernels for small square matrices, held dense and row-major in the caller's (stack) storage:
// the exact expansion and its minors, and the elimination with partial pivoting, each in the
// order that defines its result, with no table, no heap block and no thread.
//
// A small matrix costs little arithmetic, so what the general drivers spend around it (level
// tables, aligned scratch, the factorisation's buffers, the thread pool's checks) would dominate;
// these kernels skip all of it and give the same bits.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace velkar::kernels {

// The largest n whose exact determinant and minors are written out as straight-line expansions.
inline constexpr int kSmallExpansion = 4;

// The largest n whose exact determinant runs over a table of every column set on the stack
// (2^n doubles).
inline constexpr int kSmallSubsets = 8;

// The largest n whose minors (for the inverse) are found from such tables, one for each row
// left out: beyond it the level machinery, which shares more between them, is faster.
inline constexpr int kSmallMinors = 8;

// The largest n that the small elimination factorises in place on the stack.
inline constexpr std::size_t kSmallElimination = 16;

// The largest n whose exact determinant is unrolled whole at compile time (fixedDeterminant).
inline constexpr int kSmallUnrolled = 6;

namespace unrolled {

// The sets of K of the N columns as bit masks, in ascending order.
template <int N, int K>
struct ColumnSets {
    static constexpr std::size_t count = [] {
        std::size_t c = 0;
        for (unsigned mask = 0; mask < (1u << N); ++mask)
            if (std::popcount(mask) == K) ++c;
        return c;
    }();
    static constexpr std::array<unsigned, count> masks = [] {
        std::array<unsigned, count> m{};
        std::size_t c = 0;
        for (unsigned mask = 0; mask < (1u << N); ++mask)
            if (std::popcount(mask) == K) m[c++] = mask;
        return m;
    }();
};

// The column of the set bit at position p (from 0, ascending) of mask.
constexpr int columnAt(unsigned mask, int p) {
    for (; p > 0; --p)
        mask &= mask - 1;
    return std::countr_zero(mask);
}

// Term P of the set Mask's expansion along row: the minor without that column times the row's
// element, added at even positions and subtracted at odd ones.
template <unsigned Mask, int P>
inline double term(double sum, const double* row, const double* value) noexcept {
    constexpr int c = columnAt(Mask, P);
    const double t = value[Mask & ~(1u << c)] * row[c];
    return P % 2 == 0 ? sum + t : sum - t;
}

template <unsigned Mask, int... P>
inline double expandSet(const double* row, const double* value,
                        std::integer_sequence<int, P...>) noexcept {
    double sum = 0.0;
    ((sum = term<Mask, P>(sum, row, value)), ...);
    return sum;
}

// Level K: every set of K columns, expanded along row.
template <int N, int K, std::size_t... I>
inline void level(const double* row, double* value, std::index_sequence<I...>) noexcept {
    using Sets = ColumnSets<N, K>;
    ((value[Sets::masks[I]] =
          expandSet<Sets::masks[I]>(row, value, std::make_integer_sequence<int, K>{})),
     ...);
}

// The pairs: the closed form of the two lowest rows for every two columns first < second.
template <int N, std::size_t... I>
inline void pairs(const double* upper, const double* lower, double* value,
                  std::index_sequence<I...>) noexcept {
    using Sets = ColumnSets<N, 2>;
    ((value[Sets::masks[I]] =
          upper[columnAt(Sets::masks[I], 0)] * lower[columnAt(Sets::masks[I], 1)] -
          upper[columnAt(Sets::masks[I], 1)] * lower[columnAt(Sets::masks[I], 0)]),
     ...);
}

template <int N, int K>
inline void levelsFrom(const double* const* rows, double* value) noexcept {
    if constexpr (K <= N) {
        level<N, K>(rows[N - K], value, std::make_index_sequence<ColumnSets<N, K>::count>{});
        levelsFrom<N, K + 1>(rows, value);
    }
}

}  // namespace unrolled

// The determinant of the N x N matrix whose row i is rows[i][0 .. N - 1], exactly as the
// recursive expansion along the first row forms it (0 x 0 gives 1.0, 1 x 1 0.0 + 1.0 * element,
// 2 x 2 the closed form a*d - b*c), with each minor of the last k rows computed once for its set
// of columns; N is known, so every set's sum and every index is fixed at compile time and the
// whole expansion is straight-line code. 0 <= N <= kSmallUnrolled.
template <int N>
inline double fixedDeterminant(const double* const* rows) noexcept {
    static_assert(N >= 0 && N <= kSmallUnrolled);
    if constexpr (N == 0) {
        return 1.0;
    } else if constexpr (N == 1) {
        return 0.0 + 1.0 * rows[0][0];
    } else if constexpr (N == 2) {
        return rows[0][0] * rows[1][1] - rows[0][1] * rows[1][0];
    } else {
        double value[1u << N];
        unrolled::pairs<N>(rows[N - 2], rows[N - 1], value,
                           std::make_index_sequence<unrolled::ColumnSets<N, 2>::count>{});
        unrolled::levelsFrom<N, 3>(rows, value);
        return value[(1u << N) - 1];
    }
}

// The determinant of the n x n matrix whose row i is rows[i][0 .. n - 1] (0 <= n <=
// kSmallSubsets) by the cofactor expansion along the first row, recursively, minors formed by
// dropping their column and row: 0 x 0 gives 1.0, 2 x 2 the closed form a*d - b*c, every other
// size the sum from +0.0 over the columns ascending of minor * element, added at even positions
// and subtracted at odd ones.
double smallDeterminantOfRows(const double* const* rows, int n) noexcept;

// The determinant of every minor (r, c) of the n x n row-major matrix a (row r and column c taken
// out), each by the same expansion, written to minors[r * n + c]; the result is the determinant
// of a itself. 1 <= n <= kSmallMinors.
double smallMinors(const double* a, int n, double* minors) noexcept;

// Factorises the n x n matrix held in a (row i at a + i * stride, 1 <= n <= kSmallElimination)
// in place by the plain loops of the elimination (drivers/elimination.h): for k = 0 ... n - 1 the
// first row of largest magnitude in column k from row k down (a NaN never displaces a number) is
// swapped whole with row k and recorded in pivots[k]; a zero pivot stops it (false). Then the
// multipliers a(i, k) / a(k, k), and a(i, j) - a(i, k) * a(k, j) for i, j > k, the product
// rounded first. swaps counts the steps whose pivot row differed from k.
bool smallFactor(double* a, std::size_t n, std::size_t stride, uint8_t* pivots,
                 std::size_t& swaps) noexcept;

// Solves A X = B in place in the n rows x[0 .. n - 1] of m values each, from smallFactor's
// factors and pivots, with the rows already permuted: for i ascending, x(i) = x(i) - l(i, j) *
// x(j) for j = 0 ... i - 1 ascending; then for i descending, x(i) = x(i) - u(i, j) * x(j) for
// j = i + 1 ... n - 1 ascending, then x(i) = x(i) / u(i, i); element by element, each column as
// the one-column solve forms it.
void smallSubstitute(const double* lu, std::size_t n, std::size_t stride, double* const* x,
                     std::size_t m) noexcept;

// The same for one column, its n values side by side in y.
void smallSubstituteColumn(const double* lu, std::size_t n, std::size_t stride, double* y) noexcept;

// The largest inner size and column count of a product that smallProductRow computes: each
// row of C then stays in registers while the rows of B stream past.
inline constexpr std::size_t kSmallProduct = 4;

// One row of C = A * B: c[j] for j < columns (columns <= kSmallProduct) is s(depth), s(0) =
// +0.0 and s(k + 1) = b(k, j) * a(k) + s(k) for k ascending (depth <= kSmallProduct), the
// product rounded first; a holds depth values, b depth rows of kSmallProduct values.
void smallProductRow(const double* a, const double* b, std::size_t depth, std::size_t columns,
                     double* c) noexcept;

// The most rows, steps of k and columns of a product that a set's SmallProduct kernel computes.
inline constexpr std::size_t kSmallProductSide = 16;

// C = A * B whole, for 1 <= rows, depth, columns <= kSmallProductSide: row i of A at a[i] (depth
// values), row k of B at b[k] (columns values, nothing past them is read), and row i of C at c[i]
// (columns values, nothing past them is written). Every element is s(depth), s(0) = +0.0 and
// s(k + 1) = b(k, j) * a(i, k) + s(k) for k ascending, the product rounded first: the bits of
// every product kernel. A set may have none (nullptr): its small products then take the general
// kernels.
using SmallProduct = void (*)(std::size_t rows, std::size_t depth, std::size_t columns,
                              const double* const* a, const double* const* b,
                              double* const* c) noexcept;

}  // namespace velkar::kernels
