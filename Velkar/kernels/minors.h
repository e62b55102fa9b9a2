// Determinants of minors by dynamic programming over column sets.
//
// Expanding a determinant along its first row, again and again, only ever reaches minors made of
// the last k rows of the matrix and some set of k columns. Such a minor's determinant depends on
// its column set alone, so it is computed once per set, smallest sets first: a "level" holds the
// determinants of every k-element column set for one block of k rows. Each value is formed exactly
// as the recursive expansion forms it (the 2 x 2 closed form a*d - b*c at the bottom, above it a
// running sum from +0.0 over the set's columns in ascending order, each term minor * element
// rounded, then added at even positions and subtracted at odd ones), so the results are the same
// bits as the recursion, with k * C(n, k) multiply-adds per level instead of n! in all.
//
// A level of k-sets takes C(n, k) doubles. The columns 0 .. b - 1 (b = min(n, lowColumns)) are
// the low group, the others the high group; a set S with l low columns L and high columns H sits
// at region(k, l) + rank(H) * C(b, l) + rank(L), where rank is the colex rank (the sum of
// C(s_i, i + 1), high columns counted from b) and the regions follow one another by ascending l,
// region l holding C(n - b, k - l) * C(b, l) values. levelIndex gives that position.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkar::kernels {

// The widest matrix whose level tables can be indexed at all; past it even one level of
// C(n, n / 2) doubles would exceed any address space, and the drivers throw std::bad_alloc.
inline constexpr int kMaxMinorColumns = 60;

// The columns 0 .. lowColumns - 1 form the low group of a step (see minors_step.h). The group's
// size changes only the speed, never a result; tests vary it to reach every path at small n.
inline constexpr int kLowColumns = 12;
// Asks the drivers to choose the low group's size by n.
inline constexpr int kChosenLowColumns = -1;
// Entries of the low group's tables: one per subset of the low columns and element of it.
inline constexpr int kLowTableEntries = kLowColumns << (kLowColumns - 1);

// One step up: level k from level k - 1, expanding along the row just above the rows of
// level k - 1.
struct LevelStep {
    int n = 0;                           // columns of the matrix, 3 <= n <= kMaxMinorColumns
    int k = 0;                           // the size of the sets computed, 3 <= k <= n
    const double* row = nullptr;         // the expansion row, n elements
    const double* below = nullptr;       // level k - 1, C(n, k - 1) values
    double* out = nullptr;               // level k, C(n, k) values; must not overlap below
    const uint64_t* binomial = nullptr;  // C(i, j) at [i * (n + 2) + j], 0 <= i <= n, j <= n + 1
    int lowColumns = kLowColumns;        // size of the low column group, 0 .. kLowColumns
    double* scratch = nullptr;           // lowElementEntries(n, lowColumns) doubles (see below)
    // The share of the level this call fills: the blocks (the sets of one high part and one
    // count of low columns) that start in [floor(size * part / parts), floor(size * (part + 1) /
    // parts)) of out, size being C(n, k). Since out holds the regions one after another and each
    // region's blocks by rank, a share is one stretch of the level, and shares taken in turn by
    // several threads keep them on neighbouring blocks, whose minors below they share. Each
    // value is computed exactly as by the whole step, so the parts of a level may run in any
    // order, or at once on several threads each with its own scratch, and together give the
    // whole level's bits. A part at or beyond parts fills nothing.
    uint64_t part = 0;
    uint64_t parts = 1;
    // Whether scratch already holds what an earlier call of this same level (the same row, k, n
    // and low group) left in it, or what lowElementTable gives for this row, n and low group;
    // the step then only reads it, so one ready scratch may serve many steps at once.
    bool scratchReady = false;
};

// The doubles a step's scratch needs for n columns and this low group (b of them, b = min(n,
// lowColumns)): b * 2^(b - 1), at most kLowTableEntries.
std::size_t lowElementEntries(int n, int lowColumns) noexcept;

// Fills scratch (lowElementEntries(n, lowColumns) doubles) with what a step of any level that
// expands along row (n elements) with this low group keeps there, so that every step along that
// row can be given it ready.
void lowElementTable(const double* row, int n, int lowColumns, double* scratch) noexcept;

// The position of the set of columns given by the bits of columns in its level, for a step with
// this low group size and the binomial table of LevelStep.
uint64_t levelIndex(int n, int lowColumns, const uint64_t* binomial, uint64_t columns) noexcept;

// A level step of one instruction set (the kernel table, kernel_set.h, holds one per set): the
// portable step and the same code compiled for AVX2 (without fused multiply-add) give the same
// bits.
using ExpandLevel = void (*)(const LevelStep& step) noexcept;

}  // namespace velkar::kernels
