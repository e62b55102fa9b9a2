// Gaussian elimination with partial pivoting, every step fixed: LU factorisation, triangular
// solves, the determinant and a reciprocal condition estimate.
//
// The factorisation of an n x n matrix a is defined by the plain loops, for k = 0 ... n - 1:
//   1. p = k; for i = k + 1 ... n - 1 ascending, p = i when |a(i, k)| > |a(p, k)| (the first of
//      equal magnitudes wins and a NaN never displaces a number); rows k and p are swapped whole.
//      When a(k, k) is then 0.0 (either sign) the matrix is singular and the factorisation stops.
//   2. for i > k: a(i, k) = a(i, k) / a(k, k), a true division.
//   3. for i, j > k: a(i, j) = a(i, j) - a(i, k) * a(k, j), the product rounded, then the
//      difference rounded; never fused.
// Every element thus receives its updates in ascending k, one rounding each. factorLu is blocked
// and register-tiled: panels are factorised recursively, the rows of U beside a panel by forward
// substitution, and the trailing matrix through the product driver's loops with the panel negated
// (c + (-l) * u is c - l * u bit for bit) and the sums continued from C. Each element still
// receives the same updates in the same ascending order, so every blocking, kernel set and thread
// count gives the bits of the plain loops.
#pragma once

#include <cstddef>

#include "Velkar/detail/handoff.h"
#include "Velkar/kernels/kernel_set.h"

