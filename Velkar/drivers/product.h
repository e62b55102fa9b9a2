// The matrix product's driver: packs A and B into contiguous panels, blocks over C and over k, and
// hands full tiles to the set's tile kernel and partial ones to its edge kernel; small products go
// to the in-place kernel, which reads A and B where they are, or (B ragged, or a set without one)
// to the direct kernels, which read A in place. It also decides how a product is shared among
// threads. Not installed.
//
// Every element of C is s(depth), where s(0) = +0.0 (or C's value, when the product continues
// from C) and s(k + 1) = b(k, j) * a(i, k) + s(k) for k ascending: each product is rounded, then
// added, never fused. Between k blocks the partial tile is stored in C and reloaded, which keeps
// every double exactly, so every blocking, kernel set and thread count gives the same bits.
//
// The five loops around the tile kernels (macroKernel below) are written once: the product packs
// rows of A and B through them, and the elimination's trailing update packs -L and U through
// them, continuing each element of its trailing matrix from its value.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <type_traits>

#include <emmintrin.h>

#include "Velkar/Matrix.h"
#include "Velkar/detail/handoff.h"
#include "Velkar/kernels/kernel_set.h"

namespace velkar::drivers {

// Block sizes of the driver: rows of C per packed block of A (rounded up to the set's mr), steps
// of k per block, columns of C per packed block of B (rounded up to the set's nr). A size of 0
// takes the set's default (its geometry's mc, kc and nc; for the columns, multiply widens nc by
// up to a quarter so that the columns fall into blocks of about one width, none of them thin).
// They change the speed only.
struct ProductBlocking {
    std::size_t rows = 0;
    std::size_t depth = 0;
    std::size_t columns = 0;
    // Whether a small product whose rows of A are all whole may read A in place, unpacked.
    bool direct = true;
};

// The multiply-adds a thread should get of a product for sharing it to pay for the hand-off (the
// pool's table, detail/handoff.h).
inline constexpr double kProductWorkPerThread = detail::kProductHandOff.units();

// Where each element's sum starts: at +0.0, or at the value C holds (C = C + A * B, the sum of
// each element continued from it in the same order).
enum class ProductStart { zero, fromC };

// Computes C = A * B (or C = C + A * B with ProductStart::fromC) into c on the calling thread.
//   a: the rows of A; element k of row i is A(i, k) for k below the row's length and below
//      b.size(), and 0.0 past the row's end (so a short row reads as zeros)
//   b: the rows of B, b.size() of them (the inner size); element j of row k is B(k, j) for j below
//      the row's length and below columns, 0.0 past its end
//   c: a.size() row pointers, each to columns writable doubles; with ProductStart::zero every one
//      of them is written (with +0.0 when the inner size is 0), with ProductStart::fromC each is
//      read and written (and left as it is when the inner size is 0); nothing else is touched
// Reads nothing outside the given spans. A small product whose rows of A are all whole, starting
// from zero, reads A in place: through the set's in-place kernel, with B in place too, when every
// row of B is whole as well (a deeper one's panels of B packed by the first tile row as it
// reads them, where the set can), else through the direct kernels with only B packed. Throws
// std::bad_alloc when the packing buffers cannot be allocated.
void multiply(const kernels::KernelSet& set, std::span<const std::span<const double>> a,
              std::span<const std::span<const double>> b, std::size_t columns,
              std::span<double* const> c, const ProductBlocking& blocking = {},
              ProductStart start = ProductStart::zero);

// The product A * B as a new grid of a.size() rows of columns elements (a and b as for multiply),
// shared among the threads that its size is worth: C is then cut into blocks of whole tiles, each
// computed whole by one thread over the full k range, so every element is the sum that one
// thread computes in the serial order. With partial rows given (a.size() of them, each element
// past a row's end read as 0.0), every element's sum starts from partial's element instead of
// +0.0. A product of fewer multiply-adds per thread than workPerThread uses fewer threads (one
// below two threads' worth); the library passes the pool's threshold, tests smaller ones to share
// small products. Throws std::bad_alloc.
Grid product(const kernels::KernelSet& set, std::span<const std::span<const double>> a,
             std::span<const std::span<const double>> b, std::size_t columns,
             std::span<const std::span<const double>> partial = {},
             double workPerThread = kProductWorkPerThread);

// Whether product() computes a rows x inner by inner x columns product of whole rows on the
// calling thread through the set's whole in-place kernel (kernels::ProductInPlaceWhole): a small
// product, not shared among threads, of a set that has the kernel and does not pack B for it.
// Such a product can then be computed by wholeInPlaceProduct from its rows' pointers alone.
bool readsWholeInPlace(const kernels::KernelSet& set, std::size_t rows, std::size_t inner,
                       std::size_t columns) noexcept;

// The product that readsWholeInPlace says product() computes through the whole in-place kernel,
// with the same bits, from the rows' pointers: row i of A at a[i] (inner values, i < rows), row k
// of B at b[k] (columns values, k < inner). Only for a product readsWholeInPlace accepts. Throws
// std::bad_alloc.
Grid wholeInPlaceProduct(const kernels::KernelSet& set, const double* const* a,
                         const double* const* b, std::size_t rows, std::size_t inner,
                         std::size_t columns);

// The most rows, steps of k and columns of a product that smallProduct computes: its result, at
// most 16 x 16 (2 KiB), is computed on the stack.
inline constexpr std::size_t kSmallProductSide = 16;

// The product A * B (a and b as for multiply) as a new grid, for a product of at most
// kSmallProductSide rows, steps of k and columns: computed by multiply on the calling thread into
// stack storage, then each row of the result made from its values, one allocation and each
// element written once (no zeroed rows written again, no thread check: such a product is far
// below the hand-off). The bits are multiply's. Throws std::bad_alloc.
Grid smallProduct(const kernels::KernelSet& set, std::span<const std::span<const double>> a,
                  std::span<const std::span<const double>> b, std::size_t columns);

// The block sizes in use: the blocking's, or the set's where it gives 0, rounded to whole tiles.
struct Blocks {
    std::size_t mc;
    std::size_t kc;
    std::size_t nc;
};
Blocks blocksFor(const kernels::KernelGeometry& geometry, const ProductBlocking& blocking) noexcept;

// The packing buffers' sizes for a product of rows x columns x inner with these blocks: packed A
// (mc x kc at most) and packed B (kc x nc at most), in doubles.
struct PackingSizes {
    std::size_t a;
    std::size_t b;
};
PackingSizes packingSizes(const kernels::KernelGeometry& geometry, const Blocks& blocks,
                          std::size_t rows, std::size_t columns, std::size_t inner) noexcept;

// Calls f with n as a compile-time constant (std::integral_constant) when it is a common tile
// width, else with n itself, so that the packing loops of the usual tiles unroll and copy fixed
// counts.
template <class F>
decltype(auto) withTileWidth(std::size_t n, F&& f) {
    switch (n) {
        case 4:
            return f(std::integral_constant<std::size_t, 4>{});
        case 6:
            return f(std::integral_constant<std::size_t, 6>{});
        case 8:
            return f(std::integral_constant<std::size_t, 8>{});
        case 16:
            return f(std::integral_constant<std::size_t, 16>{});
        case 24:
            return f(std::integral_constant<std::size_t, 24>{});
        default:
            return f(n);
    }
}

// Packs rows [row0, row0 + rows) of A over k in [k0, k0 + depth) into panels of mr rows: panel p
// holds depth groups of mr values. rowOf(i) gives row i of A as a span from k = 0; elements past
// its end and rows past rows are 0.0. With Negate each value is packed negated (its sign bit
// flipped), so that a product kernel's c + (-a) * b is c - a * b bit for bit.
template <bool Negate, class RowOf, class Mr>
void packA(const RowOf& rowOf, std::size_t row0, std::size_t rows, std::size_t k0,
           std::size_t depth, Mr mrValue, double* out) noexcept {
    const std::size_t mr = mrValue;
    const std::size_t panels = (rows + mr - 1) / mr;
    for (std::size_t p = 0; p < panels; ++p) {
        double* panel = out + p * mr * depth;
        if ((p + 1) * mr <= rows) {
            // Full rows that hold all of [k0, k0 + depth): interleave them in one pass.
            const double* source[kernels::kMaxTileRows];
            bool full = true;
            for (std::size_t r = 0; r < mr && full; ++r) {
                const std::span<const double> row = rowOf(row0 + p * mr + r);
                full = row.size() >= k0 + depth;
                if (full) source[r] = row.data() + k0;
            }
            if (full) {
                std::size_t k = 0;
                if (mr % 2 == 0) {
                    // Two steps of k from two rows at a time: (x0, x1) and (y0, y1) become the
                    // pairs (x0, y0) and (x1, y1) of two groups.
                    const __m128d sign = _mm_set1_pd(-0.0);
                    for (; k + 2 <= depth; k += 2)
                        for (std::size_t r = 0; r < mr; r += 2) {
                            __m128d x = _mm_loadu_pd(source[r] + k);
                            __m128d y = _mm_loadu_pd(source[r + 1] + k);
                            if constexpr (Negate) {
                                x = _mm_xor_pd(x, sign);
                                y = _mm_xor_pd(y, sign);
                            }
                            _mm_storeu_pd(panel + k * mr + r, _mm_unpacklo_pd(x, y));
                            _mm_storeu_pd(panel + (k + 1) * mr + r, _mm_unpackhi_pd(x, y));
                        }
                }
                for (; k < depth; ++k)
                    for (std::size_t r = 0; r < mr; ++r)
                        panel[k * mr + r] = Negate ? -source[r][k] : source[r][k];
                continue;
            }
        }
        for (std::size_t r = 0; r < mr; ++r) {
            const std::size_t i = p * mr + r;
            std::size_t present = 0;
            const double* source = nullptr;
            if (i < rows) {
                const std::span<const double> row = rowOf(row0 + i);
                if (row.size() > k0) {
                    present = std::min(row.size() - k0, depth);
                    source = row.data() + k0;
                }
            }
            for (std::size_t k = 0; k < present; ++k)
                panel[k * mr + r] = Negate ? -source[k] : source[k];
            for (std::size_t k = present; k < depth; ++k)
                panel[k * mr + r] = 0.0;
        }
    }
}

// Packs B over k in [k0, k0 + depth) and columns [column0, column0 + columns) into panels of nr
// columns: panel p holds depth groups of nr values. rowOf(k) gives row k of B as a span from
// column 0; columns past the block (up to the panel's width) and elements past a row's end are
// 0.0, and no row is read past limit.
template <class RowOf, class Nr>
void packB(const RowOf& rowOf, std::size_t k0, std::size_t depth, std::size_t column0,
           std::size_t columns, std::size_t limit, Nr nrValue, double* out) noexcept {
    const std::size_t nr = nrValue;
    const std::size_t panels = (columns + nr - 1) / nr;
    // A few rows at a time, each read from left to right across all panels: the reads stream
    // through the rows and the writes fill whole cache lines of each panel.
    constexpr std::size_t kChunk = 8;
    for (std::size_t kb = 0; kb < depth; kb += kChunk) {
        const std::size_t count = std::min(kChunk, depth - kb);
        const double* source[kChunk];
        std::size_t present[kChunk];  // columns of the block that the row holds
        for (std::size_t k = 0; k < count; ++k) {
            const std::span<const double> row = rowOf(k0 + kb + k);
            const std::size_t end = std::min({row.size(), limit, column0 + columns});
            present[k] = end > column0 ? end - column0 : 0;
            source[k] = present[k] > 0 ? row.data() + column0 : nullptr;
        }
        for (std::size_t p = 0; p < panels; ++p) {
            double* group = out + p * nr * depth + kb * nr;
            const std::size_t j0 = p * nr;
            for (std::size_t k = 0; k < count; ++k, group += nr) {
                if (present[k] >= j0 + nr) {
                    std::memcpy(group, source[k] + j0, nr * sizeof(double));
                    continue;
                }
                const std::size_t n = present[k] > j0 ? present[k] - j0 : 0;
                if (n > 0) std::memcpy(group, source[k] + j0, n * sizeof(double));
                std::memset(group + n, 0, (nr - n) * sizeof(double));
            }
        }
    }
}

// A product of at least kStreamedC elements of C (2 MiB of them, about twice a core's
// second-level cache) and at most kShallowDepth steps of k: its C comes from further out than that
// cache, and each tile runs too few steps for the lines of C that no prefetch asked for to arrive
// in their shadow (the elimination's trailing updates, a panel deep). macroKernel prefetches every
// line of such a product's next tile; a deeper product keeps the two lines a row it had.
inline constexpr std::size_t kStreamedC = (std::size_t{2} << 20) / sizeof(double);
inline constexpr std::size_t kShallowDepth = 256;

// The five loops around the tile kernels (columns of C by nc, k by kc, rows by mc, then tiles):
// C(i, j) for i < rows, j < columns, k < inner, with rowOfC(i) the start of row i of C,
// packA(i0, mc, k0, kc, out) and packB(k0, kc, j0, nc, out) packing the blocks of A and B that
// the set's kernels read (in panels of mr rows and of nr columns), into buffers of
// packingSizes(...) doubles. Each element's sum starts from +0.0, or from C's value when
// continueFromC; between blocks of k it continues from C. rows, columns and inner are positive.
template <class PackA, class PackB, class RowOfC>
void macroKernel(const kernels::KernelSet& set, const Blocks& blocks, std::size_t rows,
                 std::size_t columns, std::size_t inner, bool continueFromC, double* packedA,
                 double* packedB, const PackA& packA, const PackB& packB, const RowOfC& rowOfC) {
    const std::size_t mr = set.geometry.mr;
    const std::size_t nr = set.geometry.nr;
    const kernels::ProductKernel& kernel = set.product;
    double* tile[kernels::kMaxTileRows];
    const bool streamed = rows * columns >= kStreamedC && inner <= kShallowDepth;
    for (std::size_t jc = 0; jc < columns; jc += blocks.nc) {
        const std::size_t nc = std::min(blocks.nc, columns - jc);
        for (std::size_t pc = 0; pc < inner; pc += blocks.kc) {
            const std::size_t kc = std::min(blocks.kc, inner - pc);
            const bool accumulate = continueFromC || pc > 0;
            packB(pc, kc, jc, nc, packedB);
            for (std::size_t ic = 0; ic < rows; ic += blocks.mc) {
                const std::size_t mc = std::min(blocks.mc, rows - ic);
                packA(ic, mc, pc, kc, packedA);
                for (std::size_t jr = 0; jr < nc; jr += nr) {
                    const std::size_t width = std::min(nr, nc - jr);
                    const double* panelB = packedB + jr * kc;
                    const std::size_t column = jc + jr;
                    for (std::size_t ir = 0; ir < mc; ir += mr) {
                        const std::size_t height = std::min(mr, mc - ir);
                        const double* panelA = packedA + ir * kc;
                        for (std::size_t r = 0; r < height; ++r)
                            tile[r] = rowOfC(ic + ir + r) + column;
                        if (height < mr || width < nr) {
                            kernel.edge(kc, panelA, panelB, tile, accumulate, height, width);
                            continue;
                        }
                        // The next tile's rows of C, so that they are in cache when its kernel
                        // loads or stores them. A streamed product has every line of them asked
                        // for (one each 8 doubles and the last, for rows not on a line), and
                        // after the block's last tile those of the next column panel's first.
                        if (streamed) {
                            std::size_t nextRow = ir + mr;
                            std::size_t nextColumn = column;
                            if (nextRow + mr > mc) {
                                nextRow = 0;
                                nextColumn = column + nr;
                            }
                            if (nextRow + mr <= mc && nextColumn + nr <= jc + nc)
                                for (std::size_t r = 0; r < mr; ++r) {
                                    const double* next = rowOfC(ic + nextRow + r) + nextColumn;
                                    for (std::size_t q = 0; q < nr; q += 8)
                                        __builtin_prefetch(next + q, 1);
                                    __builtin_prefetch(next + nr - 1, 1);
                                }
                        } else if (ir + 2 * mr <= mc) {
                            for (std::size_t r = 0; r < mr; ++r) {
                                const double* next = rowOfC(ic + ir + mr + r) + column;
                                __builtin_prefetch(next, 1);
                                __builtin_prefetch(next + nr - 1, 1);
                            }
                        }
                        kernel.tile(kc, panelA, panelB, tile, accumulate);
                    }
                }
            }
        }
    }
}

}  // namespace velkar::drivers
