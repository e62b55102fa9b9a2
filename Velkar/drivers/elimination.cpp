// The blocked LU factorisation, its triangular solves and the condition estimate.
//
// The factorisation runs over panels of columns. A panel is factorised recursively, in place:
// its left half first, then the rows of U beside it by forward substitution, then the
// rest of the panel's columns by a product update, then its right half; the plain loops
// factorise the narrowest ranges. After each panel the same two steps bring every column to its
// right up to date, and the panel's row swaps reach the columns outside it. The next panel's
// columns come first, so that one thread factorises it while the others update the columns
// beyond (look-ahead). Each element receives the updates of earlier columns before those of
// later ones, and within a block in ascending k, so every element gets exactly the plain loops'
// sequence of roundings.
#include "Velkar/drivers/elimination.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "Velkar/detail/buffers.h"
#include "Velkar/detail/threads.h"
#include "Velkar/drivers/product.h"

#include <emmintrin.h>

namespace velkar::drivers {
namespace {

// Columns of the right-hand sides that one thread solves at a time; 64 doubles of a row are half a
// kilobyte, so the rows that a column block reads stay in cache.
constexpr std::size_t kSolveColumns = 64;

// The narrowest block of columns that one thread only swaps.
constexpr std::size_t kMinSwapColumns = 64;

// The narrowest strip of the columns right of the next panel that one thread updates: its packing
// of L then costs about 1 / kMinStrip of its multiply-adds. Never wider than a packed block of U,
// so that the small blockings of the tests reach several strips.
constexpr std::size_t kMinStrip = 64;

using detail::ceilDiv;
using detail::roundUp;
using Buffer = detail::AlignedBuffer<double>;

Buffer allocate(std::size_t count) {
    return Buffer(count);
}

// The columns of the factorisation's panels (at least 1), for the thread count now set.
std::size_t panelWidth(std::size_t n, const EliminationBlocking& blocking) {
    const auto threads = static_cast<std::size_t>(std::max<int32_t>(detail::threadCount(), 1));
    const bool wide = n >= blocking.wideFrom && n >= blocking.wideRowsPerThread * threads;
    return std::max<std::size_t>(wide ? blocking.widePanel : blocking.panel, 1);
}

// Half of a column range of width w > 1, kept a multiple of the tile width nr when it is wide.
std::size_t halfOf(std::size_t w, std::size_t nr) noexcept {
    std::size_t h = w / 2;
    if (h >= 2 * nr) h = h / nr * nr;
    return h;
}

// Rows and columns of the matrix held at a with the given stride, from row0 and column0 on.
struct View {
    double* a;
    std::size_t stride;
    std::size_t row0;
    std::size_t column0;

    double* at(std::size_t i, std::size_t j) const noexcept {
        return a + (i - row0) * stride + (j - column0);
    }
};

// Where a piece of the factorisation runs: on one thread, with the packing buffers of its slot.
struct Lane {
    std::size_t slot;
    bool helped = false;  // threads that come free may take row blocks of its updates
};

class Factorisation {
public:
    Factorisation(const kernels::KernelSet& kernels, double* a, std::size_t n, std::size_t stride,
                  std::size_t* pivots, const EliminationBlocking& blocking)
        : set_(kernels),
          elimination_(kernels.elimination),
          mr_(kernels.geometry.mr),
          nr_(kernels.geometry.nr),
          n_(n),
          pivots_(pivots),
          panel_(panelWidth(n, blocking)),
          leaf_(std::max<std::size_t>(blocking.leaf, 1)),
          blocks_(blocksFor(kernels.geometry,
                            {blocking.rows > 0 ? blocking.rows : 3 * kernels.geometry.mc,
                             blocking.depth, blocking.columns})),
          mc_(blocking.rows > 0
                  ? blocks_.mc
                  : blocksFor(kernels.geometry, {0, blocking.depth, blocking.columns}).mc),
          slots_(static_cast<std::size_t>(std::max<int32_t>(detail::threadCount(), 1))),
          workPerThread_(blocking.workPerThread),
          packing_(slots_),
          matrix_{a, stride, 0, 0} {}

    // The panels from left to right. Each panel's row swaps reach the columns outside it only
    // after it is factorised; the columns of the next panel then receive its updates first, so
    // that the next panel is factorised while the columns beyond receive theirs (advance). Whole
    // row swaps commute with updates that run along rows, so every element still meets the plain
    // loops' swaps and updates in their order.
    LuOutcome run() {
        std::size_t k0 = 0;
        std::size_t k1 = std::min(n_, panel_);
        if (!factorFirstPanel(k1)) return singular();
        while (k1 < n_) {
            const std::size_t k2 = std::min(n_, k1 + panel_);
            if (!advance(k0, k1, k2)) return singular();
            k0 = k1;
            k1 = k2;
        }
        finishLeft(k0, k1);
        return outcome_;
    }

private:
    LuOutcome singular() noexcept {
        outcome_.singular = true;
        return outcome_;
    }

