// The body of one level step, included by each kernel file and compiled there with that file's
// instruction set. Everything here has internal linkage and calls no shared inline function, so
// no code compiled for a wider instruction set can be merged into the portable build.
//
// The layout of a level (minors.h): a k-set S is a low part L of l columns among 0 .. b - 1 and a
// high part H of the rest; the sets of one l form a region, and within it the sets that share H
// one block of C(b, l) values, ordered by the colex rank of L. Taking out an element of H leaves
// a set in another block of the same region of level k - 1, in the same order, so those terms are
// one multiply and one add per value over contiguous memory. Taking out an element of L leaves
// the block of H in the region l - 1 of level k - 1, reached through a small fixed table. The
// values of a block are computed a few vectors at a time, held in registers through every term;
// each sees its terms in ascending column order (the low columns, then the high ones).
#pragma once

#include <cstdint>

#include "Velkar/kernels/minors.h"

namespace velkar::kernels {
namespace {

// For every l-subset L of the low columns (by colex rank) and every position p in it: the colex
// rank of L without its p-th element and that element's column.
struct LowTables {
    int offset[kLowColumns + 1] = {};  // start of the entries for size l: [p * count[l] + rank]
    int count[kLowColumns + 1] = {};   // C(kLowColumns, l)
    uint16_t minorRank[kLowTableEntries] = {};
    uint8_t column[kLowTableEntries] = {};
};

constexpr int lowRank(unsigned mask) {
    // Colex rank of the set of bits in mask: sum of C(s_i, i + 1).
    int rank = 0, i = 0;
    for (int s = 0; s < kLowColumns; ++s) {
        if ((mask >> s & 1u) == 0) continue;
        int c = 1;  // C(s, i + 1)
        if (s < i + 1) {
            c = 0;
        } else {
            for (int t = 0; t < i + 1; ++t)
                c = c * (s - t) / (t + 1);
        }
        rank += c;
        ++i;
    }
    return rank;
}

constexpr LowTables makeLowTables() {
    LowTables t;
    int offset = 0;
    for (int l = 0; l <= kLowColumns; ++l) {
        int count = 0;
        for (unsigned mask = 0; mask < (1u << kLowColumns); ++mask)
            if (__builtin_popcount(mask) == l) ++count;
        t.count[l] = count;
        t.offset[l] = offset;
        for (unsigned mask = 0; mask < (1u << kLowColumns); ++mask) {
            if (__builtin_popcount(mask) != l) continue;
            const int rank = lowRank(mask);
            int p = 0;
            for (int s = 0; s < kLowColumns; ++s) {
                if ((mask >> s & 1u) == 0) continue;
                t.minorRank[offset + p * count + rank] =
                    static_cast<uint16_t>(lowRank(mask & ~(1u << s)));
                t.column[offset + p * count + rank] = static_cast<uint8_t>(s);
                ++p;
            }
        }
        offset += l * count;
    }
    return t;
}

constexpr LowTables kLow = makeLowTables();

inline int smaller(int x, int y) {
    return x < y ? x : y;
}
inline int larger(int x, int y) {
    return x > y ? x : y;
}

// C(b, l), and where the row's elements for the sets of l low columns start in a step's scratch
// with a low group of b columns (the sets of fewer columns first, l * C(b, l) elements for each
// l), for 0 <= l <= b <= kLowColumns.
struct ElementTables {
    int lanes[kLowColumns + 1][kLowColumns + 1] = {};
    int offset[kLowColumns + 1][kLowColumns + 1] = {};
};

constexpr ElementTables makeElementTables() {
    ElementTables t;
    for (int b = 0; b <= kLowColumns; ++b) {
        int offset = 0;
        for (int l = 0; l <= b; ++l) {
            int lanes = 1;
            for (int i = 0; i < l; ++i)
                lanes = lanes * (b - i) / (i + 1);
            t.lanes[b][l] = lanes;
            t.offset[b][l] = offset;
            offset += l * lanes;
        }
    }
    return t;
}

constexpr ElementTables kElements = makeElementTables();

// The row's element for every low term of the sets of l = lFrom .. lTo low columns, with a low
// group of b columns: at[kElements.offset[b][l] + p * C(b, l) + rank] is the element in the column
// of the p-th low column of the set of that rank (the sets of l columns below b are the first
// C(b, l) of the tables, in colex order).
inline void fillLowElements(const double* row, int b, int lFrom, int lTo, double* at) noexcept {
    for (int l = lFrom; l <= lTo; ++l) {
        const int lanes = kElements.lanes[b][l];
        double* const elements = at + kElements.offset[b][l];
        for (int p = 0; p < l; ++p) {
            const uint8_t* const column = kLow.column + kLow.offset[l] + p * kLow.count[l];
            for (int i = 0; i < lanes; ++i)
                elements[p * lanes + i] = row[column[i]];
        }
    }
}

// The step itself, compiled only where VELKAR_LEVEL_WIDTH names the including set's level step
// width; the drivers include this file for the tables above alone.
#if defined(VELKAR_LEVEL_WIDTH)

// Doubles, one lane per set, as many as the including set's geometry gives (its levelWidth),
// named by VELKAR_LEVEL_WIDTH before the include; every operation on it is the lane-wise IEEE
// operation, so a lane gets the same bits as scalar code.
constexpr int kWidth = VELKAR_LEVEL_WIDTH;
static_assert(kWidth >= 1 && (kWidth & (kWidth - 1)) == 0, "a level step's width is a power of 2");
typedef double Vec __attribute__((vector_size(kWidth * sizeof(double))));

inline Vec zeros() {
    Vec v;
    for (int i = 0; i < kWidth; ++i)
        v[i] = 0.0;
    return v;
}

inline Vec load(const double* p) {
    Vec v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

inline void store(double* p, Vec v) {
    __builtin_memcpy(p, &v, sizeof v);
}

// The terms of one block: the sets with high part H and l low columns.
struct Block {
    int l = 0;
    int hk = 0;                          // elements of H
    const double* lowMinors = nullptr;   // block of H at level k - 1 (l - 1 low columns)
    const uint16_t* lowRank = nullptr;   // [p * stride + lane]: rank of L without its p-th column
    const double* lowElement = nullptr;  // [p * lanes + lane]: the row's element there
    uint64_t stride = 0;
    uint64_t lanes = 0;                          // the block's values: C(b, l)
    const double* highMinors[kMaxMinorColumns];  // block of H without its j-th column
    double highElement[kMaxMinorColumns];
};

// Lanes first .. first + kWidth * V - 1 of a block, held in registers through all the terms: the
// low columns first, in ascending order, then the high ones.
template <int V>
inline void vectorLanes(const Block& block, uint64_t first, double* out) {
    Vec acc[V];
    for (int v = 0; v < V; ++v)
        acc[v] = zeros();
    for (int p = 0; p < block.l; ++p) {
        const uint16_t* rank = block.lowRank + static_cast<uint64_t>(p) * block.stride + first;
        const double* element = block.lowElement + static_cast<uint64_t>(p) * block.lanes + first;
        const double* w = block.lowMinors;
        for (int v = 0; v < V; ++v) {
            const uint16_t* r = rank + kWidth * v;
            Vec minor;
            for (int i = 0; i < kWidth; ++i)
                minor[i] = w[r[i]];
            const Vec t = minor * load(element + kWidth * v);
            acc[v] = (p & 1) != 0 ? acc[v] - t : acc[v] + t;
        }
    }
    for (int j = 0; j < block.hk; ++j) {
        const double* minors = block.highMinors[j] + first;
        const double e = block.highElement[j];
        const bool subtract = ((block.l + j) & 1) != 0;
        for (int v = 0; v < V; ++v) {
            const Vec t = load(minors + kWidth * v) * e;
            acc[v] = subtract ? acc[v] - t : acc[v] + t;
        }
    }
    for (int v = 0; v < V; ++v)
        store(out + first + kWidth * v, acc[v]);
}

// The same for the last lanes (fewer than kWidth), one double each.
inline void scalarLanes(const Block& block, uint64_t first, uint64_t count, double* out) {
    double acc[kWidth];
    for (int i = 0; i < kWidth; ++i)
        acc[i] = 0.0;
    for (int p = 0; p < block.l; ++p) {
        const uint64_t at = static_cast<uint64_t>(p) * block.stride + first;
        const uint64_t elementAt = static_cast<uint64_t>(p) * block.lanes + first;
        for (uint64_t i = 0; i < count; ++i) {
            const double t =
                block.lowMinors[block.lowRank[at + i]] * block.lowElement[elementAt + i];
            acc[i] = (p & 1) != 0 ? acc[i] - t : acc[i] + t;
        }
    }
    for (int j = 0; j < block.hk; ++j) {
        const bool subtract = ((block.l + j) & 1) != 0;
        for (uint64_t i = 0; i < count; ++i) {
            const double t = block.highMinors[j][first + i] * block.highElement[j];
            acc[i] = subtract ? acc[i] - t : acc[i] + t;
        }
    }
    for (uint64_t i = 0; i < count; ++i)
        out[first + i] = acc[i];
}

inline void expandLevelBody(const LevelStep& step) noexcept {
    const int n = step.n;
    const int k = step.k;
    const int b = smaller(n, smaller(larger(step.lowColumns, 0), kLowColumns));
    const int h = n - b;
    const uint64_t* binomial = step.binomial;
    const auto choose = [binomial, n](int i, int j) {
        return j < 0 ? 0
                     : binomial[static_cast<unsigned>(i) * static_cast<unsigned>(n + 2) +
                                static_cast<unsigned>(j)];
    };
    // Start of region l of level size: the regions of fewer low columns come first.
    const auto region = [&](int size, int l) {
        uint64_t start = 0;
        for (int m = 0; m < l; ++m)
            start += choose(h, size - m) * choose(b, m);
        return start;
    };
    const double* row = step.row;
    double* out = step.out;
    const int lFirst = larger(0, k - h);
    const int lLast = smaller(b, k);

    // This call's share of the level: the blocks that start in [shareStart(part),
    // shareStart(part + 1)) of out, which runs through the regions in ascending l and through
    // each region's blocks by rank, so that a share is one stretch of the level.
    const uint64_t part = step.part;
    const uint64_t parts = step.parts > 0 ? step.parts : 1;
    const uint64_t size = choose(n, k);
    const auto shareStart = [&](uint64_t at) {
        // floor(size * at / parts) without overflow: at <= parts and size % parts < parts.
        return size / parts * at + size % parts * at / parts;
    };
    const uint64_t shareFirst = part < parts ? shareStart(part) : size;
    const uint64_t shareEnd = part < parts ? shareStart(part + 1) : size;
    // The blocks of region l, starting at regionStart with `lanes` values each, that start
    // before `at`: ceil((at - regionStart) / lanes), within [0, count].
    const auto blocksBefore = [&](uint64_t at, uint64_t regionStart, uint64_t lanes,
                                  uint64_t count) -> uint64_t {
        if (at <= regionStart) return 0;
        const uint64_t blocks = (at - regionStart + lanes - 1) / lanes;
        return blocks < count ? blocks : count;
    };

    // The row's element for every entry of the low tables in use, laid out as the tables: for
    // every region of the level, whatever this call's share, so that later parts can reuse them.
    double* const lowElement = step.scratch;
    if (!step.scratchReady) fillLowElements(row, b, larger(lFirst, 1), lLast, lowElement);

    Block block;
    int high[kMaxMinorColumns];  // H as high columns counted from b, ascending
    for (int l = lFirst; l <= lLast; ++l) {
        const int hk = k - l;
        const uint64_t lanes = choose(b, l);
        const uint64_t lowLanes = l > 0 ? choose(b, l - 1) : 0;
        const uint64_t outStart = region(k, l);
        const uint64_t count = choose(h, hk);
        const uint64_t firstRank = blocksBefore(shareFirst, outStart, lanes, count);
        uint64_t blocks = blocksBefore(shareEnd, outStart, lanes, count) - firstRank;
        if (blocks == 0) continue;
        double* const outRegion = out + outStart;
        const double* const highRegion = step.below + region(k - 1, l);
        const double* const lowRegion = l > 0 ? step.below + region(k - 1, l - 1) : nullptr;
        block.l = l;
        block.hk = hk;
        block.stride = static_cast<uint64_t>(kLow.count[l]);
        block.lowRank = kLow.minorRank + kLow.offset[l];
        block.lanes = lanes;
        block.lowElement = lowElement + kElements.offset[b][l];
        // The high part of colex rank firstRank: from the top, the largest column c with
        // C(c, j + 1) within what is left of the rank.
        uint64_t left = firstRank;
        for (int j = hk - 1; j >= 0; --j) {
            int c = j;
            while (c + 1 < h && choose(c + 1, j + 1) <= left)
                ++c;
            high[j] = c;
            left -= choose(c, j + 1);
        }
        for (;;) {
            uint64_t rank = 0;  // colex rank of H among the hk-sets of high columns
            for (int j = 0; j < hk; ++j)
                rank += choose(high[j], j + 1);
            if (l > 0) block.lowMinors = lowRegion + rank * lowLanes;
            // Without high[j]: the elements before it keep their ranks, those after it move down
            // one position.
            uint64_t before = 0, after = 0;
            for (int j = 0; j < hk; ++j)
                after += choose(high[j], j);
            for (int j = 0; j < hk; ++j) {
                after -= choose(high[j], j);
                block.highMinors[j] = highRegion + (before + after) * lanes;
                block.highElement[j] = row[b + high[j]];
                before += choose(high[j], j + 1);
            }
            double* values = outRegion + rank * lanes;
            uint64_t first = 0;
            for (; first + 4 * kWidth <= lanes; first += 4 * kWidth)
                vectorLanes<4>(block, first, values);
            if (first + 2 * kWidth <= lanes) {
                vectorLanes<2>(block, first, values);
                first += 2 * kWidth;
            }
            if (first + kWidth <= lanes) {
                vectorLanes<1>(block, first, values);
                first += kWidth;
            }
            if (first < lanes) scalarLanes(block, first, lanes - first, values);

            // The next high part in colex order.
            if (--blocks == 0) break;
            int j = 0;
            while (j < hk && high[j] + 1 == (j + 1 < hk ? high[j + 1] : h)) {
                high[j] = j;
                ++j;
            }
            if (j == hk) break;
            ++high[j];
        }
    }
}

#endif  // VELKAR_LEVEL_WIDTH

}  // namespace
}  // namespace velkar::kernels
