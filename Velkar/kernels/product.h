// The contracts of the matrix product's kernels: one register tile of C from packed panels of A and
// B (the driver that packs and blocks around them is drivers/product.h).
//
// Every element of C is s(depth), where s(0) = +0.0 and s(k + 1) = b(k, j) * a(i, k) + s(k) for k
// ascending: each product is rounded, then added, never fused. The driver blocks over rows and
// columns of C and over k; between k blocks the partial tile is stored in C and reloaded, which
// keeps every double exactly. Every kernel therefore gives the same bits.
#pragma once

#include <cstddef>

namespace velkar::kernels {

// Each set has its own register tile of mr rows by nr columns (KernelGeometry, kernel_set.h).
//
// A tile kernel computes one full mr x nr tile of C over depth steps of k.
//   a: depth groups of mr values, a[k * mr + r] = A(r, k) (a packed row panel)
//   b: depth groups of nr values, b[k * nr + j] = B(k, j) (a packed column panel)
//   c: mr row pointers, each to nr writable doubles
// With accumulate false every sum starts at +0.0 and C is only written; with accumulate true the
// sums continue from the values in C. For every k ascending, each element gets c = c + a * b with
// the product rounded first. The packed panels need no alignment.
using ProductTile = void (*)(std::size_t depth, const double* a, const double* b, double* const* c,
                             bool accumulate);

// An edge kernel computes the upper-left rows x columns part of a tile (1 <= rows <= mr,
// 1 <= columns <= nr) from the same packed panels, the same way. It reads and writes only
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

// A tile or its upper-left part (1 <= rows <= mr, 1 <= columns <= nr) with both A and B read in
// place, for small products whose rows are all whole: row r of A at a[r] (depth values), and
// row k of B's part in the tile at b[k] (columns values, nothing past them is read). Every sum
// starts at +0.0. A set may have none (nullptr): its small products then pack B.
using ProductInPlace = void (*)(std::size_t depth, const double* const* a, const double* const* b,
                                double* const* c, std::size_t rows, std::size_t columns);

// The in-place kernel that also packs B: the same tile or part of one, computed the same way,
// with each group of B it reads stored as it goes to packed[k * nr ...], a column panel as the
// direct kernels take it (lanes past columns are 0.0 up to the set's vector width; the rest of a
// group, past those vectors, is left as it was and never read by a direct kernel of the same
// columns). The tiles below it in the same columns then read B packed. A set may have none
// (nullptr).
using ProductInPlacePacking = void (*)(std::size_t depth, const double* const* a,
                                       const double* const* b, double* const* c, std::size_t rows,
                                       std::size_t columns, double* packed);

// A whole small product with both A and B read in place, for products whose rows are all whole:
// row i of A at a[i] (depth values), row k of B at b[k] (columns values, nothing past them is
// read), row i of C at c[i] (columns writable doubles), for i < rows and k < depth; every sum
// starts at +0.0. It runs the in-place tiles over C itself, column panel by column panel, each
// panel's tile rows in turn, so that a product costs one call instead of one a tile. rowsOfPanel
// has room for depth pointers, the kernel's own use. A set may have none (nullptr): its drivers
// then call the in-place kernel tile by tile.
using ProductInPlaceWhole = void (*)(std::size_t depth, const double* const* a,
                                     const double* const* b, double* const* c, std::size_t rows,
                                     std::size_t columns, const double** rowsOfPanel);

// Packs columns [column0, column0 + columns) of count rows of B (1 <= columns <= nr) into one
// column panel of count groups of nr values, for the direct kernels: row k starts at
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
    ProductInPlace inPlace;
    ProductInPlacePacking inPlacePacking;
    ProductInPlaceWhole inPlaceWhole;
};

}  // namespace velkar::kernels
