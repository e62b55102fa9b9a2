// Kernels for small square matrices, held dense and row-major in the caller's (stack) storage:
// the exact expansion and its minors, and the elimination with partial pivoting, each in the
// order that defines its result, with no table, no heap block and no thread.
//
// A small matrix costs little arithmetic, so what the general drivers spend around it (level
// tables, aligned scratch, the factorisation's buffers, the thread pool's checks) would dominate;
// these kernels skip all of it and give the same bits.
#pragma once

#include <cstddef>
#include <cstdint>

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

// The largest inner size and column count of a product that smallProductRow computes: each
// row of C then stays in registers while the rows of B stream past.
inline constexpr std::size_t kSmallProduct = 4;

// One row of C = A * B: c[j] for j < columns (columns <= kSmallProduct) is s(depth), s(0) =
// +0.0 and s(k + 1) = b(k, j) * a(k) + s(k) for k ascending (depth <= kSmallProduct), the
// product rounded first; a holds depth values, b depth rows of kSmallProduct values.
void smallProductRow(const double* a, const double* b, std::size_t depth, std::size_t columns,
                     double* c) noexcept;

}  // namespace velkar::kernels
