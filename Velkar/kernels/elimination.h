// The one-thread kernels of Gaussian elimination: the plain factorisation of a narrow block of
// columns, and the triangular substitutions that the factorisation's rows of U and the solves
// with many right-hand sides run. One set per instruction set (kernel_set.h); every set gives the
// bits of the plain loops written in each contract below.
#pragma once

#include <cstddef>

namespace velkar::kernels {

// Factorises a column-major block by the plain loops of partial pivoting: column j of the block
// holds rows values at columns + j * rows. For each step k = 0 ... width - 1 (width <= rows):
//   1. p = k; for i = k + 1 ... rows - 1 ascending, p = i when |c(i, k)| > |c(p, k)| (the first of
//      equal magnitudes wins, a NaN never displaces a number); pivots[k] = p, and rows k and p of
//      every column of the block are swapped;
//   2. when c(k, k) is then 0.0 (either sign), the factorisation stops: the result is k;
//   3. for i > k: c(i, k) = c(i, k) / c(k, k);
//   4. for j > k and i > k: c(i, j) = c(i, j) - c(i, k) * c(k, j), the product rounded, then the
//      difference.
// Returns width when every pivot is nonzero. Allocates nothing.
using FactorLeaf = std::size_t (*)(double* columns, std::size_t rows, std::size_t width,
                                   std::size_t* pivots);

// Forward substitution with a unit lower triangle: for i = 0 ... rows - 1 ascending and for
// j = 0 ... i - 1 ascending, x(i, c) = x(i, c) - l(i, j) * x(j, c) for every c < columns, with
// l(i, j) = l[i * lStride + j] and x(i, c) = x[i * xStride + c]; the diagonal and upper part of l
// are not read. Each product is rounded, then the difference.
using SubstituteLower = void (*)(const double* l, std::size_t lStride, std::size_t rows, double* x,
                                 std::size_t xStride, std::size_t columns);

// Back substitution: for i = rows - 1 ... 0 descending, for j = i + 1 ... rows - 1 ascending,
// x(i, c) = x(i, c) - u(i, j) * x(j, c), then x(i, c) = x(i, c) / u(i, i), for every c < columns;
// the strict lower part of u is not read.
using SubstituteUpper = void (*)(const double* u, std::size_t uStride, std::size_t rows, double* x,
                                 std::size_t xStride, std::size_t columns);

// The elimination kernels of one instruction set. The substitutions hold a strip of columns of x
// (of several rows, for the forward one) in registers while they run over j; strip is the width
// of the forward substitution's strip, the column count at which a caller that splits its
// columns loses nothing; the back substitution's strip is twice as wide.
struct EliminationKernel {
    FactorLeaf factorLeaf;
    SubstituteLower lower;
    SubstituteUpper upper;
    std::size_t strip;
};

}  // namespace velkar::kernels
