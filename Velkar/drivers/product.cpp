// The product driver: the packing and blocking loops of drivers/product.h over rows of A and B,
// the direct path for small products, and the product shared among threads.
#include "Velkar/drivers/product.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "Velkar/detail/buffers.h"
#include "Velkar/detail/grid_build.h"
#include "Velkar/detail/rows.h"
#include "Velkar/detail/threads.h"

namespace velkar::drivers {
namespace {

using detail::roundUp;

// The scratch of one product, a small one on the stack: packed panels, and the row pointers and
// lengths of the direct kernels.
constexpr std::size_t kScratchOnStack = 4096;
using Scratch = detail::InlineBuffer<double, kScratchOnStack>;
template <class T>
using RowValues = detail::InlineBuffer<T, 512>;
using RowPointers = RowValues<const double*>;
using RowLengths = RowValues<std::size_t>;
// The rows of B a product read in place gives the kernel, one set per column panel: on the
// stack up to 128 x 128 by 128 x 128.
using PanelRows = detail::InlineBuffer<const double*, 1024>;

// The most elements of A and of B that a product reading A in place may have (in one block of
// k): each then stays in the faster caches while the tiles of C are computed.
constexpr std::size_t kDirectElements = 16384;

// The most steps of k of a small product whose panels of B are read in place by every tile row:
// up to this depth a panel read in place stays in the first-level cache, and packing it (below)
// gained nothing at 64 x 64 x 64, while it saved 4 to 8 % of the time at 100 and 128.
constexpr std::size_t kInPlacePanelDepth = 64;

// Whether a product read in place has its panels of B packed by their first tile rows (never
// deeper than a packed panel on the stack: such a product makes no allocation).
bool packsInPlace(const kernels::KernelSet& set, std::size_t rows, std::size_t inner) noexcept {
    return set.product.inPlacePacking != nullptr && rows > set.geometry.mr &&
           inner > kInPlacePanelDepth && inner * set.geometry.nr <= kScratchOnStack;
}

// Whether a product of these sizes may read A in place, unpacked, within k blocks of kc steps.
bool readsDirectly(std::size_t kc, std::size_t rows, std::size_t inner,
                   std::size_t columns) noexcept {
    return inner <= kc && rows <= kDirectElements / inner && columns <= kDirectElements / inner;
}

// A small product with A and B both read in place, all their rows whole, nothing packed ahead:
// column panel by column panel, each panel's tile rows in turn, so that the panel's rows of B stay
// in the first-level cache while A streams past. Each column panel's rows of B are given to the
// kernel as pointers to the panel's first column. Deeper than kInPlacePanelDepth, with a set that
// has the packing kernel, the first tile row of a panel reads B in place and packs the panel as
// it goes, and the tile rows below read that packed panel (contiguous and aligned, where rows of
// B in place rarely are) through the direct kernels: the packing costs the stores alone. Otherwise
// a set with the whole in-place kernel runs the same tiles in the same order in one call.
void multiplyInPlace(const kernels::KernelSet& set, const RowPointers& rowsA,
                     std::span<const std::span<const double>> b, std::size_t columns,
                     std::span<double* const> c) {
    const std::size_t rows = c.size();
    const std::size_t inner = b.size();
    const std::size_t mr = set.geometry.mr;
    const std::size_t nr = set.geometry.nr;
    const kernels::ProductKernel& kernel = set.product;
    const bool packs = packsInPlace(set, rows, inner);
    if (!packs && kernel.inPlaceWhole != nullptr) {
        RowPointers rowsB(inner);
        RowPointers rowsOfPanel(inner);
        for (std::size_t k = 0; k < inner; ++k)
            rowsB.data()[k] = b[k].data();
        return kernel.inPlaceWhole(inner, rowsA.data(), rowsB.data(), c.data(), rows, columns,
                                   rowsOfPanel.data());
    }
    const std::size_t panels = (columns + nr - 1) / nr;
    PanelRows panelRows(panels * inner);
    for (std::size_t p = 0; p < panels; ++p)
        for (std::size_t k = 0; k < inner; ++k)
            panelRows.data()[p * inner + k] = b[k].data() + p * nr;
    Scratch panel(packs ? inner * nr : 0);
    double* tile[kernels::kMaxTileRows];
    for (std::size_t p = 0; p < panels; ++p) {
        const std::size_t jr = p * nr;
        const std::size_t width = std::min(nr, columns - jr);
        const double* const* rowsB = panelRows.data() + p * inner;
        for (std::size_t ir = 0; ir < rows; ir += mr) {
            const std::size_t height = std::min(mr, rows - ir);
            for (std::size_t r = 0; r < height; ++r)
                tile[r] = c[ir + r] + jr;
            if (!packs)
                kernel.inPlace(inner, rowsA.data() + ir, rowsB, tile, height, width);
            else if (ir == 0)
                kernel.inPlacePacking(inner, rowsA.data(), rowsB, tile, height, width,
                                      panel.data());
            else if (height == mr && width == nr)
                kernel.directTile(inner, rowsA.data() + ir, panel.data(), tile);
            else
                kernel.directEdge(inner, rowsA.data() + ir, panel.data(), tile, height, width);
        }
    }
}

// A small product with A read in place: both in place when every row of B is whole too and the
// set has the kernel, else B packed one column panel at a time, that panel serving every tile of
// its columns.
void multiplyDirect(const kernels::KernelSet& set, std::span<const std::span<const double>> a,
                    std::span<const std::span<const double>> b, std::size_t columns,
                    std::span<double* const> c) {
    const std::size_t rows = c.size();
    const std::size_t inner = b.size();
    RowPointers rowsA(rows);
    for (std::size_t i = 0; i < rows; ++i)
        rowsA.data()[i] = a[i].data();
    if (set.product.inPlace != nullptr &&
        std::all_of(b.begin(), b.end(),
                    [columns](std::span<const double> row) { return row.size() >= columns; }))
        return multiplyInPlace(set, rowsA, b, columns, c);
    // The rows of B as the panel kernel takes them: a start and a length within the columns.
    RowPointers rowsB(inner);
    RowLengths lengthsB(inner);
    for (std::size_t k = 0; k < inner; ++k) {
        rowsB.data()[k] = b[k].data();
        lengthsB.data()[k] = std::min(b[k].size(), columns);
    }
    const std::size_t mr = set.geometry.mr;
    const std::size_t nr = set.geometry.nr;
    const kernels::ProductKernel& kernel = set.product;
    Scratch panel(inner * nr);
    double* tile[kernels::kMaxTileRows];
    for (std::size_t jr = 0; jr < columns; jr += nr) {
        const std::size_t width = std::min(nr, columns - jr);
        kernel.panel(rowsB.data(), lengthsB.data(), inner, jr, width, panel.data());
        for (std::size_t ir = 0; ir < rows; ir += mr) {
            const std::size_t height = std::min(mr, rows - ir);
            for (std::size_t r = 0; r < height; ++r)
                tile[r] = c[ir + r] + jr;
            if (height == mr && width == nr)
                kernel.directTile(inner, rowsA.data() + ir, panel.data(), tile);
            else
                kernel.directEdge(inner, rowsA.data() + ir, panel.data(), tile, height, width);
        }
    }
}

// The width of the column blocks that cut columns into the fewest blocks of at most a quarter
// more than nc, all of about one width (whole tiles): every column block packs all of A again,
// so 1024 columns are one block of 1032, not 960 and a thin one of 64.
std::size_t evenColumnBlocks(std::size_t nc, std::size_t columns, std::size_t nr) noexcept {
    if (columns <= nc) return nc;
    const std::size_t widest = nc + nc / 4;
    const std::size_t count = detail::ceilDiv(columns, widest);
    return roundUp(detail::ceilDiv(columns, count), nr);
}

// The product shared among threads: C is cut into blocks of whole tiles, and each block is one
// item, computed by kernels::multiply over the full k range. Every element is then the sum that
// one thread computes in the serial order, so the bits do not depend on the thread count. The
// rows of C are zeroed by the threads too, in a first loop, so that their pages are first
// touched in parallel.
class ParallelProduct {
public:
    ParallelProduct(const kernels::KernelSet& set, std::span<const std::span<const double>> a,
                    std::span<const std::span<const double>> b, std::size_t columns,
                    std::size_t threads, std::span<const std::span<const double>> partial)
        : set_(set), a_(a), b_(b), columns_(columns), threads_(threads), partial_(partial) {
        const std::size_t rows = a.size();
        // Square blocks, about kItemsPerThread per thread, so that a thread that comes late or
        // loses its core finds work left for the others to share; none narrower than a few tiles,
        // and none wider than 256 columns (wider ones were no faster at 15 threads).
        constexpr std::size_t kItemsPerThread = 8;
        const double area = static_cast<double>(rows) * static_cast<double>(columns);
        const auto side = static_cast<std::size_t>(
            std::sqrt(area / static_cast<double>(threads * kItemsPerThread)));
        blockRows_ = std::clamp(roundUp(side, set.geometry.mr), kMinBlock, kMaxBlockRows);
        blockColumns_ = std::clamp(roundUp(side, set.geometry.nr), kMinBlock, kMaxBlockColumns);
        rowBlocks_ = (rows + blockRows_ - 1) / blockRows_;
        columnBlocks_ = (columns + blockColumns_ - 1) / blockColumns_;
        // The rows of B cut to each column block, block after block.
        const std::size_t depth = b.size();
        bBlocks_.resize(columnBlocks_ * depth);
        for (std::size_t cb = 0; cb < columnBlocks_; ++cb) {
            const std::size_t j0 = cb * blockColumns_;
            const std::size_t width = std::min(blockColumns_, columns - j0);
            for (std::size_t k = 0; k < depth; ++k) {
                const std::span<const double> row = b[k];
                bBlocks_[cb * depth + k] = row.size() > j0
                                               ? row.subspan(j0, std::min(row.size() - j0, width))
                                               : std::span<const double>{};
            }
        }
    }