    // The first panel, columns [0, k1), on one thread while the others take row blocks of its
    // updates. False when a pivot is zero.
    bool factorFirstPanel(std::size_t k1) {
        const double work =
            static_cast<double>(n_) * static_cast<double>(k1) * static_cast<double>(k1) * 0.5;
        const std::size_t threads = std::min(slots_, detail::threadsFor(work, workPerThread_));
        bool factorised = false;
        detail::parallelFor(threads, threads, [&](std::size_t item, std::size_t slot) {
            if (item == 0) {
                const detail::JobBoard::Open open{board_};
                factorised = factorPanel(0, k1, Lane{slot, threads > 1});
            } else {
                helpPanel(slot);
            }
        });
        return factorised;
    }

    // Factorises the panel of columns [c0, c1), whose elements have received every update of the
    // steps before c0; its row swaps stay within the panel. It is factorised where it lies: its
    // passes down the matrix's rows cost less than copying them into a contiguous buffer and
    // back did, even with the rows in small pages. False when a pivot is zero.
    bool factorPanel(std::size_t c0, std::size_t c1, Lane lane) {
        panelBegin_ = c0;
        panelEnd_ = c1;
        return factor(matrix_, c0, c1, lane);
    }

    // Factorises columns [c0, c1) of the panel, which have received every update of the steps
    // before c0. False when a pivot is zero.
    bool factor(const View& v, std::size_t c0, std::size_t c1, Lane lane) {
        const std::size_t w = c1 - c0;
        if (w <= leaf_) return factorPlain(v, c0, c1);
        const std::size_t mid = c0 + halfOf(w, nr_);
        if (!factor(v, c0, mid, lane)) return false;
        substitute(v, c0, mid, mid, c1, lane);
        subtract(v, mid, n_, mid, c1, c0, mid, lane);
        return factor(v, mid, c1, lane);
    }

    // Steps [c0, c1) by the plain loops, updating columns up to c1 only. The columns are copied
    // into a column-major buffer first, so that the pivot search, the division and the updates
    // run down contiguous columns (the kernel's factorLeaf); the rows' other elements in the
    // panel, which those steps do not read, are then swapped in place in the steps' order.
    bool factorPlain(const View& v, std::size_t c0, std::size_t c1) {
        const std::size_t w = c1 - c0;
        const std::size_t rows = n_ - c0;
        if (!columns_) columns_ = allocate(n_ * std::min(leaf_, n_));
        double* const columns = columns_.get();
        for (std::size_t i = 0; i < rows; ++i) {
            const double* r = v.at(c0 + i, c0);
            for (std::size_t j = 0; j < w; ++j)
                columns[j * rows + i] = r[j];
        }
        const std::size_t steps = elimination_.factorLeaf(columns, rows, w, pivots_ + c0);
        // The step that found a zero pivot made its swap too.
        const std::size_t swapped = steps < w ? steps + 1 : w;
        for (std::size_t k = c0; k < c0 + swapped; ++k) {
            pivots_[k] += c0;
            const std::size_t p = pivots_[k];
            if (p != k) {
                std::swap_ranges(v.at(k, panelBegin_), v.at(k, c0), v.at(p, panelBegin_));
                std::swap_ranges(v.at(k, c1), v.at(k, panelEnd_), v.at(p, c1));
                ++outcome_.swaps;
            }
        }
        if (steps < w) return false;
        for (std::size_t i = 0; i < rows; ++i) {
            double* r = v.at(c0 + i, c0);
            for (std::size_t j = 0; j < w; ++j)
                r[j] = columns[j * rows + i];
        }
        return true;
    }

    // The swaps of steps [k0, k1), in order, on columns [c0, c1).
    void swapRows(std::size_t k0, std::size_t k1, std::size_t c0, std::size_t c1) const noexcept {
        for (std::size_t k = k0; k < k1; ++k)
            if (pivots_[k] != k)
                std::swap_ranges(matrix_.at(k, c0), matrix_.at(k, c1), matrix_.at(pivots_[k], c0));
    }

    // The last panel's swaps on the columns to its left, in blocks shared among threads.
    void finishLeft(std::size_t k0, std::size_t k1) {
        const double work = static_cast<double>(k1 - k0) * static_cast<double>(k0);
        const std::size_t threads = std::min(slots_, detail::threadsFor(work, workPerThread_));
        const std::size_t width = std::max(roundUp(ceilDiv(k0, threads), nr_), kMinSwapColumns);
        detail::parallelFor(ceilDiv(k0, width), threads, [&](std::size_t item, std::size_t) {
            const std::size_t c0 = item * width;
            swapRows(k0, k1, c0, std::min(k0, c0 + width));
        });
    }

