// The AVX-512 kernel of the small product: a product of at most 16 rows, steps of k and columns
// with its whole result (or half of it, past 12 rows of 13 to 16 columns) in zmm accumulators:
// a vector of eight columns a row, then the last columns under the mask of their lanes, two
// rows to a vector where they are four or fewer.
//
// Each step of k loads row k of B once, broadcasts each row's element of A in turn, and for each
// accumulator multiplies and then adds: vmulpd, then vaddpd, never a fused multiply-add. Steps run
// strictly in ascending k, from +0.0, as every product kernel's (kernels/product.h). A lane past
// the columns is never read from B nor written to C.
#include <immintrin.h>

#include <utility>

#include "Velkar/kernels/isa_kernels.h"

namespace velkar::kernels {
namespace {

constexpr int kLanes = 8;

// The most accumulators one pass holds, which leaves registers for row k of B and the
// broadcasts.
constexpr int kAccumulators = 24;

// Rows rows of C (row r at c[r]) over depth steps of k: Whole vectors of eight columns
// (0 or 1) a row, then the last columns, as many as the lanes of last. Paired (at most four last
// columns): the last columns of two rows share one vector, the upper row's in the low four lanes,
// the lower row's in the high four, each lane still one element's sum; so a 12 x 12 product takes
// 18 vectors a step of k, not 24.
template <int Rows, int Whole, bool Paired>
void rowsOfC(std::size_t depth, const double* const* a, const double* const* b, double* const* c,
             __mmask8 last) noexcept {
    constexpr int kPairs = (Rows + 1) / 2;
    constexpr int kLast = Paired ? kPairs : Rows;
    static_assert(Rows * Whole + kLast <= kAccumulators);
    __m512d whole[Whole > 0 ? Rows : 1];
    __m512d part[kLast];
#pragma GCC unroll 16
    for (int r = 0; r < Rows; ++r)
        whole[Whole > 0 ? r : 0] = _mm512_setzero_pd();
#pragma GCC unroll 16
    for (int p = 0; p < kLast; ++p)
        part[p] = _mm512_setzero_pd();
    const double* row[Rows];
#pragma GCC unroll 16
    for (int r = 0; r < Rows; ++r)
        row[r] = a[r];
    const __m512i lowHalfTwice = _mm512_set_epi64(3, 2, 1, 0, 3, 2, 1, 0);
    const __m512i highHalfLow = _mm512_set_epi64(7, 6, 5, 4, 7, 6, 5, 4);
    for (std::size_t k = 0; k < depth; ++k) {
        const double* const bk = b[k];
        [[maybe_unused]] const __m512d first =
            Whole > 0 ? _mm512_loadu_pd(bk) : _mm512_setzero_pd();
        __m512d rest = _mm512_maskz_loadu_pd(last, bk + kLanes * Whole);
        if constexpr (Paired) rest = _mm512_maskz_permutexvar_pd(0xFF, lowHalfTwice, rest);
        __m512d x[Rows];
#pragma GCC unroll 16
        for (int r = 0; r < Rows; ++r) {
            x[r] = _mm512_set1_pd(row[r][k]);
            if constexpr (Whole > 0) whole[r] = _mm512_add_pd(whole[r], _mm512_mul_pd(x[r], first));
            if constexpr (!Paired) part[r] = _mm512_add_pd(part[r], _mm512_mul_pd(x[r], rest));
        }
        if constexpr (Paired) {
#pragma GCC unroll 8
            for (int p = 0; p < kPairs; ++p) {
                // Row 2p's element in the low half, row 2p + 1's in the high one.
                const __m512d pair = 2 * p + 1 < Rows
                                         ? _mm512_mask_blend_pd(0xF0, x[2 * p], x[2 * p + 1])
                                         : x[2 * p];
                part[p] = _mm512_add_pd(part[p], _mm512_mul_pd(pair, rest));
            }
        }
    }
#pragma GCC unroll 16
    for (int r = 0; r < Rows; ++r) {
        double* const out = c[r];
        if constexpr (Whole > 0) _mm512_storeu_pd(out, whole[r]);
        __m512d tail;
        if constexpr (!Paired)
            tail = part[r];
        else if (r % 2 == 0)
            tail = part[r / 2];
        else
            tail = _mm512_maskz_permutexvar_pd(0xFF, highHalfLow, part[r / 2]);
        _mm512_mask_storeu_pd(out + kLanes * Whole, last, tail);
    }
}

using RowsKernel = void (*)(std::size_t, const double* const*, const double* const*, double* const*,
                            __mmask8) noexcept;

// rowsOfC<1, ...> ... rowsOfC<sizeof...(I), ...>, indexed by rows - 1.
template <int Whole, bool Paired, class Sequence>
struct ByRows;
template <int Whole, bool Paired, std::size_t... I>
struct ByRows<Whole, Paired, std::index_sequence<I...>> {
    static constexpr RowsKernel kernel[] = {&rowsOfC<static_cast<int>(I) + 1, Whole, Paired>...};
};

// The most rows of one pass with a whole vector and a last one of their own: 24 accumulators.
constexpr int kRowsOfTwo = kAccumulators / 2;

template <int Whole, bool Paired, int Most = static_cast<int>(kSmallProductSide)>
constexpr const RowsKernel* kRows = ByRows<Whole, Paired, std::make_index_sequence<Most>>::kernel;

}  // namespace

void smallProductAvx512(std::size_t rows, std::size_t depth, std::size_t columns,
                        const double* const* a, const double* const* b, double* const* c) noexcept {
    static_assert(kSmallProductSide == 2 * kLanes);
    constexpr std::size_t kHalf = kLanes / 2;
    const std::size_t whole = columns > static_cast<std::size_t>(kLanes) ? 1 : 0;
    const std::size_t lastColumns = columns - kLanes * whole;
    const auto last = static_cast<__mmask8>((1u << lastColumns) - 1u);
    if (lastColumns <= kHalf)
        return (whole ? kRows<1, true> : kRows<0, true>)[rows - 1](depth, a, b, c, last);
    if (whole == 0) return kRows<0, false>[rows - 1](depth, a, b, c, last);
    if (rows <= static_cast<std::size_t>(kRowsOfTwo))
        return kRows<1, false, kRowsOfTwo>[rows - 1](depth, a, b, c, last);
    // Two passes of about half the rows each, row k of B loaded in both.
    const std::size_t upper = (rows + 1) / 2;
    kRows<1, false, kRowsOfTwo>[upper - 1](depth, a, b, c, last);
    kRows<1, false, kRowsOfTwo>[rows - upper - 1](depth, a + upper, b, c + upper, last);
}

}  // namespace velkar::kernels
