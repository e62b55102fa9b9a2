// The body of one level step, included by each kernel file and compiled there with that file's
// instruction set. Everything here has internal linkage and calls no shared inline function, so
// no code compiled for a wider instruction set can be merged into the portable build.
//
// Columns are split into a low group, 0 .. b - 1 with b = min(n, lowColumns) (at most 8),
// and a high group, the rest.
// A k-set S is a low part L (l elements) and a high part H; its colex rank is rank(L) plus a sum
// over H alone, so the sets that share H and l fill one contiguous block of C(b, l) values,
// ordered by rank(L). Taking out an element of H leaves a set in another block of level k - 1 with
// the same order, so those terms are one multiply and one add per value over contiguous memory,
// lane after lane. Taking out an element of L stays in the block of H at level k - 1 and follows a
// small fixed table. Every value still sees its terms in ascending column order: the low columns
// first, then the high ones.
#pragma once

#include <cstdint>

#include "Velkar/kernels/minors.h"

namespace velkar::kernels {
namespace {

// For every l-subset L of the low columns (by colex rank) and every position p in it: the colex
// rank of L without its p-th element and that element's column.
struct LowTables {
    int offset[kLowColumns + 1] = {};  // start of the entries for size l: [p * count[l] + rank]
    int count[kLowColumns + 1] = {};   // C(8, l)
    uint8_t minorRank[kLowColumns << (kLowColumns - 1)] = {};
    uint8_t column[kLowColumns << (kLowColumns - 1)] = {};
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
                    static_cast<uint8_t>(lowRank(mask & ~(1u << s)));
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

// acc[i] = acc[i] + src[i] * e (or - at an odd position), i < lanes.
inline void addTerms(double* __restrict acc, const double* __restrict src, double e, uint64_t lanes,
                     bool subtract) {
    if (subtract) {
        for (uint64_t i = 0; i < lanes; ++i)
            acc[i] = acc[i] - src[i] * e;
    } else {
        for (uint64_t i = 0; i < lanes; ++i)
            acc[i] = acc[i] + src[i] * e;
    }
}

// The same through the low tables: the minor of lane i is src[rank[i]], its element row[column[i]].
inline void addLowTerms(double* __restrict acc, const double* __restrict src,
                        const double* __restrict row, const uint8_t* rank, const uint8_t* column,
                        uint64_t lanes, bool subtract) {
    if (subtract) {
        for (uint64_t i = 0; i < lanes; ++i)
            acc[i] = acc[i] - src[rank[i]] * row[column[i]];
    } else {
        for (uint64_t i = 0; i < lanes; ++i)
            acc[i] = acc[i] + src[rank[i]] * row[column[i]];
    }
}

inline void expandLevelBody(const LevelStep& step) noexcept {
    const int n = step.n;
    const int k = step.k;
    const int b = smaller(n, smaller(larger(step.lowColumns, 0), kLowColumns));
    const int h = n - b;
    const uint64_t* binomial = step.binomial;
    const auto choose = [binomial, n](int i, int j) {
        return binomial[static_cast<unsigned>(i) * static_cast<unsigned>(n + 2) +
                        static_cast<unsigned>(j)];
    };
    const double* row = step.row;
    const double* below = step.below;
    double* out = step.out;

    int high[kMaxMinorColumns];  // the high part H, as columns, ascending
    for (int l = larger(0, k - h); l <= smaller(b, k); ++l) {
        const int hk = k - l;
        const uint64_t lanes = choose(b, l);
        for (int j = 0; j < hk; ++j)
            high[j] = b + j;
        for (;;) {
            // Block start at level k, and the block of H at level k - 1 (minors without a low
            // column).
            uint64_t start = 0, lowBlock = 0;
            for (int j = 0; j < hk; ++j) {
                start += choose(high[j], l + j + 1);
                lowBlock += choose(high[j], l + j);
            }
            double* acc = out + start;
            for (uint64_t i = 0; i < lanes; ++i)
                acc[i] = 0.0;
            for (int p = 0; p < l; ++p) {
                const int at = kLow.offset[l] + p * kLow.count[l];
                addLowTerms(acc, below + lowBlock, row, kLow.minorRank + at, kLow.column + at,
                            lanes, (p & 1) != 0);
            }
            // Without high[j]: the elements before it keep their ranks, those after it move down
            // one position.
            uint64_t before = 0, after = lowBlock;
            for (int j = 0; j < hk; ++j) {
                after -= choose(high[j], l + j);
                addTerms(acc, below + before + after, row[high[j]], lanes, ((l + j) & 1) != 0);
                before += choose(high[j], l + j + 1);
            }
            // The next high part in colex order.
            int j = 0;
            while (j < hk && high[j] + 1 == (j + 1 < hk ? high[j + 1] : n)) {
                high[j] = b + j;
                ++j;
            }
            if (j == hk) break;
            ++high[j];
        }
    }
}

}  // namespace
}  // namespace velkar::kernels
