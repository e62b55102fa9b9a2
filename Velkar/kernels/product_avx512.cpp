// The AVX-512 kernels of the product: an 8 x 24 tile of C in 24 zmm accumulators, the partial
// tiles at its edges with masked loads and stores of C, the same tiles with A read in place or
// with both A and B read in place (B also packed as it is read, for the tiles below), the
// packing of a 24-wide column panel of B, and a whole small product read in place.
//
// Each step of k loads one group of B into three registers, broadcasts each of the eight values
// of A in turn, and for each accumulator multiplies and then adds: vmulpd, then vaddpd, never a
// fused multiply-add. Steps run strictly in ascending k. The packed groups of B are always whole
// (the packing fills them with zeros), so with B packed only the accesses of C are masked; with
// B in place its last vector is masked too. A lane that C (or B's row) does not have is never
// read or written.
#include <immintrin.h>

#include "Velkar/kernels/isa_kernels.h"

namespace velkar::kernels {
namespace {

constexpr int kMr = static_cast<int>(kAvx512Geometry.mr);
constexpr int kNr = static_cast<int>(kAvx512Geometry.nr);
constexpr int kLanes = 8;
static_assert(kNr % kLanes == 0 && kNr / kLanes == 3 && kMr == 8,
              "the AVX-512 kernels hold an 8 x 24 tile");

// Where the kernels find A and B: packed panels; the rows of A in place and B packed; or the rows
// of both in place. Each gives, for a tile of Rows rows, the source that steps along k:
// elementOfA(r) and group() at the current step, next() to the following one. In place, each
// row's pointer is stepped (a broadcast from a register address is faster than one from a
// scaled index). kMaskedB: the groups of B are rows in place, whose last vector is loaded under
// the mask of the columns, as C's is.
struct Packed {
    static constexpr bool kMaskedB = false;
    const double* a;
    const double* b;
    double elementOfA(int r) const noexcept { return a[r]; }
    const double* group() const noexcept { return b; }
    void next() noexcept {
        a += kMr;
        b += kNr;
    }
    template <int Rows>
    Packed forRows() const noexcept {
        return *this;
    }
};

template <int Rows>
struct RowsOfA {
    const double* row[Rows];
    explicit RowsOfA(const double* const* a) noexcept {
        for (int r = 0; r < Rows; ++r)
            row[r] = a[r];
    }
    double elementOfA(int r) const noexcept { return *row[r]; }
    void step() noexcept {
        for (int r = 0; r < Rows; ++r)
            ++row[r];
    }
};

template <int Rows>
struct RowsOfAPackedB : RowsOfA<Rows> {
    static constexpr bool kMaskedB = false;
    const double* b;
    RowsOfAPackedB(const double* const* a, const double* packed) noexcept
        : RowsOfA<Rows>(a), b(packed) {}
    const double* group() const noexcept { return b; }
    void next() noexcept {
        this->step();
        b += kNr;
    }
};

template <int Rows>
struct RowsOfBoth : RowsOfA<Rows> {
    static constexpr bool kMaskedB = true;
    const double* const* b;
    RowsOfBoth(const double* const* a, const double* const* rowsOfB) noexcept
        : RowsOfA<Rows>(a), b(rowsOfB) {}
    const double* group() const noexcept { return *b; }
    void next() noexcept {
        this->step();
        ++b;
    }
};

// Both in place, each group of B also stored to a packed panel as it is loaded (its lanes past
// the columns as zeros), for the tiles below to read packed.
template <int Rows>
struct RowsOfBothPacking : RowsOfBoth<Rows> {
    static constexpr bool kCopiesB = true;
    double* out;
    RowsOfBothPacking(const double* const* a, const double* const* rowsOfB, double* packed) noexcept
        : RowsOfBoth<Rows>(a, rowsOfB), out(packed) {}
    double* packedGroup() const noexcept { return out; }
    void next() noexcept {
        RowsOfBoth<Rows>::next();
        out += kNr;
    }
};

struct InPlacePacking {
    const double* const* a;
    const double* const* b;
    double* packed;
    template <int Rows>
    RowsOfBothPacking<Rows> forRows() const noexcept {
        return RowsOfBothPacking<Rows>(a, b, packed);
    }
};

// Whether a source stores the groups of B it loads (RowsOfBothPacking).
template <class Source>
constexpr bool copiesB() noexcept {
    if constexpr (requires { Source::kCopiesB; })
        return Source::kCopiesB;
    else
        return false;
}

struct InPlaceA {
    const double* const* a;
    const double* b;
    template <int Rows>
    RowsOfAPackedB<Rows> forRows() const noexcept {
        return RowsOfAPackedB<Rows>(a, b);
    }
};

struct InPlaceBoth {
    const double* const* a;
    const double* const* b;
    template <int Rows>
    RowsOfBoth<Rows> forRows() const noexcept {
        return RowsOfBoth<Rows>(a, b);
    }
};

// The lanes i < count (count <= 8).
__mmask8 firstLanes(std::size_t count) noexcept {
    return static_cast<__mmask8>((1u << count) - 1u);
}

// Rows x (Vectors x 8) elements of C, the last vector limited to the lanes of last unless Whole.
template <int Rows, int Vectors, bool Whole, class Where>
inline void tile(std::size_t depth, Where where, double* const* c, bool accumulate,
                 __mmask8 last) noexcept {
    auto source = where.template forRows<Rows>();
    __m512d sum[Rows][Vectors];
#pragma GCC unroll 8
    for (int r = 0; r < Rows; ++r)
#pragma GCC unroll 3
        for (int v = 0; v < Vectors; ++v) {
            if (!accumulate)
                sum[r][v] = _mm512_setzero_pd();
            else if (Whole || v + 1 < Vectors)
                sum[r][v] = _mm512_loadu_pd(c[r] + kLanes * v);
            else
                sum[r][v] = _mm512_maskz_loadu_pd(last, c[r] + kLanes * v);
        }
#pragma GCC unroll 2
    for (std::size_t k = 0; k < depth; ++k) {
        __m512d group[Vectors];
        const double* b = source.group();
#pragma GCC unroll 3
        for (int v = 0; v < Vectors; ++v) {
            if (decltype(source)::kMaskedB && !Whole && v + 1 == Vectors)
                group[v] = _mm512_maskz_loadu_pd(last, b + kLanes * v);
            else
                group[v] = _mm512_loadu_pd(b + kLanes * v);
            if constexpr (copiesB<decltype(source)>())
                _mm512_storeu_pd(source.packedGroup() + kLanes * v, group[v]);
        }
#pragma GCC unroll 8
        for (int r = 0; r < Rows; ++r) {
            const __m512d x = _mm512_set1_pd(source.elementOfA(r));
#pragma GCC unroll 3
            for (int v = 0; v < Vectors; ++v)
                sum[r][v] = _mm512_add_pd(sum[r][v], _mm512_mul_pd(x, group[v]));
        }
        source.next();
    }
#pragma GCC unroll 8
    for (int r = 0; r < Rows; ++r)
#pragma GCC unroll 3
        for (int v = 0; v < Vectors; ++v) {
            if (Whole || v + 1 < Vectors)
                _mm512_storeu_pd(c[r] + kLanes * v, sum[r][v]);
            else
                _mm512_mask_storeu_pd(c[r] + kLanes * v, last, sum[r][v]);
        }
}

template <int Vectors, bool Whole, class Where>
void edgeRows(std::size_t depth, Where where, double* const* c, bool accumulate, std::size_t rows,
              __mmask8 last) noexcept {
    switch (rows) {
        case 1:
            return tile<1, Vectors, Whole>(depth, where, c, accumulate, last);
        case 2:
            return tile<2, Vectors, Whole>(depth, where, c, accumulate, last);
        case 3:
            return tile<3, Vectors, Whole>(depth, where, c, accumulate, last);
        case 4:
            return tile<4, Vectors, Whole>(depth, where, c, accumulate, last);
        case 5:
            return tile<5, Vectors, Whole>(depth, where, c, accumulate, last);
        case 6:
            return tile<6, Vectors, Whole>(depth, where, c, accumulate, last);
        case 7:
            return tile<7, Vectors, Whole>(depth, where, c, accumulate, last);
        default:
            return tile<8, Vectors, Whole>(depth, where, c, accumulate, last);
    }
}

template <class Where>
void edge(std::size_t depth, Where where, double* const* c, bool accumulate, std::size_t rows,
          std::size_t columns) noexcept {
    const std::size_t vectors = (columns + kLanes - 1) / kLanes;
    const std::size_t lastLanes = columns - (vectors - 1) * kLanes;
    const __mmask8 last = firstLanes(lastLanes);
    const bool whole = lastLanes == kLanes;
    switch (vectors) {
        case 1:
            return whole ? edgeRows<1, true>(depth, where, c, accumulate, rows, last)
                         : edgeRows<1, false>(depth, where, c, accumulate, rows, last);
        case 2:
            return whole ? edgeRows<2, true>(depth, where, c, accumulate, rows, last)
                         : edgeRows<2, false>(depth, where, c, accumulate, rows, last);
        default:
            return whole ? edgeRows<3, true>(depth, where, c, accumulate, rows, last)
                         : edgeRows<3, false>(depth, where, c, accumulate, rows, last);
    }
}

}  // namespace

void productTileAvx512(std::size_t depth, const double* a, const double* b, double* const* c,
                       bool accumulate) noexcept {
    tile<kMr, 3, true>(depth, Packed{a, b}, c, accumulate, 0xFF);
}

void productEdgeAvx512(std::size_t depth, const double* a, const double* b, double* const* c,
                       bool accumulate, std::size_t rows, std::size_t columns) noexcept {
    edge(depth, Packed{a, b}, c, accumulate, rows, columns);
}

void productDirectTileAvx512(std::size_t depth, const double* const* a, const double* b,
                             double* const* c) noexcept {
    tile<kMr, 3, true>(depth, InPlaceA{a, b}, c, false, 0xFF);
}

void productDirectEdgeAvx512(std::size_t depth, const double* const* a, const double* b,
                             double* const* c, std::size_t rows, std::size_t columns) noexcept {
    edge(depth, InPlaceA{a, b}, c, false, rows, columns);
}

void productInPlaceAvx512(std::size_t depth, const double* const* a, const double* const* b,
                          double* const* c, std::size_t rows, std::size_t columns) noexcept {
    if (rows == kMr && columns == kNr)
        tile<kMr, 3, true>(depth, InPlaceBoth{a, b}, c, false, 0xFF);
    else
        edge(depth, InPlaceBoth{a, b}, c, false, rows, columns);
}

void productInPlacePackingAvx512(std::size_t depth, const double* const* a, const double* const* b,
                                 double* const* c, std::size_t rows, std::size_t columns,
                                 double* packed) noexcept {
    if (rows == kMr && columns == kNr)
        tile<kMr, 3, true>(depth, InPlacePacking{a, b, packed}, c, false, 0xFF);
    else
        edge(depth, InPlacePacking{a, b, packed}, c, false, rows, columns);
}

// Each group is three vectors of the row, the last ones loaded under a mask of the columns the
// row has in the block (zero for the lanes past it, which are never read).
void productPanelAvx512(const double* const* rows, const std::size_t* lengths, std::size_t count,
                        std::size_t column0, std::size_t columns, double* out) noexcept {
    const std::size_t end = column0 + columns;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t stop = lengths[k] < end ? lengths[k] : end;
        const std::size_t present = stop > column0 ? stop - column0 : 0;
        if (present == static_cast<std::size_t>(kNr)) {
            const double* source = rows[k] + column0;
            _mm512_storeu_pd(out, _mm512_loadu_pd(source));
            _mm512_storeu_pd(out + kLanes, _mm512_loadu_pd(source + kLanes));
            _mm512_storeu_pd(out + 2 * kLanes, _mm512_loadu_pd(source + 2 * kLanes));
        } else {
            for (std::size_t v = 0; v < 3; ++v) {
                const std::size_t from = v * kLanes;
                const std::size_t lanes =
                    present > from ? (present - from < kLanes ? present - from : kLanes) : 0;
                const __m512d group =
                    lanes == 0 ? _mm512_setzero_pd()
                               : _mm512_maskz_loadu_pd(firstLanes(lanes), rows[k] + column0 + from);
                _mm512_storeu_pd(out + from, group);
            }
        }
        out += kNr;
    }
}

