// The elimination kernels compiled for AVX-512 (this file alone is built with -mavx512f, never with
// FMA): eight lanes. The forward substitution runs 4 rows of a strip of 4 vectors at a time, the
// back substitution (one row at a time) a strip of 8 vectors, one chain of subtractions each.
#include "Velkar/kernels/elimination_body.h"
#include "Velkar/kernels/isa_kernels.h"

namespace velkar::kernels {

std::size_t factorLeafAvx512(double* columns, std::size_t rows, std::size_t width,
                             std::size_t* pivots) noexcept {
    return factorLeafBody<8>(columns, rows, width, pivots);
}

void substituteLowerAvx512(const double* l, std::size_t lStride, std::size_t rows, double* x,
                           std::size_t xStride, std::size_t columns) noexcept {
    lowerBody<8, 4, 4>(l, lStride, rows, x, xStride, columns);
}

void substituteUpperAvx512(const double* u, std::size_t uStride, std::size_t rows, double* x,
                           std::size_t xStride, std::size_t columns) noexcept {
    upperBody<8, 8>(u, uStride, rows, x, xStride, columns);
}

}  // namespace velkar::kernels