    // After the panel [k0, k1) is factorised, in one loop: its swaps reach every column outside
    // it, the rows of U beside it are substituted, the columns to its right receive its updates,
    // and the next panel [k1, k2) is factorised as soon as its own columns have them. Its items,
    // in the order the threads take them:
    //   - pieces of the next panel's columns: the swaps and the rows of U;
    //   - helpers that take row blocks of the next panel below row k1 one at a time (they wait
    //     for the pieces);
    //   - the next panel's factorisation, whose thread takes the row blocks left over and then
    //     waits for those still running;
    //   - strips of the columns beyond k2: the swaps and the rows of U;
    //   - blocks of those columns below row k1, the update (they wait for the strips);
    //   - blocks of the columns left of k0: the swaps;
    //   - helpers that take row blocks of the panel's own updates until it is factorised.
    // Items are taken in ascending order, so an item waits only for work already taken, which
    // waits for nothing later: no wait lasts long, whatever the number of threads. The work
    // waited for comes in short pieces, so that a thread descheduled on a loaded machine holds up
    // little. False when the next panel has a zero pivot.
    bool advance(std::size_t k0, std::size_t k1, std::size_t k2) {
        const std::size_t m = n_ - k1;
        const std::size_t depth = k1 - k0;
        const std::size_t next = k2 - k1;
        const std::size_t beyond = n_ - k2;
        const auto wide = [](std::size_t x) { return static_cast<double>(x); };
        const double work = wide(m) * wide(depth) * wide(next + beyond) +
                            0.5 * wide(depth) * wide(depth) * wide(next + beyond) +
                            wide(m) * wide(next) * wide(next) + wide(depth) * wide(k0);
        const std::size_t threads = std::min(slots_, detail::threadsFor(work, workPerThread_));
        const bool alone = threads == 1;

        const std::size_t pieceWidth =
            roundUp(ceilDiv(next, std::min<std::size_t>(threads, 4)), nr_);
        const std::size_t pieces = ceilDiv(next, pieceWidth);
        const std::size_t nextChunk = std::max(roundUp(ceilDiv(m, 4 * threads), mr_), mc_);
        const std::size_t nextBlocks = ceilDiv(m, nextChunk);
        const std::size_t helpers = std::min(threads - 1, nextBlocks);
        // About three blocks per thread, so that threads that come free late still find work;
        // none narrower or shorter than packing pays for.
        const std::size_t stripWidth = alone ? std::max<std::size_t>(beyond, 1)
                                             : std::max(roundUp(ceilDiv(beyond, 3 * threads), nr_),
                                                        std::min(kMinStrip, blocks_.nc));
        const std::size_t strips = ceilDiv(beyond, stripWidth);
        const std::size_t rowItems = alone || strips == 0 ? 1 : ceilDiv(3 * threads, strips);
        const std::size_t rowChunk = std::max(roundUp(ceilDiv(m, rowItems), mr_), mc_);
        const std::size_t rowBlocks = ceilDiv(m, rowChunk);
        const std::size_t leftWidth = std::max(roundUp(ceilDiv(k0, threads), nr_), kMinSwapColumns);
        const std::size_t leftItems = ceilDiv(k0, leftWidth);

        const std::size_t firstRows = pieces;
        const std::size_t panelItem = firstRows + helpers;
        const std::size_t firstStrip = panelItem + 1;
        const std::size_t firstBlock = firstStrip + strips;
        const std::size_t firstLeft = firstBlock + strips * rowBlocks;
        const std::size_t firstHelper = firstLeft + leftItems;

        detail::DoneCount prepared;
        std::atomic<std::size_t> nextTaken{0};
        detail::DoneCount nextDone;
        detail::DoneCount stripsDone;
        // Takes row blocks of the next panel until none is left.
        const auto takeNextRows = [&](std::size_t slot) {
            for (;;) {
                const std::size_t block = nextTaken.fetch_add(1, std::memory_order_relaxed);
                if (block >= nextBlocks) return;
                const detail::DoneCount::Finish finish{nextDone};
                const std::size_t r0 = k1 + block * nextChunk;
                subtractBlock(matrix_, r0, std::min(n_, r0 + nextChunk), k1, k2, k0, k1, slot);
            }
        };
        // The swaps and the rows of U on columns [c0, c1).
        const auto prepare = [&](std::size_t c0, std::size_t c1, std::size_t slot) {
            swapRows(k0, k1, c0, c1);
            substitute(matrix_, k0, k1, c0, c1, Lane{slot});
        };
        bool factorised = false;
        detail::parallelFor(firstHelper + threads - 1, threads,
                            [&](std::size_t item, std::size_t slot) {
                                if (item < firstRows) {
                                    const detail::DoneCount::Finish finish{prepared};
                                    const std::size_t c0 = k1 + item * pieceWidth;
                                    prepare(c0, std::min(k2, c0 + pieceWidth), slot);
                                } else if (item < panelItem) {
                                    prepared.waitFor(pieces);
                                    takeNextRows(slot);
                                } else if (item == panelItem) {
                                    prepared.waitFor(pieces);
                                    takeNextRows(slot);
                                    nextDone.waitFor(nextBlocks);
                                    const detail::JobBoard::Open open{board_};
                                    factorised = factorPanel(k1, k2, Lane{slot, true});
                                } else if (item < firstBlock) {
                                    const detail::DoneCount::Finish finish{stripsDone};
                                    const std::size_t c0 = k2 + (item - firstStrip) * stripWidth;
                                    prepare(c0, std::min(n_, c0 + stripWidth), slot);
                                } else if (item < firstLeft) {
                                    stripsDone.waitFor(strips);
                                    const std::size_t block = item - firstBlock;
                                    const std::size_t r0 = k1 + (block / strips) * rowChunk;
                                    const std::size_t c0 = k2 + (block % strips) * stripWidth;
                                    subtractBlock(matrix_, r0, std::min(n_, r0 + rowChunk), c0,
                                                  std::min(n_, c0 + stripWidth), k0, k1, slot);
                                } else if (item < firstHelper) {
                                    const std::size_t c0 = (item - firstLeft) * leftWidth;
                                    swapRows(k0, k1, c0, std::min(k0, c0 + leftWidth));
                                } else {
                                    helpPanel(slot);
                                }
                            });
        return factorised;
    }