namespace velkar::drivers {

// The multiply-adds that one more thread must get of a factorisation, a solve or an inverse (the
// pool's table, detail/handoff.h).
inline constexpr double kEliminationWorkPerThread = detail::kEliminationHandOff.units();

// Block sizes of the factorisation. They change the speed only, never a result; the tests shrink
// them to reach every edge at small n.
struct EliminationBlocking {
    std::size_t panel = 64;  // columns of a panel of the outer loop (at least 1)
    std::size_t leaf = 8;    // the widest column range that the plain loops factorise (at least 1)
    // The product loop's blocks for the trailing updates:
    std::size_t rows = 0;        // rows of C per packed block of -L, and per block that a thread
                                 // takes from a panel's updates (rounded up to the set's mr); 0
                                 // packs three times the set's mc (the packed -L is only a
                                 // panel deep, so more of its rows share each packed U) and
                                 // shares blocks of the set's mc, enough of them for every thread
    std::size_t depth = 256;     // steps of k per packed block
    std::size_t columns = 2048;  // columns of C per packed block of U (rounded up to the set's nr)
    // From n = wideFrom on, panels of widePanel columns (at least 1) instead: a matrix that
    // large comes from memory in each trailing update rather than from the last-level cache, so
    // fewer, deeper updates pay for the longer panels.
    std::size_t widePanel = 128;
    std::size_t wideFrom = 1536;
    // ... but only while there are at least wideRowsPerThread rows for each thread: with many
    // threads the trailing updates finish soon and the panel, factorised by one thread, holds up
    // the rest, so the narrower panel's shorter path pays more than the deeper updates.
    std::size_t wideRowsPerThread = 200;
    // The multiply-adds one more thread must get (tests pass a smaller one to share small
    // factorisations).
    double workPerThread = kEliminationWorkPerThread;
};

// What factorLu found.
struct LuOutcome {
    bool singular = false;  // a(k, k) was 0.0 after the swap of some step k; a is then partial
    std::size_t swaps = 0;  // steps whose pivot row differed from k (up to the stop)
};

// Factorises the n x n matrix held in a (row i at a + i * stride, stride >= n) in place: on
// return, for a nonsingular matrix, the strict lower part holds L (unit diagonal implied), the
// rest U, and pivots[k] is the row swapped with row k at step k (pivots has n entries). When the
// matrix is singular the factorisation stops at the first zero pivot and a holds no defined
// factorisation. Shares the work among threads (detail::threadsFor): while one thread factorises
// a panel, the others bring the columns to its right up to date and, once they run out, take
// blocks of the panel's own updates. The set's product kernels run the updates, its elimination
// kernels the narrowest panels and the rows of U. Throws std::bad_alloc when the buffers cannot
// be allocated.
LuOutcome factorLu(const kernels::KernelSet& kernels, double* a, std::size_t n, std::size_t stride,
                   std::size_t* pivots, const EliminationBlocking& blocking = {});

// Solves A X = B in place in x (n rows of m values, row i at x + i * xStride), from the factors of
// a nonsingular matrix. For each column: y(i) = b(perm(i)) (the swaps of the factorisation
// applied in order); then for i ascending, for j = 0 ... i - 1 ascending, y(i) = y(i) - l(i, j) *
// y(j); then for i descending, for j = i + 1 ... n - 1 ascending, y(i) = y(i) - u(i, j) * y(j),
// then y(i) = y(i) / u(i, i). The substitutions run on the kernel's strips; columns are shared
// among threads (by workPerThread, as factorLu's blocking). Throws std::bad_alloc.
void solveLu(const kernels::EliminationKernel& kernel, const double* lu, std::size_t n,
             std::size_t stride, const std::size_t* pivots, double* x, std::size_t m,
             std::size_t xStride, double workPerThread = kEliminationWorkPerThread);
// The same in rows of their own: row i of X (and of B) at x[i], m values.
void solveLu(const kernels::EliminationKernel& kernel, const double* lu, std::size_t n,
             std::size_t stride, const std::size_t* pivots, double* const* x, std::size_t m,
             double workPerThread = kEliminationWorkPerThread);

// Writes A^-1 into x (n rows of n values, row i at x + i * xStride) from the factors of a
// nonsingular matrix: the bits of solveLu on the identity. Column c of the permuted identity is
// unit column r of the identity, for the row r that the swaps move row c to, so each unit column
// is solved in its own order and written to its column c; the forward substitution of unit
// column r leaves the rows above r at +0.0 and adds only terms of +0.0 to the rest, so it skips
// them, for every column of L left of the first one that holds an infinity or a NaN (whose
// products with +0.0 are NaN, not zero). Columns are shared among threads (by workPerThread).
// Throws std::bad_alloc.
void invertLu(const kernels::EliminationKernel& kernel, const double* lu, std::size_t n,
              std::size_t stride, const std::size_t* pivots, double* x, std::size_t xStride,
              double workPerThread = kEliminationWorkPerThread);
// The same into rows of their own: row i of A^-1 into x[i], n writable doubles, each written
// once (so that a result's rows need not be filled first).
void invertLu(const kernels::EliminationKernel& kernel, const double* lu, std::size_t n,
              std::size_t stride, const std::size_t* pivots, double* const* x,
              double workPerThread = kEliminationWorkPerThread);

// Solves A^T x = b in place for one column x of n values, from the same factors: U^T w = b by
// forward substitution (for i ascending, w(i) = w(i) - u(j, i) * w(j) for j = 0 ... i - 1
// ascending, then w(i) = w(i) / u(i, i)), L^T v = w by back substitution (for i descending,
// v(i) = v(i) - l(j, i) * v(j) for j = i + 1 ... n - 1 ascending), and the swaps undone in
// reverse order.
void solveLuTransposed(const double* lu, std::size_t n, std::size_t stride,
                       const std::size_t* pivots, double* x) noexcept;

// The determinant from the factors of a nonsingular matrix: d = u(0, 0), then d = d * u(k, k) for
// k = 1 ... n - 1 ascending, negated when swaps is odd. 1.0 for n = 0.
double luDeterminant(const double* lu, std::size_t n, std::size_t stride,
                     std::size_t swaps) noexcept;

// The 1-norm of the n x n matrix a: the largest column sum of magnitudes, each sum from +0.0 in
// ascending row order, the columns compared in ascending order (a NaN sum wins). 0.0 for n = 0.
// Throws std::bad_alloc.
double normOne(const double* a, std::size_t n, std::size_t stride);

// An estimate of 1 / (||A||_1 ||A^-1||_1) from the factors of a nonsingular matrix and
// norm = ||A||_1, found by Hager's method as Higham refined it: at most five steps of the power
// method on A^-1 with sign vectors and unit vectors, then the alternating vector
// x(i) = (-1)^i (1 + i / (n - 1)), the larger estimate of ||A^-1||_1 kept. Every step is fixed,
// so the estimate is the same bits everywhere. 1.0 for n = 0; 0.0 when norm is 0.0. Throws
// std::bad_alloc.
double luReciprocalCondition(const double* lu, std::size_t n, std::size_t stride,
                             const std::size_t* pivots, double norm);

}  // namespace velkar::drivers