    Grid run() {
        const std::size_t rows = a_.size();
        // Reserved here, zeroed (touched first) by the threads (see detail::unfaultedRows).
        Grid grid = detail::unfaultedRows(rows, columns_);
        constexpr std::size_t kRowsPerAllocation = 16;
        detail::parallelFor((rows + kRowsPerAllocation - 1) / kRowsPerAllocation, threads_,
                            [&](std::size_t item, std::size_t) {
                                const std::size_t end =
                                    std::min(rows, (item + 1) * kRowsPerAllocation);
                                for (std::size_t i = item * kRowsPerAllocation; i < end; ++i)
                                    startRow(grid[i], i);
                            });
        detail::parallelFor(rowBlocks_ * columnBlocks_, threads_,
                            [&](std::size_t item, std::size_t) { block(grid, item); });
        return grid;
    }

private:
    static constexpr std::size_t kMinBlock = 48;
    static constexpr std::size_t kMaxBlockRows = 576;
    static constexpr std::size_t kMaxBlockColumns = 256;

    // Row i as the sums start: partial's row (cut at the columns, 0.0 past its end) or zeros.
    void startRow(Row& row, std::size_t i) const {
        if (!partial_.empty()) {
            const std::span<const double> start = partial_[i];
            row.assign(start.begin(), start.begin() + std::min(start.size(), columns_));
        }
        row.resize(columns_);
    }