    // The panel's product update, rows [r0, r1) in blocks of mc rows, posted on the board for the
    // threads that wait for the panel; returns when all are done.
    void helpedSubtract(const View& v, std::size_t r0, std::size_t r1, std::size_t j0,
                        std::size_t j1, std::size_t k0, std::size_t k1, std::size_t slot) {
        const std::size_t chunk = mc_;
        board_.share(ceilDiv(r1 - r0, chunk), slot, [&](std::size_t block, std::size_t s) {
            const std::size_t b0 = r0 + block * chunk;
            subtractBlock(v, b0, std::min(r1, b0 + chunk), j0, j1, k0, k1, s);
        });
    }

    // Takes row blocks of the panel's updates until the panel is factorised.
    void helpPanel(std::size_t slot) { board_.help(slot); }

    // Rows [k0, k1) of columns [j0, j1) receive the updates of steps k0 ... i - 1 (row i).
    void substitute(const View& v, std::size_t k0, std::size_t k1, std::size_t j0, std::size_t j1,
                    Lane lane) {
        const std::size_t w = k1 - k0;
        if (w <= 1 || j0 >= j1) return;
        if (w > leaf_) {
            const std::size_t mid = k0 + halfOf(w, nr_);
            substitute(v, k0, mid, j0, j1, lane);
            subtract(v, mid, k1, j0, j1, k0, mid, lane);
            substitute(v, mid, k1, j0, j1, lane);
            return;
        }
        elimination_.lower(v.at(k0, k0), v.stride, w, v.at(k0, j0), v.stride, j1 - j0);
    }

    // C = C - L * U for C rows [r0, r1) x columns [j0, j1), L those rows x columns [k0, k1), U
    // rows [k0, k1) x columns [j0, j1), k ascending; on a helped lane in row blocks that other
    // threads may share, each block computed whole by one of them.
    void subtract(const View& v, std::size_t r0, std::size_t r1, std::size_t j0, std::size_t j1,
                  std::size_t k0, std::size_t k1, Lane lane) {
        if (r0 >= r1 || j0 >= j1 || k0 >= k1) return;
        // Only updates of two row blocks or more, at least twice a leaf wide, are worth the
        // trips of their rows to other threads' caches and back.
        if (lane.helped && r1 - r0 >= 2 * mc_ && j1 - j0 >= 2 * leaf_)
            helpedSubtract(v, r0, r1, j0, j1, k0, k1, lane.slot);
        else
            subtractBlock(v, r0, r1, j0, j1, k0, k1, lane.slot);
    }

