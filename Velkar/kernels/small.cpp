// Small square matrices: the expansion written out for n <= 6 (its minors for n <= 4), a table of
// column sets on the stack up to n = 8, and the elimination in place.
#include "Velkar/kernels/small.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include <emmintrin.h>

namespace velkar::kernels {
namespace {

// The determinant of the K x K matrix of rows[0 .. K - 1] and the columns cols[0 .. K - 1]
// (ascending), expanded along its first row; K is known here, so the loops unroll into
// straight-line code.
template <int K>
inline double expand(const double* const* rows, const int* cols) noexcept {
    if constexpr (K == 0) {
        return 1.0;
    } else if constexpr (K == 2) {
        const double a = rows[0][cols[0]], b = rows[0][cols[1]];
        const double c = rows[1][cols[0]], d = rows[1][cols[1]];
        return a * d - b * c;
    } else {
        double sum = 0.0;
        for (int i = 0; i < K; ++i) {
            int rest[K > 1 ? K - 1 : 1];
            for (int j = 0, p = 0; j < K; ++j)
                if (j != i) rest[p++] = cols[j];
            const double t = expand<K - 1>(rows + 1, rest) * rows[0][cols[i]];
            sum = i % 2 == 0 ? sum + t : sum - t;
        }
        return sum;
    }
}

constexpr int kAllColumns[kSmallSubsets] = {0, 1, 2, 3, 4, 5, 6, 7};

double expandRows(const double* const* rows, int n) noexcept {
    switch (n) {
        case 0:
            return expand<0>(rows, kAllColumns);
        case 1:
            return expand<1>(rows, kAllColumns);
        case 2:
            return expand<2>(rows, kAllColumns);
        case 3:
            return expand<3>(rows, kAllColumns);
        default:
            return expand<4>(rows, kAllColumns);
    }
}

// The next larger set of the same number of columns (mask != 0).
inline unsigned nextSet(unsigned mask) noexcept {
    const unsigned low = mask & (0u - mask);
    const unsigned ripple = mask + low;
    return (((ripple ^ mask) >> 2) >> std::countr_zero(mask)) | ripple;
}

// One level of the column sets: value[mask] for every set of K of the N columns, expanded along
// row: a sum from +0.0 over the set's columns ascending of value[set without the column] times
// the row's element, added at even positions and subtracted at odd ones. K is known here, so
// each set's sum unrolls.
template <int N, int K>
void fillLevel(const double* row, double* value) noexcept {
    constexpr unsigned end = 1u << N;
    for (unsigned mask = (1u << K) - 1; mask < end; mask = nextSet(mask)) {
        double sum = 0.0;
        unsigned rest = mask;
        for (int position = 0; position < K; ++position, rest &= rest - 1) {
            const int c = std::countr_zero(rest);
            const double t = value[mask & ~(1u << c)] * row[c];
            sum = position % 2 == 0 ? sum + t : sum - t;
        }
        value[mask] = sum;
    }
}

// The levels K ... N from the first one asked for: level k is filled when from <= k <= m.
template <int N, int K>
void fillLevels(const double* const* rows, int m, int from, double* value) noexcept {
    if constexpr (K <= N) {
        if (K >= from && K <= m) fillLevel<N, K>(rows[m - K], value);
        fillLevels<N, K + 1>(rows, m, from, value);
    }
}

// The determinants of column sets of N columns: value[mask] for every set of k columns with
// from <= k <= m (and k >= 2), the set expanded along rows[m - k], the row just above the k rows
// below it, as the recursion reaches it. Level after level, so the sets one column smaller are
// ready, either computed here or given in value beforehand.
template <int N>
void fillSubsetsOf(const double* const* rows, int m, int from, double* value) noexcept {
    if (from <= 2 && m >= 2) {
        const double* upper = rows[m - 2];
        const double* lower = rows[m - 1];
        for (int first = 0; first < N; ++first)
            for (int second = first + 1; second < N; ++second)
                value[(1u << first) | (1u << second)] =
                    upper[first] * lower[second] - upper[second] * lower[first];
    }
    fillLevels<N, 3>(rows, m, from, value);
}

// The same for 5 <= n <= kSmallSubsets columns.
void fillSubsets(const double* const* rows, int m, int n, int from, double* value) noexcept {
    switch (n) {
        case 5:
            return fillSubsetsOf<5>(rows, m, from, value);
        case 6:
            return fillSubsetsOf<6>(rows, m, from, value);
        case 7:
            return fillSubsetsOf<7>(rows, m, from, value);
        default:
            return fillSubsetsOf<8>(rows, m, from, value);
    }
}

}  // namespace

double smallDeterminantOfRows(const double* const* rows, int n) noexcept {
    switch (n) {
        case 0:
            return fixedDeterminant<0>(rows);
        case 1:
            return fixedDeterminant<1>(rows);
        case 2:
            return fixedDeterminant<2>(rows);
        case 3:
            return fixedDeterminant<3>(rows);
        case 4:
            return fixedDeterminant<4>(rows);
        case 5:
            return fixedDeterminant<5>(rows);
        case 6:
            return fixedDeterminant<6>(rows);
        default:
            break;
    }
    double value[1u << kSmallSubsets];
    fillSubsets(rows, n, n, 2, value);
    return value[(1u << n) - 1];
}

double smallMinors(const double* a, int n, double* minors) noexcept {
    const double* rows[kSmallMinors];
    for (int i = 0; i < n; ++i)
        rows[i] = a + i * n;
    if (n <= kSmallExpansion) {
        // The rows left in each minor are taken from a itself: read from rows here, once the
        // loops are unrolled for every n, g++ can no longer tell that only the n set ones are.
        const double* without[kSmallExpansion];
        for (int r = 0; r < n; ++r) {
            for (int i = 0, p = 0; i < n; ++i)
                if (i != r) without[p++] = a + i * n;
            for (int c = 0; c < n; ++c) {
                int cols[kSmallExpansion];
                for (int j = 0, p = 0; j < n; ++j)
                    if (j != c) cols[p++] = j;
                double m;
                switch (n) {
                    case 1:
                        m = expand<0>(without, cols);
                        break;
                    case 2:
                        m = expand<1>(without, cols);
                        break;
                    case 3:
                        m = expand<2>(without, cols);
                        break;
                    default:
                        m = expand<3>(without, cols);
                        break;
                }
                minors[r * n + c] = m;
            }
        }
        return expandRows(rows, n);
    }
    // The determinant's table holds every set of the last k rows. A minor without row r keeps
    // the rows below r as they are, so its sets of up to n - 1 - r columns are the determinant's;
    // only the larger ones, expanded along the rows above r, are computed again.
    double whole[1u << kSmallMinors];
    fillSubsets(rows, n, n, 2, whole);
    const unsigned all = (1u << n) - 1;
    double value[1u << kSmallMinors];
    for (int r = 0; r < n; ++r) {
        const double* without[kSmallMinors];
        for (int i = 0, p = 0; i < n; ++i)
            if (i != r) without[p++] = rows[i];
        std::copy(whole, whole + (all + 1), value);
        fillSubsets(without, n - 1, n, n - r, value);
        for (int c = 0; c < n; ++c)
            minors[r * n + c] = value[all & ~(1u << c)];
    }
    return whole[all];
}

bool smallFactor(double* a, std::size_t n, std::size_t stride, uint8_t* pivots,
                 std::size_t& swaps) noexcept {
    swaps = 0;
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t p = k;
        double largest = std::fabs(a[k * stride + k]);
        for (std::size_t i = k + 1; i < n; ++i) {
            const double magnitude = std::fabs(a[i * stride + k]);
            if (magnitude > largest) {
                p = i;
                largest = magnitude;
            }
        }
        pivots[k] = static_cast<uint8_t>(p);
        if (p != k) {
            std::swap_ranges(a + k * stride, a + k * stride + n, a + p * stride);
            ++swaps;
        }
        const double* const top = a + k * stride;
        const double pivot = top[k];
        if (pivot == 0.0) return false;
        // The multipliers first: independent divisions that overlap, then the updates, two
        // columns to an instruction (each lane rounds its product, then subtracts it).
        for (std::size_t i = k + 1; i < n; ++i)
            a[i * stride + k] = a[i * stride + k] / pivot;
        for (std::size_t i = k + 1; i < n; ++i) {
            double* const row = a + i * stride;
            const double l = row[k];
            const __m128d lanes = _mm_set1_pd(l);
            std::size_t j = k + 1;
            for (; j + 2 <= n; j += 2)
                _mm_storeu_pd(row + j, _mm_sub_pd(_mm_loadu_pd(row + j),
                                                  _mm_mul_pd(lanes, _mm_loadu_pd(top + j))));
            if (j < n) row[j] = row[j] - l * top[j];
        }
    }
    return true;
}

