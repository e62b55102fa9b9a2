// The driver of the determinant's and the inverse's subset program: it climbs the levels for a
// determinant or for every minor of a matrix, each level one step of the set's level kernel
// (kernels/minors.h), and shares the large levels among threads. Not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "Velkar/detail/handoff.h"
#include "Velkar/kernels/minors.h"

namespace velkar::drivers {

using kernels::ExpandLevel;
using kernels::kChosenLowColumns;

// The multiply-adds a thread should get of a level for sharing the level out to pay for the
// hand-off (the pool's table, detail/handoff.h).
inline constexpr double kLevelWorkPerThread = detail::kLevelHandOff.units();

// The largest n whose determinant's levels and row scratch, and whose minors' four levels and
// rows' scratch, lie in a buffer that each thread keeps from one call to the next (at most
// 2 * C(16, 8) + 10 * 2^9 doubles, 241 KiB, for a determinant and 4 * C(16, 8) + 16 * 10 * 2^9,
// 1.03 MiB, for the minors, with the chosen low group), so that such a determinant or inverse
// allocates nothing but on the thread's first call of its size.
inline constexpr int kKeptLevelColumns = 16;

// The determinant of the n x n row-major matrix a (n * n elements, n >= 0) by the recursive
// expansion along the first row, computed level by level. Time grows as n * 2^(n - 1)
// multiply-adds, memory as two levels of C(n, n / 2) doubles (43 MB at n = 24), with the
// scratch of each row besides (lowElementEntries doubles, at most 192 KiB). A level of more
// than workPerThread multiply-adds per thread is shared among the pool's threads
// (detail::threadsFor) in parts that each give the whole step's bits, so every thread count
// gives the same result; tests lower workPerThread to share the levels of small matrices.
// Throws std::bad_alloc when the levels cannot be allocated (always for n > kMaxMinorColumns).
double expansionDeterminant(std::span<const double> a, int n, ExpandLevel expand,
                            int lowColumns = kChosenLowColumns,
                            double workPerThread = kLevelWorkPerThread);

// The determinant of every minor (r, c) of a (row r and column c taken out), written to
// minors[r * n + c], and the determinant of a itself as the result; the same bits as expanding
// each one recursively. Minors that keep the rows below a skipped row share the levels of the
// determinant. Time grows about as n^2 * 2^(n - 2) multiply-adds, memory as four levels of
// C(n, n / 2) doubles and the rows' scratch. Levels are shared as by expansionDeterminant.
// Throws std::bad_alloc as expansionDeterminant does.
double expansionMinors(std::span<const double> a, int n, std::span<double> minors,
                       ExpandLevel expand, int lowColumns = kChosenLowColumns,
                       double workPerThread = kLevelWorkPerThread);

// The doubles that expansionDeterminant (levels = 2) or expansionMinors (levels = 4) of an
// n x n matrix allocates with the chosen low group: for n >= 3, the binomial table of
// (n + 1) * (n + 2) entries, the rows' scratch (n * lowElementEntries) and `levels` level buffers
// of C(n, n / 2) doubles each; 0 for n < 3, which need none. For n > kMaxMinorColumns, where
// both throw std::bad_alloc, the count that they would need, rounded, saturating at UINT64_MAX.
// (A level buffer of half a huge page or more is mapped in whole huge pages, not counted here.)
uint64_t expansionDoubles(int n, int levels) noexcept;

}  // namespace velkar::drivers
