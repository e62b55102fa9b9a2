// The AVX2 edge kernels of the product: the partial tiles at the bottom and right edges of C,
// with one to six rows and one or two vectors of four columns, the last one masked so that only
// the columns that C has are read and written.
//
// Each step of k multiplies and then adds (vmulpd, vaddpd), for every k in ascending order, as
// the tile kernel does; the accumulators stay in registers.
#include <immintrin.h>

#include "Velkar/kernels/isa_kernels.h"

namespace velkar::kernels {
namespace {

// Where the edge kernels find A and B: packed panels, or the rows of A in place and B packed.
struct Packed {
    const double* a;
    const double* b;
    double elementOfA(int r) const noexcept { return a[r]; }
    const double* group() const noexcept { return b; }
    void next() noexcept {
        a += kAvx2Geometry.mr;
        b += kAvx2Geometry.nr;
    }
};

struct RowsOfA {
    const double* const* a;
    const double* b;
    std::size_t k = 0;
    double elementOfA(int r) const noexcept { return a[r][k]; }
    const double* group() const noexcept { return b; }
    void next() noexcept {
        ++k;
        b += kAvx2Geometry.nr;
    }
};

// Loads vector v of a row of C or B: of the last one, only the lanes in lastMask are read, unless
// the columns fill it (Whole), which spares the slower masked access.
template <int Vectors, bool Whole>
__m256d loadPart(const double* p, int v, __m256i lastMask) noexcept {
    if (Whole || v + 1 < Vectors) return _mm256_loadu_pd(p + 4 * v);
    return _mm256_maskload_pd(p + 4 * v, lastMask);
}

template <int Rows, int Vectors, bool Whole, class Source>
void edgeTile(std::size_t depth, Source source, double* const* c, bool accumulate,
              __m256i lastMask) noexcept {
    __m256d sum[Rows][Vectors];
#pragma GCC unroll 6
    for (int r = 0; r < Rows; ++r)
#pragma GCC unroll 2
        for (int v = 0; v < Vectors; ++v)
            sum[r][v] =
                accumulate ? loadPart<Vectors, Whole>(c[r], v, lastMask) : _mm256_setzero_pd();
    for (std::size_t k = 0; k < depth; ++k) {
        __m256d group[Vectors];
        const double* b = source.group();
#pragma GCC unroll 2
        for (int v = 0; v < Vectors; ++v)
            group[v] = loadPart<Vectors, Whole>(b, v, lastMask);
#pragma GCC unroll 6
        for (int r = 0; r < Rows; ++r) {
            const __m256d x = _mm256_set1_pd(source.elementOfA(r));
#pragma GCC unroll 2
            for (int v = 0; v < Vectors; ++v)
                sum[r][v] = _mm256_add_pd(sum[r][v], _mm256_mul_pd(x, group[v]));
        }
        source.next();
    }
#pragma GCC unroll 6
    for (int r = 0; r < Rows; ++r)
#pragma GCC unroll 2
        for (int v = 0; v < Vectors; ++v) {
            if (Whole || v + 1 < Vectors)
                _mm256_storeu_pd(c[r] + 4 * v, sum[r][v]);
            else
                _mm256_maskstore_pd(c[r] + 4 * v, lastMask, sum[r][v]);
        }
}

template <int Vectors, bool Whole, class Source>
void edgeRows(std::size_t depth, Source source, double* const* c, bool accumulate, std::size_t rows,
              __m256i lastMask) noexcept {
    switch (rows) {
        case 1:
            return edgeTile<1, Vectors, Whole>(depth, source, c, accumulate, lastMask);
        case 2:
            return edgeTile<2, Vectors, Whole>(depth, source, c, accumulate, lastMask);
        case 3:
            return edgeTile<3, Vectors, Whole>(depth, source, c, accumulate, lastMask);
        case 4:
            return edgeTile<4, Vectors, Whole>(depth, source, c, accumulate, lastMask);
        case 5:
            return edgeTile<5, Vectors, Whole>(depth, source, c, accumulate, lastMask);
        default:
            return edgeTile<6, Vectors, Whole>(depth, source, c, accumulate, lastMask);
    }
}

template <class Source>
void edge(std::size_t depth, Source source, double* const* c, bool accumulate, std::size_t rows,
          std::size_t columns) noexcept {
    // Lanes of the last vector that C has: lane i when i < the count of its columns.
    const auto last = static_cast<long long>(columns - (columns > 4 ? 4 : 0));
    const __m256i lastMask =
        _mm256_cmpgt_epi64(_mm256_set1_epi64x(last), _mm256_setr_epi64x(0, 1, 2, 3));
    if (columns == 8)
        edgeRows<2, true>(depth, source, c, accumulate, rows, lastMask);
    else if (columns > 4)
        edgeRows<2, false>(depth, source, c, accumulate, rows, lastMask);
    else if (columns == 4)
        edgeRows<1, true>(depth, source, c, accumulate, rows, lastMask);
    else
        edgeRows<1, false>(depth, source, c, accumulate, rows, lastMask);
}

}  // namespace

static_assert(kAvx2Geometry.mr == 6 && kAvx2Geometry.nr == 8,
              "the AVX2 edge kernels cover a 6 x 8 tile");

void productEdgeAvx2(std::size_t depth, const double* a, const double* b, double* const* c,
                     bool accumulate, std::size_t rows, std::size_t columns) noexcept {
    edge(depth, Packed{a, b}, c, accumulate, rows, columns);
}

void productDirectEdgeAvx2(std::size_t depth, const double* const* a, const double* b,
                           double* const* c, std::size_t rows, std::size_t columns) noexcept {
    edge(depth, RowsOfA{a, b}, c, false, rows, columns);
}

// The panel packing of the portable code, with a whole group moved in two vectors.
void productPanelAvx2(const double* const* rows, const std::size_t* lengths, std::size_t count,
                      std::size_t column0, std::size_t columns, double* out) noexcept {
    const std::size_t end = column0 + columns;
    for (std::size_t k = 0; k < count; ++k) {
        const double* row = rows[k];
        const std::size_t stop = lengths[k] < end ? lengths[k] : end;
        if (stop == column0 + kAvx2Geometry.nr) {
            const double* source = row + column0;
            _mm256_storeu_pd(out, _mm256_loadu_pd(source));
            _mm256_storeu_pd(out + 4, _mm256_loadu_pd(source + 4));
        } else {
            const std::size_t present = stop > column0 ? stop - column0 : 0;
            for (std::size_t j = 0; j < kAvx2Geometry.nr; ++j)
                out[j] = j < present ? row[column0 + j] : 0.0;
        }
        out += kAvx2Geometry.nr;
    }
}

}  // namespace velkar::kernels