namespace {

// The substitutions of one column held side by side in y, for n given at run time or, as a
// std::integral_constant, known here: the loops then unroll whole and, inlined into a function
// that holds y in a local array, keep its values in registers.
template <class Size>
[[gnu::always_inline]] inline void substituteColumnIn(const double* lu, Size n, std::size_t stride,
                                                      double* y) noexcept {
    const std::size_t size = n;
    // Each y(i) a running value while its row of the factors is read.
#pragma GCC unroll 16
    for (std::size_t i = 1; i < size; ++i) {
        const double* const l = lu + i * stride;
        double v = y[i];
#pragma GCC unroll 16
        for (std::size_t j = 0; j < i; ++j)
            v = v - l[j] * y[j];
        y[i] = v;
    }
#pragma GCC unroll 16
    for (std::size_t k = 0; k < size; ++k) {
        const std::size_t i = size - 1 - k;
        const double* const u = lu + i * stride;
        double v = y[i];
#pragma GCC unroll 16
        for (std::size_t j = i + 1; j < size; ++j)
            v = v - u[j] * y[j];
        y[i] = v / u[i];
    }
}

// The same for N known here, on a copy of y in registers: in the loops with n given at run time
// each y(i) of the back substitution went to memory after its division and came back for the
// next row's first step, on the one chain that the back substitution is.
template <std::size_t N>
void substituteColumnOf(const double* lu, std::size_t stride, double* y) noexcept {
    double v[N];
#pragma GCC unroll 16
    for (std::size_t i = 0; i < N; ++i)
        v[i] = y[i];
    substituteColumnIn(lu, std::integral_constant<std::size_t, N>{}, stride, v);
#pragma GCC unroll 16
    for (std::size_t i = 0; i < N; ++i)
        y[i] = v[i];
}

// substituteColumnOf<n> for the n among N + 1...; false for any other n.
template <std::size_t... N>
bool substituteColumnFixed(const double* lu, std::size_t n, std::size_t stride, double* y,
                           std::index_sequence<N...>) noexcept {
    return ((n == N + 1 ? (substituteColumnOf<N + 1>(lu, stride, y), true) : false) || ...);
}

}  // namespace