// Column panel by column panel, each panel's tile rows in turn (the panel's rows of B stay in the
// first-level cache while A streams past), with no call through the table and no dispatch a tile,
// and only the current panel's row pointers made, as its tiles start.
void productInPlaceWholeAvx512(std::size_t depth, const double* const* a, const double* const* b,
                               double* const* c, std::size_t rows, std::size_t columns,
                               const double** rowsOfPanel) noexcept {
    for (std::size_t jr = 0; jr < columns; jr += kNr) {
        const std::size_t width = columns - jr < kNr ? columns - jr : kNr;
        for (std::size_t k = 0; k < depth; ++k)
            rowsOfPanel[k] = b[k] + jr;
        for (std::size_t ir = 0; ir < rows; ir += kMr) {
            const std::size_t height = rows - ir < kMr ? rows - ir : kMr;
            double* tileOfC[kMr];
            for (std::size_t r = 0; r < height; ++r)
                tileOfC[r] = c[ir + r] + jr;
            const InPlaceBoth where{a + ir, rowsOfPanel};
            if (height == kMr && width == kNr)
                tile<kMr, 3, true>(depth, where, tileOfC, false, 0xFF);
            else
                edge(depth, where, tileOfC, false, height, width);
        }
    }
}

}  // namespace velkar::kernels
