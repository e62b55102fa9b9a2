// The matrix product C = A * B: a packing and cache-blocking driver around small register-tiled
// kernels, one per instruction set.
//
// Every element of C is s(depth), where s(0) = +0.0 and s(k + 1) = b(k, j) * a(i, k) + s(k) for k
// ascending: each product is rounded, then added, never fused. The driver blocks over rows and
// columns of C and over k; between k blocks the partial tile is stored in C and reloaded, which
// keeps every double exactly. Every kernel therefore gives the same bits.
#pragma once

#include <cstddef>
#include <span>

namespace velkar::kernels {

// The register tile of C: kProductMr rows by kProductNr columns.
inline constexpr std::size_t kProductMr = 6;
inline constexpr std::size_t kProductNr = 8;

// A tile kernel computes one full kProductMr x kProductNr tile of C over depth steps of k.
//   a: depth groups of kProductMr values, a[k * kProductMr + r] = A(r, k) (a packed row panel)
//   b: depth groups of kProductNr values, b[k * kProductNr + j] = B(k, j) (a packed column panel)
//   c: kProductMr row pointers, each to kProductNr writable doubles
// With accumulate false every sum starts at +0.0 and C is only written; with accumulate true the
// sums continue from the values in C. For every k ascending, each element gets c = c + a * b with
// the product rounded first. The packed panels need no alignment.
using ProductTile = void (*)(std::size_t depth, const double* a, const double* b, double* const* c,
                             bool accumulate);

// An edge kernel computes the upper-left rows x columns part of a tile (1 <= rows <= kProductMr,
// 1 <= columns <= kProductNr) from the same packed panels, the same way. It reads and writes only
// those elements of C: c[r] must have columns elements for r < rows, and the other row pointers
// are not used.
using ProductEdge = void (*)(std::size_t depth, const double* a, const double* b, double* const* c,
                             bool accumulate, std::size_t rows, std::size_t columns);

// The direct kernels do the same with A read in place, for small products whose rows of A are all
// whole: row r of the tile of A at a[r] (depth values), and b a packed column panel as above.
// Every sum starts at +0.0.
using ProductDirectTile = void (*)(std::size_t depth, const double* const* a, const double* b,
                                   double* const* c);
using ProductDirectEdge = void (*)(std::size_t depth, const double* const* a, const double* b,
                                   double* const* c, std::size_t rows, std::size_t columns);

// Packs columns [column0, column0 + columns) of count rows of B (1 <= columns <= kProductNr) into
// one column panel of count groups of kProductNr values, for the direct kernels: row k starts at
// rows[k] and has lengths[k] elements. Columns past the block and past a row's length are 0.0;
// nothing else is read.
using ProductPanel = void (*)(const double* const* rows, const std::size_t* lengths,
                              std::size_t count, std::size_t column0, std::size_t columns,
                              double* out);

// The product kernels of one instruction set (one column of the kernel table, kernel_set.h).
struct ProductKernel {
    ProductTile tile;
    ProductEdge edge;
    ProductDirectTile directTile;
    ProductDirectEdge directEdge;
    ProductPanel panel;
};

// Block sizes of the driver: rows of C per packed block of A (a multiple of kProductMr), steps of
// k per block, columns of C per packed block of B (a multiple of kProductNr).
struct ProductBlocking {
    std::size_t rows = 72;
    std::size_t depth = 512;
    std::size_t columns = 1024;
    // Whether a small product whose rows of A are all whole may read A in place, unpacked.
    bool direct = true;
};

// Computes C = A * B into c.
//   a: the rows of A; element k of row i is A(i, k) for k below the row's length and below
//      b.size(), and 0.0 past the row's end (so a short row reads as zeros)
//   b: the rows of B, b.size() of them (the inner size); element j of row k is B(k, j) for j below
//      the row's length and below columns, 0.0 past its end
//   c: a.size() row pointers, each to columns writable doubles; every one of them is written
//      (with +0.0 when the inner size is 0) and nothing else is
// Reads nothing outside the given spans. Runs the tile kernel on full tiles of C and the edge
// kernel on the partial ones at the bottom and right edges; a small product whose rows of A are
// all whole reads A in place through the direct kernels, with only B packed. Throws
// std::bad_alloc when the packing buffers cannot be allocated.
void multiply(const ProductKernel& kernel, std::span<const std::span<const double>> a,
              std::span<const std::span<const double>> b, std::size_t columns,
              std::span<double* const> c, const ProductBlocking& blocking = {});

// The same, but every element's sum continues from the value that c holds (which must then be
// initialised) instead of starting at +0.0; with an inner size of 0, c is left as it is. A product
// cut into blocks of k thus gives the bits of the whole when its blocks follow each other in
// ascending k.
void multiplyAccumulate(const ProductKernel& kernel, std::span<const std::span<const double>> a,
                        std::span<const std::span<const double>> b, std::size_t columns,
                        std::span<double* const> c, const ProductBlocking& blocking = {});

}  // namespace velkar::kernels