void smallSubstituteColumn(const double* lu, std::size_t n, std::size_t stride,
                           double* y) noexcept {
    // Every n up to the small limit written out for its n.
    if (!substituteColumnFixed(lu, n, stride, y, std::make_index_sequence<kSmallElimination>{}))
        substituteColumnIn(lu, n, stride, y);
}

void smallSubstitute(const double* lu, std::size_t n, std::size_t stride, double* const* x,
                     std::size_t m) noexcept {
    if (m == 1) {
        // One column: its values side by side, the same steps in the same order.
        double y[kSmallElimination];
        for (std::size_t i = 0; i < n; ++i)
            y[i] = x[i][0];
        smallSubstituteColumn(lu, n, stride, y);
        for (std::size_t i = 0; i < n; ++i)
            x[i][0] = y[i];
        return;
    }
    for (std::size_t i = 1; i < n; ++i) {
        const double* const l = lu + i * stride;
        double* const xi = x[i];
        for (std::size_t j = 0; j < i; ++j) {
            const double f = l[j];
            const double* const xj = x[j];
            for (std::size_t c = 0; c < m; ++c)
                xi[c] = xi[c] - f * xj[c];
        }
    }
    for (std::size_t i = n; i-- > 0;) {
        const double* const u = lu + i * stride;
        double* const xi = x[i];
        for (std::size_t j = i + 1; j < n; ++j) {
            const double f = u[j];
            const double* const xj = x[j];
            for (std::size_t c = 0; c < m; ++c)
                xi[c] = xi[c] - f * xj[c];
        }
        const double d = u[i];
        for (std::size_t c = 0; c < m; ++c)
            xi[c] = xi[c] / d;
    }
}

void smallProductRow(const double* a, const double* b, std::size_t depth, std::size_t columns,
                     double* c) noexcept {
    static_assert(kSmallProduct == 4);
    // Two pairs of columns; each lane is one element's sum, the product rounded, then added.
    __m128d low = _mm_setzero_pd();
    __m128d high = _mm_setzero_pd();
    for (std::size_t k = 0; k < depth; ++k) {
        const __m128d x = _mm_set1_pd(a[k]);
        const double* const bk = b + k * kSmallProduct;
        low = _mm_add_pd(_mm_mul_pd(_mm_loadu_pd(bk), x), low);
        high = _mm_add_pd(_mm_mul_pd(_mm_loadu_pd(bk + 2), x), high);
    }
    double s[kSmallProduct];
    _mm_storeu_pd(s, low);
    _mm_storeu_pd(s + 2, high);
    for (std::size_t j = 0; j < columns; ++j)
        c[j] = s[j];
}

}  // namespace velkar::kernels