    void block(Grid& grid, std::size_t item) const {
        const std::size_t rb = item / columnBlocks_;
        const std::size_t cb = item % columnBlocks_;
        const std::size_t i0 = rb * blockRows_;
        const std::size_t j0 = cb * blockColumns_;
        const std::size_t height = std::min(blockRows_, a_.size() - i0);
        const std::size_t width = std::min(blockColumns_, columns_ - j0);
        double* c[kMaxBlockRows];
        for (std::size_t r = 0; r < height; ++r)
            c[r] = grid[i0 + r].data() + j0;
        const std::size_t depth = b_.size();
        multiply(set_, a_.subspan(i0, height),
                 std::span<const std::span<const double>>(bBlocks_).subspan(cb * depth, depth),
                 width, std::span<double* const>(c, height), {},
                 partial_.empty() ? ProductStart::zero : ProductStart::fromC);
    }

    const kernels::KernelSet& set_;
    std::span<const std::span<const double>> a_;
    std::span<const std::span<const double>> b_;
    std::size_t columns_;
    std::size_t threads_;
    std::span<const std::span<const double>> partial_;
    std::size_t blockRows_ = 0, blockColumns_ = 0, rowBlocks_ = 0, columnBlocks_ = 0;
    std::vector<std::span<const double>> bBlocks_;
};

}  // namespace

Blocks blocksFor(const kernels::KernelGeometry& geometry,
                 const ProductBlocking& blocking) noexcept {
    const std::size_t rows = blocking.rows > 0 ? blocking.rows : geometry.mc;
    const std::size_t depth = blocking.depth > 0 ? blocking.depth : geometry.kc;
    const std::size_t columns = blocking.columns > 0 ? blocking.columns : geometry.nc;
    return {std::max(roundUp(rows, geometry.mr), geometry.mr), depth,
            std::max(roundUp(columns, geometry.nr), geometry.nr)};
}

PackingSizes packingSizes(const kernels::KernelGeometry& geometry, const Blocks& blocks,
                          std::size_t rows, std::size_t columns, std::size_t inner) noexcept {
    const std::size_t kc = std::min(blocks.kc, inner);
    return {std::min(blocks.mc, roundUp(rows, geometry.mr)) * kc,
            std::min(blocks.nc, roundUp(columns, geometry.nr)) * kc};
}

void multiply(const kernels::KernelSet& set, std::span<const std::span<const double>> a,
              std::span<const std::span<const double>> b, std::size_t columns,
              std::span<double* const> c, const ProductBlocking& blocking, ProductStart start) {
    const std::size_t rows = c.size();
    const std::size_t inner = b.size();
    const bool fromC = start == ProductStart::fromC;
    if (rows == 0 || columns == 0) return;
    if (inner == 0) {
        if (!fromC)
            for (double* row : c)
                std::fill(row, row + columns, 0.0);
        return;
    }
    Blocks blocks = blocksFor(set.geometry, blocking);
    if (blocking.columns == 0) blocks.nc = evenColumnBlocks(blocks.nc, columns, set.geometry.nr);

    if (blocking.direct && !fromC && readsDirectly(blocks.kc, rows, inner, columns)) {
        bool whole = true;
        for (const std::span<const double> row : a)
            whole = whole && row.size() >= inner;
        if (whole) return multiplyDirect(set, a, b, columns, c);
    }

    const PackingSizes sizes = packingSizes(set.geometry, blocks, rows, columns, inner);
    Scratch scratch(sizes.a + sizes.b);
    double* const packedA = scratch.data();
    double* const packedB = packedA + sizes.a;
    const auto rowOfA = [a](std::size_t i) { return a[i]; };
    const auto rowOfB = [b](std::size_t k) { return b[k]; };
    withTileWidth(set.geometry.mr, [&](auto mr) {
        withTileWidth(set.geometry.nr, [&](auto nr) {
            macroKernel(
                set, blocks, rows, columns, inner, fromC, packedA, packedB,
                [&](std::size_t i0, std::size_t mc, std::size_t k0, std::size_t kc, double* out) {
                    packA<false>(rowOfA, i0, mc, k0, kc, mr, out);
                },
                [&](std::size_t k0, std::size_t kc, std::size_t j0, std::size_t nc, double* out) {
                    packB(rowOfB, k0, kc, j0, nc, columns, nr, out);
                },
                [c](std::size_t i) { return c[i]; });
        });
    });
}

Grid smallProduct(const kernels::KernelSet& set, std::span<const std::span<const double>> a,
                  std::span<const std::span<const double>> b, std::size_t columns) {
    static_assert(kSmallProductSide * kSmallProductSide * kSmallProductSide <
                  2.0 * kProductWorkPerThread);
    const std::size_t rows = a.size();
    const std::size_t inner = b.size();
    double values[kSmallProductSide * kSmallProductSide];
    if (rows == 0 || columns == 0) return detail::zeroRows(rows, columns);
    double* c[kSmallProductSide];
    for (std::size_t i = 0; i < rows; ++i)
        c[i] = values + i * columns;
    const auto whole = [](std::span<const std::span<const double>> of, std::size_t length) {
        return std::all_of(of.begin(), of.end(),
                           [length](std::span<const double> row) { return row.size() >= length; });
    };
    if (inner == 0 || set.product.inPlace == nullptr || !whole(a, inner) || !whole(b, columns)) {
        multiply(set, a, b, columns, std::span<double* const>(c, rows));
        return detail::rowsFrom(values, rows, columns);
    }
    // The in-place kernel over every tile, as multiply would run it, with no buffers of its own.
    const double* rowsA[kSmallProductSide];
    for (std::size_t i = 0; i < rows; ++i)
        rowsA[i] = a[i].data();
    const std::size_t mr = set.geometry.mr;
    const std::size_t nr = set.geometry.nr;
    for (std::size_t jr = 0; jr < columns; jr += nr) {
        const double* rowsB[kSmallProductSide];
        for (std::size_t k = 0; k < inner; ++k)
            rowsB[k] = b[k].data() + jr;
        for (std::size_t ir = 0; ir < rows; ir += mr) {
            const std::size_t height = std::min(mr, rows - ir);
            double* tile[kernels::kMaxTileRows];
            for (std::size_t r = 0; r < height; ++r)
                tile[r] = c[ir + r] + jr;
            set.product.inPlace(inner, rowsA + ir, rowsB, tile, height, std::min(nr, columns - jr));
        }
    }
    return detail::rowsFrom(values, rows, columns);
}

bool readsWholeInPlace(const kernels::KernelSet& set, std::size_t rows, std::size_t inner,
                       std::size_t columns) noexcept {
    if (rows == 0 || inner == 0 || columns == 0) return false;
    const double work =
        static_cast<double>(rows) * static_cast<double>(columns) * static_cast<double>(inner);
    // As product() and multiply() decide: one thread, A read in place, B in place and unpacked.
    return set.product.inPlace != nullptr && set.product.inPlaceWhole != nullptr &&
           detail::threadsFor(work, kProductWorkPerThread) == 1 &&
           readsDirectly(blocksFor(set.geometry, {}).kc, rows, inner, columns) &&
           !packsInPlace(set, rows, inner);
}

Grid wholeInPlaceProduct(const kernels::KernelSet& set, const double* const* a,
                         const double* const* b, std::size_t rows, std::size_t inner,
                         std::size_t columns) {
    Grid grid = detail::zeroRows(rows, columns);
    RowValues<double*> c(rows);
    for (std::size_t i = 0; i < rows; ++i)
        c.data()[i] = grid[i].data();
    RowPointers rowsOfPanel(inner);
    set.product.inPlaceWhole(inner, a, b, c.data(), rows, columns, rowsOfPanel.data());
    return grid;
}

Grid product(const kernels::KernelSet& set, std::span<const std::span<const double>> a,
             std::span<const std::span<const double>> b, std::size_t columns,
             std::span<const std::span<const double>> partial, double workPerThread) {
    const std::size_t rows = a.size();
    const std::size_t depth = b.size();
    const std::size_t threads = detail::threadsFor(
        static_cast<double>(rows) * static_cast<double>(columns) * static_cast<double>(depth),
        workPerThread);
    if (threads > 1) return ParallelProduct(set, a, b, columns, threads, partial).run();
    Grid grid = detail::zeroRows(rows, columns);
    if (!partial.empty())
        for (std::size_t i = 0; i < rows; ++i) {
            const std::span<const double> start = partial[i];
            std::copy_n(start.begin(), std::min(start.size(), columns), grid[i].begin());
        }
    if (rows > 0 && columns > 0 && depth > 0) {
        RowValues<double*> c(rows);
        for (std::size_t i = 0; i < rows; ++i)
            c.data()[i] = grid[i].data();
        multiply(set, a, b, columns, std::span<double* const>(c.data(), rows), {},
                 partial.empty() ? ProductStart::zero : ProductStart::fromC);
    }
    return grid;
}

}  // namespace velkar::drivers