    // C = C - L * U on one thread, through the product's loops: -L packed as A (its sign bits
    // flipped, so that c + (-l) * u is c - l * u bit for bit), U as B, and every sum continued
    // from C.
    void subtractBlock(const View& v, std::size_t r0, std::size_t r1, std::size_t j0,
                       std::size_t j1, std::size_t k0, std::size_t k1, std::size_t slot) {
        if (r0 >= r1 || j0 >= j1 || k0 >= k1) return;
        // Buffers as large as this slot's largest block so far.
        const PackingSizes need = packingSizes(set_.geometry, blocks_, r1 - r0, j1 - j0, k1 - k0);
        Packing& packing = packing_[slot];
        if (packing.sizeL < need.a) {
            packing.l = allocate(need.a);
            packing.sizeL = need.a;
        }
        if (packing.sizeU < need.b) {
            packing.u = allocate(need.b);
            packing.sizeU = need.b;
        }
        const std::size_t depth = k1 - k0;
        const std::size_t width = j1 - j0;
        const auto rowOfL = [&v, r0, k0, depth](std::size_t i) {
            return std::span<const double>(v.at(r0 + i, k0), depth);
        };
        const auto rowOfU = [&v, k0, j0, width](std::size_t k) {
            return std::span<const double>(v.at(k0 + k, j0), width);
        };
        withTileWidth(mr_, [&](auto mr) {
            withTileWidth(nr_, [&](auto nr) {
                macroKernel(
                    set_, blocks_, r1 - r0, width, depth, true, packing.l.get(), packing.u.get(),
                    [&](std::size_t i0, std::size_t mc, std::size_t p0, std::size_t kc,
                        double* out) { packA<true>(rowOfL, i0, mc, p0, kc, mr, out); },
                    [&](std::size_t p0, std::size_t kc, std::size_t c0, std::size_t nc,
                        double* out) { packB(rowOfU, p0, kc, c0, nc, width, nr, out); },
                    [&v, r0, j0](std::size_t i) { return v.at(r0 + i, j0); });
            });
        });
    }

