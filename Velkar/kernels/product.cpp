// The product driver: packs A and B into contiguous panels, blocks over C, and hands full tiles
// to the tile kernel and partial ones to the edge kernel; small products go to the direct kernels,
// which read A in place. The kernels themselves are in product_portable.cpp and one file per
// instruction set.
#include "Velkar/kernels/product.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include <emmintrin.h>

namespace velkar::kernels {
namespace {

constexpr std::size_t kMr = kProductMr;
constexpr std::size_t kNr = kProductNr;

std::size_t roundUp(std::size_t value, std::size_t step) noexcept {
    return (value + step - 1) / step * step;
}

// Packs rows [row0, row0 + rows) of A over k in [k0, k0 + depth) into panels of kMr rows:
// panel p holds depth groups of kMr values. Rows past rows and elements past a row's end are 0.0.
void packA(std::span<const std::span<const double>> a, std::size_t row0, std::size_t rows,
           std::size_t k0, std::size_t depth, double* out) noexcept {
    const std::size_t panels = (rows + kMr - 1) / kMr;
    for (std::size_t p = 0; p < panels; ++p) {
        double* panel = out + p * kMr * depth;
        if ((p + 1) * kMr <= rows) {
            // Full rows that hold all of [k0, k0 + depth): interleave them in one pass.
            const double* source[kMr];
            bool full = true;
            for (std::size_t r = 0; r < kMr && full; ++r) {
                const std::span<const double> row = a[row0 + p * kMr + r];
                full = row.size() >= k0 + depth;
                if (full) source[r] = row.data() + k0;
            }
            if (full) {
                std::size_t k = 0;
                // Two steps of k from two rows at a time: (x0, x1) and (y0, y1) become the
                // pairs (x0, y0) and (x1, y1) of two groups.
                static_assert(kMr % 2 == 0);
                for (; k + 2 <= depth; k += 2)
                    for (std::size_t r = 0; r < kMr; r += 2) {
                        const __m128d x = _mm_loadu_pd(source[r] + k);
                        const __m128d y = _mm_loadu_pd(source[r + 1] + k);
                        _mm_storeu_pd(panel + k * kMr + r, _mm_unpacklo_pd(x, y));
                        _mm_storeu_pd(panel + (k + 1) * kMr + r, _mm_unpackhi_pd(x, y));
                    }
                for (; k < depth; ++k)
                    for (std::size_t r = 0; r < kMr; ++r)
                        panel[k * kMr + r] = source[r][k];
                continue;
            }
        }
        for (std::size_t r = 0; r < kMr; ++r) {
            const std::size_t i = p * kMr + r;
            std::size_t present = 0;
            const double* source = nullptr;
            if (i < rows) {
                const std::span<const double> row = a[row0 + i];
                if (row.size() > k0) {
                    present = std::min(row.size() - k0, depth);
                    source = row.data() + k0;
                }
            }
            for (std::size_t k = 0; k < present; ++k)
                panel[k * kMr + r] = source[k];
            for (std::size_t k = present; k < depth; ++k)
                panel[k * kMr + r] = 0.0;
        }
    }
}

// Packs B over k in [k0, k0 + depth) and columns [column0, column0 + columns) into panels of kNr
// columns: panel p holds depth groups of kNr values. Columns past the block (up to the panel's
// width) and elements past a row's end are 0.0; no row is read past limit.
void packB(std::span<const std::span<const double>> b, std::size_t k0, std::size_t depth,
           std::size_t column0, std::size_t columns, std::size_t limit, double* out) noexcept {
    const std::size_t panels = (columns + kNr - 1) / kNr;
    // A few rows at a time, each read from left to right across all panels: the reads stream
    // through the rows and the writes fill whole cache lines of each panel.
    constexpr std::size_t kChunk = 8;
    for (std::size_t kb = 0; kb < depth; kb += kChunk) {
        const std::size_t count = std::min(kChunk, depth - kb);
        const double* source[kChunk];
        std::size_t present[kChunk];  // columns of the block that the row holds
        for (std::size_t k = 0; k < count; ++k) {
            const std::span<const double> row = b[k0 + kb + k];
            const std::size_t end = std::min({row.size(), limit, column0 + columns});
            present[k] = end > column0 ? end - column0 : 0;
            source[k] = present[k] > 0 ? row.data() + column0 : nullptr;
        }
        for (std::size_t p = 0; p < panels; ++p) {
            double* group = out + p * kNr * depth + kb * kNr;
            const std::size_t j0 = p * kNr;
            for (std::size_t k = 0; k < count; ++k, group += kNr) {
                if (present[k] >= j0 + kNr) {
                    std::memcpy(group, source[k] + j0, kNr * sizeof(double));
                    continue;
                }
                const std::size_t n = present[k] > j0 ? present[k] - j0 : 0;
                if (n > 0) std::memcpy(group, source[k] + j0, n * sizeof(double));
                std::memset(group + n, 0, (kNr - n) * sizeof(double));
            }
        }
    }
}

// A buffer of doubles aligned to 64 bytes; small ones live on the stack.
class Scratch {
public:
    explicit Scratch(std::size_t count) {
        if (count <= kInline) {
            data_ = inline_;
        } else {
            heap_.reset(new (std::align_val_t{64}) double[count]);
            data_ = heap_.get();
        }
    }
    double* data() const noexcept { return data_; }

private:
    struct AlignedDelete {
        void operator()(double* p) const noexcept { ::operator delete[](p, std::align_val_t{64}); }
    };
    static constexpr std::size_t kInline = 4096;
    alignas(64) double inline_[kInline];
    std::unique_ptr<double[], AlignedDelete> heap_;
    double* data_ = nullptr;
};

}  // namespace

namespace {

// Per-row values for the direct kernels (row pointers, row lengths); a small product keeps them
// on the stack.
template <class T>
class RowValues {
public:
    explicit RowValues(std::size_t count) {
        if (count > kInline) heap_ = std::make_unique<T[]>(count);
        data_ = count > kInline ? heap_.get() : inline_;
    }
    T* data() const noexcept { return data_; }

private:
    static constexpr std::size_t kInline = 512;
    T inline_[kInline];
    std::unique_ptr<T[]> heap_;
    T* data_ = nullptr;
};
using RowPointers = RowValues<const double*>;
using RowLengths = RowValues<std::size_t>;

// The most elements of A and of B that a product reading A in place may have (in one block of
// k): each then stays in the faster caches while the tiles of C are computed.
constexpr std::size_t kDirectElements = 16384;

// A small product with A read in place: B is packed one column panel at a time, and that panel
// serves every tile of its columns.
void multiplyDirect(const ProductKernel& kernel, std::span<const std::span<const double>> a,
                    std::span<const std::span<const double>> b, std::size_t columns,
                    std::span<double* const> c) {
    const std::size_t rows = c.size();
    const std::size_t inner = b.size();
    RowPointers rowsA(rows);
    for (std::size_t i = 0; i < rows; ++i)
        rowsA.data()[i] = a[i].data();
    // The rows of B as the panel kernel takes them: a start and a length within the columns.
    RowPointers rowsB(inner);
    RowLengths lengthsB(inner);
    for (std::size_t k = 0; k < inner; ++k) {
        rowsB.data()[k] = b[k].data();
        lengthsB.data()[k] = std::min(b[k].size(), columns);
    }
    Scratch panel(inner * kNr);
    double* tile[kMr];
    for (std::size_t jr = 0; jr < columns; jr += kNr) {
        const std::size_t nr = std::min(kNr, columns - jr);
        kernel.panel(rowsB.data(), lengthsB.data(), inner, jr, nr, panel.data());
        for (std::size_t ir = 0; ir < rows; ir += kMr) {
            const std::size_t mr = std::min(kMr, rows - ir);
            for (std::size_t r = 0; r < mr; ++r)
                tile[r] = c[ir + r] + jr;
            if (mr == kMr && nr == kNr)
                kernel.directTile(inner, rowsA.data() + ir, panel.data(), tile);
            else
                kernel.directEdge(inner, rowsA.data() + ir, panel.data(), tile, mr, nr);
        }
    }
}

}  // namespace

namespace {

// The blocked product; continuing: every sum starts from C's value, else from +0.0.
void blockedProduct(const ProductKernel& kernel, std::span<const std::span<const double>> a,
                    std::span<const std::span<const double>> b, std::size_t columns,
                    std::span<double* const> c, const ProductBlocking& blocking, bool continuing) {
    const std::size_t rows = c.size();
    const std::size_t inner = b.size();
    if (rows == 0 || columns == 0) return;
    if (inner == 0) {
        if (continuing) return;
        for (double* row : c)
            std::fill(row, row + columns, 0.0);
        return;
    }
    const std::size_t mcMax = std::max(roundUp(blocking.rows, kMr), kMr);
    const std::size_t kcMax = std::max<std::size_t>(blocking.depth, 1);
    const std::size_t ncMax = std::max(roundUp(blocking.columns, kNr), kNr);

    // The direct kernels start every sum at +0.0.
    if (!continuing && blocking.direct && inner <= kcMax && rows <= kDirectElements / inner &&
        columns <= kDirectElements / inner) {
        bool whole = true;
        for (const std::span<const double> row : a)
            whole = whole && row.size() >= inner;
        if (whole) return multiplyDirect(kernel, a, b, columns, c);
    }

    const std::size_t mcAlloc = std::min(mcMax, roundUp(rows, kMr));
    const std::size_t kcAlloc = std::min(kcMax, inner);
    const std::size_t ncAlloc = std::min(ncMax, roundUp(columns, kNr));
    const std::size_t aSize = mcAlloc * kcAlloc;
    Scratch scratch(aSize + ncAlloc * kcAlloc);
    double* const packedA = scratch.data();
    double* const packedB = packedA + aSize;

    double* tile[kMr];

    for (std::size_t jc = 0; jc < columns; jc += ncMax) {
        const std::size_t nc = std::min(ncMax, columns - jc);
        for (std::size_t pc = 0; pc < inner; pc += kcMax) {
            const std::size_t kc = std::min(kcMax, inner - pc);
            const bool accumulate = continuing || pc > 0;
            packB(b, pc, kc, jc, nc, columns, packedB);
            for (std::size_t ic = 0; ic < rows; ic += mcMax) {
                const std::size_t mc = std::min(mcMax, rows - ic);
                packA(a, ic, mc, pc, kc, packedA);
                for (std::size_t jr = 0; jr < nc; jr += kNr) {
                    const std::size_t nr = std::min(kNr, nc - jr);
                    const double* panelB = packedB + jr * kc;
                    for (std::size_t ir = 0; ir < mc; ir += kMr) {
                        const std::size_t mr = std::min(kMr, mc - ir);
                        const double* panelA = packedA + ir * kc;
                        const std::size_t column = jc + jr;
                        for (std::size_t r = 0; r < mr; ++r)
                            tile[r] = c[ic + ir + r] + column;
                        if (mr < kMr || nr < kNr) {
                            kernel.edge(kc, panelA, panelB, tile, accumulate, mr, nr);
                            continue;
                        }
                        // The next tile's rows of C, so that they are in cache when its kernel
                        // loads or stores them.
                        if (ir + 2 * kMr <= mc) {
                            for (std::size_t r = 0; r < kMr; ++r) {
                                const double* next = c[ic + ir + kMr + r] + column;
                                __builtin_prefetch(next, 1);
                                __builtin_prefetch(next + kNr - 1, 1);
                            }
                        }
                        kernel.tile(kc, panelA, panelB, tile, accumulate);
                    }
                }
            }
        }
    }
}

}  // namespace

void multiply(const ProductKernel& kernel, std::span<const std::span<const double>> a,
              std::span<const std::span<const double>> b, std::size_t columns,
              std::span<double* const> c, const ProductBlocking& blocking) {
    blockedProduct(kernel, a, b, columns, c, blocking, false);
}

void multiplyAccumulate(const ProductKernel& kernel, std::span<const std::span<const double>> a,
                        std::span<const std::span<const double>> b, std::size_t columns,
                        std::span<double* const> c, const ProductBlocking& blocking) {
    blockedProduct(kernel, a, b, columns, c, blocking, true);
}

}  // namespace velkar::kernels