    const kernels::KernelSet& set_;
    const kernels::EliminationKernel elimination_;
    const std::size_t mr_;
    const std::size_t nr_;
    const std::size_t n_;
    std::size_t* const pivots_;
    const std::size_t panel_;
    const std::size_t leaf_;
    const Blocks blocks_;
    const std::size_t mc_;
    const std::size_t slots_;
    const double workPerThread_;
    // The packing buffers of one slot.
    struct Packing {
        Buffer l;
        Buffer u;
        std::size_t sizeL = 0;
        std::size_t sizeU = 0;
    };
    std::vector<Packing> packing_;
    // The panel's product updates, shared with the threads that wait for the panel.
    detail::JobBoard board_;
    Buffer columns_;  // the column-major copy of the plain loops' columns
    const View matrix_;
    std::size_t panelBegin_ = 0;  // the columns of the panel being factorised
    std::size_t panelEnd_ = 0;
    LuOutcome outcome_;
};

// The swaps of the factorisation applied in order to rows of x (columns [c0, c1)).
void permute(std::size_t n, const std::size_t* pivots, double* x, std::size_t xStride,
             std::size_t c0, std::size_t c1) noexcept {
    for (std::size_t k = 0; k < n; ++k)
        if (pivots[k] != k)
            std::swap_ranges(x + k * xStride + c0, x + k * xStride + c1,
                             x + pivots[k] * xStride + c0);
}

// Rows [i0, i1) of one contiguous right-hand side receive their terms j in [j0, min(j1, i)) of
// the forward substitution, in ascending j: y(i) = y(i) - l(i, j) * y(j). Either j1 <= i0, and
// every y(j) read is final, or j0 = i0 and j1 >= i1, and the rows of the range are substituted in
// order. Four rows at a time: their sums over the columns left of the four are independent
// chains, each still in ascending j; then the few steps among the four in order.
void forwardRows(const double* lu, std::size_t stride, double* y, std::size_t i0, std::size_t i1,
                 std::size_t j0, std::size_t j1) noexcept {
    std::size_t i = i0;
    for (; i + 4 <= i1; i += 4) {
        const double* l0 = lu + i * stride;
        const double* l1 = l0 + stride;
        const double* l2 = l1 + stride;
        const double* l3 = l2 + stride;
        double s0 = y[i], s1 = y[i + 1], s2 = y[i + 2], s3 = y[i + 3];
        const std::size_t common = std::min(j1, i);
        for (std::size_t j = j0; j < common; ++j) {
            const double v = y[j];
            s0 = s0 - l0[j] * v;
            s1 = s1 - l1[j] * v;
            s2 = s2 - l2[j] * v;
            s3 = s3 - l3[j] * v;
        }
        if (j1 > i) {
            s1 = s1 - l1[i] * s0;
            s2 = s2 - l2[i] * s0;
            s2 = s2 - l2[i + 1] * s1;
            s3 = s3 - l3[i] * s0;
            s3 = s3 - l3[i + 1] * s1;
            s3 = s3 - l3[i + 2] * s2;
        }
        y[i] = s0;
        y[i + 1] = s1;
        y[i + 2] = s2;
        y[i + 3] = s3;
    }
    for (; i < i1; ++i) {
        const double* l = lu + i * stride;
        double s = y[i];
        for (std::size_t j = j0; j < std::min(j1, i); ++j)
            s = s - l[j] * y[j];
        y[i] = s;
    }
}

// Rows of the forward substitution of one right-hand side per item of the shared loop.
constexpr std::size_t kForwardRows = 64;

// A multiply-add of the substitutions of one right-hand side costs about four of the
// factorisation's: it loads an element of L for one product, where a tile of the trailing
// update loads one for a row of products. Its work is counted in the factorisation's units.
constexpr double kVectorCost = 4.0;

// The forward substitution of one contiguous right-hand side, in blocks of kForwardRows rows that
// threads take in ascending order: a block receives the terms of each block above it as soon as
// that block is final, then its own. Each y(i) thus receives every term in ascending j, as on one
// thread. A block is final once it and every block before it are done, and a block finishes only
// after every block before it has (it waits for them before its last terms), so the count of
// blocks done says which are final.
void forwardShared(const double* lu, std::size_t n, std::size_t stride, double* y,
                   std::size_t threads) {
    detail::DoneCount done;
    detail::parallelFor(ceilDiv(n, kForwardRows), threads, [&](std::size_t block, std::size_t) {
        const detail::DoneCount::Finish finish{done};
        const std::size_t i0 = block * kForwardRows;
        const std::size_t i1 = std::min(n, i0 + kForwardRows);
        for (std::size_t above = 0; above < block; ++above) {
            done.waitFor(above + 1);
            forwardRows(lu, stride, y, i0, i1, above * kForwardRows, (above + 1) * kForwardRows);
        }
        forwardRows(lu, stride, y, i0, i1, i0, i1);
    });
}

// One right-hand side held contiguously, already permuted: the same loops with each y(i) kept in
// a register while its row of the factors is read; the forward substitution shared among threads
// when they are given.
void substituteVector(const double* lu, std::size_t n, std::size_t stride, double* y,
                      std::size_t threads = 1) {
    if (threads > 1)
        forwardShared(lu, n, stride, y, threads);
    else
        forwardRows(lu, stride, y, 0, n, 0, n);
    for (std::size_t i = n; i-- > 0;) {
        const double* u = lu + i * stride;
        double s = y[i];
        for (std::size_t j = i + 1; j < n; ++j)
            s = s - u[j] * y[j];
        y[i] = s / u[i];
    }
}

// A^-1 y in place for a contiguous y: the swaps, then the substitutions.
void solveVector(const double* lu, std::size_t n, std::size_t stride, const std::size_t* pivots,
                 double* y, std::size_t threads = 1) {
    permute(n, pivots, y, 1, 0, 1);
    substituteVector(lu, n, stride, y, threads);
}

double sumOfMagnitudes(const std::vector<double>& v) noexcept {
    double s = 0.0;
    for (const double x : v)
        s = s + std::fabs(x);
    return s;
}

// The first index of the largest magnitude (a NaN never displaces a number).
std::size_t largestMagnitude(const std::vector<double>& v) noexcept {
    std::size_t p = 0;
    for (std::size_t i = 1; i < v.size(); ++i)
        if (std::fabs(v[i]) > std::fabs(v[p])) p = i;
    return p;
}

double signOf(double x) noexcept {
    return x >= 0.0 ? 1.0 : -1.0;
}

// Hager's estimate of ||A^-1||_1 with Higham's refinements, n >= 1.
double inverseNormEstimate(const double* lu, std::size_t n, std::size_t stride,
                           const std::size_t* pivots) {
    constexpr int kMaxSteps = 5;
    const double size = static_cast<double>(n);
    std::vector<double> x(n, 1.0 / size);
    std::vector<double> signs(n);
    solveVector(lu, n, stride, pivots, x.data());
    if (n == 1) return std::fabs(x[0]);
    double estimate = sumOfMagnitudes(x);
    for (std::size_t i = 0; i < n; ++i)
        signs[i] = signOf(x[i]);
    x = signs;
    solveLuTransposed(lu, n, stride, pivots, x.data());
    std::size_t j = largestMagnitude(x);
    for (int step = 2; step <= kMaxSteps; ++step) {
        std::fill(x.begin(), x.end(), 0.0);
        x[j] = 1.0;
        solveVector(lu, n, stride, pivots, x.data());
        const double next = sumOfMagnitudes(x);
        if (!(next > estimate)) break;
        estimate = next;
        bool sameSigns = true;
        for (std::size_t i = 0; i < n; ++i)
            sameSigns = sameSigns && signOf(x[i]) == signs[i];
        if (sameSigns) break;
        for (std::size_t i = 0; i < n; ++i)
            signs[i] = signOf(x[i]);
        x = signs;
        solveLuTransposed(lu, n, stride, pivots, x.data());
        const std::size_t last = j;
        j = largestMagnitude(x);
        if (!(std::fabs(x[j]) > std::fabs(x[last]))) break;
    }
    // The alternating vector catches matrices on which the steps above stall.
    for (std::size_t i = 0; i < n; ++i) {
        const double value = 1.0 + static_cast<double>(i) / static_cast<double>(n - 1);
        x[i] = (i % 2 == 0) ? value : -value;
    }
    solveVector(lu, n, stride, pivots, x.data());
    const double alternative = (2.0 * sumOfMagnitudes(x)) / (3.0 * size);
    if (alternative > estimate) estimate = alternative;
    return estimate;
}

}  // namespace

LuOutcome factorLu(const kernels::KernelSet& kernels, double* a, std::size_t n, std::size_t stride,
                   std::size_t* pivots, const EliminationBlocking& blocking) {
    if (n == 0) return {};
    return Factorisation(kernels, a, n, stride, pivots, blocking).run();
}

namespace {

// perm[r]: the row of b that the swaps of the factorisation, applied in order, move to row r.
std::vector<std::size_t> swappedRows(std::size_t n, const std::size_t* pivots) {
    std::vector<std::size_t> perm(n);
    for (std::size_t i = 0; i < n; ++i)
        perm[i] = i;
    for (std::size_t k = 0; k < n; ++k)
        std::swap(perm[k], perm[pivots[k]]);
    return perm;
}

// The columns of right-hand sides that one thread solves at a time, in a contiguous buffer of
// their own: rows of a wide x lie a multiple of 4 KiB apart, so that a strip of them, walked
// down, would fall into a few cache sets. A whole number of the kernel's strips.
std::size_t solveBlockColumns(const kernels::EliminationKernel& kernel) noexcept {
    const std::size_t strip = std::max<std::size_t>(kernel.strip, 1);
    return std::max(strip, kSolveColumns / strip * strip);
}

// One buffer of n x columns doubles for each thread's slot, allocated on its first use.
class SlotBuffers {
public:
    SlotBuffers(std::size_t slots, std::size_t size) : buffers_(slots), size_(size) {}
    double* at(std::size_t slot) {
        if (!buffers_[slot]) buffers_[slot] = allocate(size_);
        return buffers_[slot].get();
    }

private:
    std::vector<Buffer> buffers_;
    std::size_t size_;
};

}  // namespace

void solveLu(const kernels::EliminationKernel& kernel, const double* lu, std::size_t n,
             std::size_t stride, const std::size_t* pivots, double* x, std::size_t m,
             std::size_t xStride, double workPerThread) {
    std::vector<double*> rows(n);
    for (std::size_t i = 0; i < n; ++i)
        rows[i] = x + i * xStride;
    solveLu(kernel, lu, n, stride, pivots, rows.data(), m, workPerThread);
}

void solveLu(const kernels::EliminationKernel& kernel, const double* lu, std::size_t n,
             std::size_t stride, const std::size_t* pivots, double* const* x, std::size_t m,
             double workPerThread) {
    if (n == 0 || m == 0) return;
    if (m == 1) {
        std::vector<double> y(n);
        for (std::size_t i = 0; i < n; ++i)
            y[i] = x[i][0];
        const double work = kVectorCost * 0.5 * static_cast<double>(n) * static_cast<double>(n);
        solveVector(lu, n, stride, pivots, y.data(), detail::threadsFor(work, workPerThread));
        for (std::size_t i = 0; i < n; ++i)
            x[i][0] = y[i];
        return;
    }
    const std::vector<std::size_t> perm = swappedRows(n, pivots);
    const std::size_t width = std::min(m, solveBlockColumns(kernel));
    const std::size_t blocks = ceilDiv(m, width);
    const double work = static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(m);
    const std::size_t threads = detail::threadsFor(work, workPerThread);
    SlotBuffers buffers(std::max<std::size_t>(threads, 1), n * width);
    detail::parallelFor(blocks, threads, [&](std::size_t block, std::size_t slot) {
        const std::size_t c0 = block * width;
        const std::size_t w = std::min(m, c0 + width) - c0;
        double* const y = buffers.at(slot);
        for (std::size_t i = 0; i < n; ++i)
            std::copy_n(x[perm[i]] + c0, w, y + i * width);
        kernel.lower(lu, stride, n, y, width, w);
        kernel.upper(lu, stride, n, y, width, w);
        for (std::size_t i = 0; i < n; ++i)
            std::copy_n(y + i * width, w, x[i] + c0);
    });
}

void invertLu(const kernels::EliminationKernel& kernel, const double* lu, std::size_t n,
              std::size_t stride, const std::size_t* pivots, double* x, std::size_t xStride,
              double workPerThread) {
    std::vector<double*> rows(n);
    for (std::size_t i = 0; i < n; ++i)
        rows[i] = x + i * xStride;
    invertLu(kernel, lu, n, stride, pivots, rows.data(), workPerThread);
}

void invertLu(const kernels::EliminationKernel& kernel, const double* lu, std::size_t n,
              std::size_t stride, const std::size_t* pivots, double* const* x,
              double workPerThread) {
    if (n == 0) return;
    // The first column of L that holds a value other than a finite one: the unit columns right
    // of it are solved whole.
    std::size_t finite = n;
    for (std::size_t i = 1; i < n; ++i) {
        const double* l = lu + i * stride;
        for (std::size_t j = 0; j < std::min(i, finite); ++j)
            if (!std::isfinite(l[j])) finite = j;
    }
    // Unit column r is column perm[r] of the permuted identity.
    const std::vector<std::size_t> perm = swappedRows(n, pivots);
    const std::size_t strip = std::max<std::size_t>(kernel.strip, 1);
    const std::size_t width = std::min(n, solveBlockColumns(kernel));
    const std::size_t blocks = ceilDiv(n, width);
    const double work = static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(n);
    const std::size_t threads = detail::threadsFor(work, workPerThread);
    SlotBuffers buffers(std::max<std::size_t>(threads, 1), n * width);
    detail::parallelFor(blocks, threads, [&](std::size_t block, std::size_t slot) {
        const std::size_t c0 = block * width;
        const std::size_t w = std::min(n, c0 + width) - c0;
        double* const y = buffers.at(slot);
        for (std::size_t i = 0; i < n; ++i) {
            double* row = y + i * width;
            std::fill(row, row + w, 0.0);
            if (i >= c0 && i < c0 + w) row[i - c0] = 1.0;
        }
        // Each strip from the row of its first 1, while L's columns left of it are finite.
        for (std::size_t s0 = 0; s0 < w; s0 += strip) {
            const std::size_t skip = std::min(c0 + s0, finite);
            kernel.lower(lu + skip * stride + skip, stride, n - skip, y + skip * width + s0, width,
                         std::min(w - s0, strip));
        }
        kernel.upper(lu, stride, n, y, width, w);
        for (std::size_t i = 0; i < n; ++i) {
            const double* row = y + i * width;
            double* const xi = x[i];
            for (std::size_t c = 0; c < w; ++c)
                xi[perm[c0 + c]] = row[c];
        }
    });
}

void solveLuTransposed(const double* lu, std::size_t n, std::size_t stride,
                       const std::size_t* pivots, double* x) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        double s = x[i];
        for (std::size_t j = 0; j < i; ++j)
            s = s - lu[j * stride + i] * x[j];
        x[i] = s / lu[i * stride + i];
    }
    for (std::size_t i = n; i-- > 0;) {
        double s = x[i];
        for (std::size_t j = i + 1; j < n; ++j)
            s = s - lu[j * stride + i] * x[j];
        x[i] = s;
    }
    for (std::size_t k = n; k-- > 0;)
        if (pivots[k] != k) std::swap(x[k], x[pivots[k]]);
}

double luDeterminant(const double* lu, std::size_t n, std::size_t stride,
                     std::size_t swaps) noexcept {
    if (n == 0) return 1.0;
    double d = lu[0];
    for (std::size_t k = 1; k < n; ++k)
        d = d * lu[k * stride + k];
    return swaps % 2 != 0 ? -d : d;
}

double normOne(const double* a, std::size_t n, std::size_t stride) {
    std::vector<double> sums(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double* r = a + i * stride;
        for (std::size_t j = 0; j < n; ++j)
            sums[j] = sums[j] + std::fabs(r[j]);
    }
    double norm = 0.0;
    for (const double s : sums)
        if (s > norm || std::isnan(s)) norm = s;
    return norm;
}

double luReciprocalCondition(const double* lu, std::size_t n, std::size_t stride,
                             const std::size_t* pivots, double norm) {
    if (n == 0) return 1.0;
    if (norm == 0.0) return 0.0;
    const double estimate = inverseNormEstimate(lu, n, stride, pivots);
    return (1.0 / estimate) / norm;
}

}  // namespace velkar::drivers
