// The bodies of the elimination kernels, included by each kernel file and compiled there with
// that file's instruction set, on vectors of as many lanes as it chooses. Everything here has
// internal linkage and calls no shared inline function, so no code compiled for a wider
// instruction set can be merged into the portable build.
//
// The vectors are GCC's vector extension: every operation on them is the same operation on each
// lane, a product rounded and then subtracted (the files are compiled with contraction off), so
// each element sees exactly the plain loops' roundings in their order.
#pragma once

#include <cstddef>

#include "Velkar/kernels/elimination.h"

namespace velkar::kernels {
namespace {

template <int Lanes>
struct VectorOf {
    typedef double type __attribute__((vector_size(Lanes * sizeof(double))));
};
template <>
struct VectorOf<1> {
    using type = double;
};
template <int Lanes>
using Vector = typename VectorOf<Lanes>::type;

template <int Lanes>
inline Vector<Lanes> loadVector(const double* p) noexcept {
    Vector<Lanes> v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

template <int Lanes>
inline void storeVector(double* p, Vector<Lanes> v) noexcept {
    __builtin_memcpy(p, &v, sizeof v);
}

// ---------------------------------------------------------------------------------------------
// Forward substitution with a unit lower triangle (SubstituteLower)

// Rows [i0, i0 + Rows) of a strip of Vectors x Lanes columns: their terms j < i0 with the strip of
// row j loaded once for all of them, then the terms among the rows themselves, each row's in
// ascending j.
template <int Lanes, int Vectors, int Rows>
inline void lowerRows(const double* l, std::size_t lStride, std::size_t i0, double* x,
                      std::size_t xStride) noexcept {
    Vector<Lanes> sum[Rows][Vectors];
    const double* lr[Rows];
#pragma GCC unroll 8
    for (int r = 0; r < Rows; ++r) {
        lr[r] = l + (i0 + static_cast<std::size_t>(r)) * lStride;
#pragma GCC unroll 8
        for (int v = 0; v < Vectors; ++v)
            sum[r][v] = loadVector<Lanes>(x + (i0 + static_cast<std::size_t>(r)) * xStride +
                                          static_cast<std::size_t>(v * Lanes));
    }
    for (std::size_t j = 0; j < i0; ++j) {
        Vector<Lanes> y[Vectors];
        const double* xj = x + j * xStride;
#pragma GCC unroll 8
        for (int v = 0; v < Vectors; ++v)
            y[v] = loadVector<Lanes>(xj + v * Lanes);
#pragma GCC unroll 8
        for (int r = 0; r < Rows; ++r) {
            const double f = lr[r][j];
#pragma GCC unroll 8
            for (int v = 0; v < Vectors; ++v)
                sum[r][v] = sum[r][v] - y[v] * f;
        }
    }
#pragma GCC unroll 8
    for (int r = 1; r < Rows; ++r)
#pragma GCC unroll 8
        for (int q = 0; q < r; ++q) {
            const double f = lr[r][i0 + static_cast<std::size_t>(q)];
#pragma GCC unroll 8
            for (int v = 0; v < Vectors; ++v)
                sum[r][v] = sum[r][v] - sum[q][v] * f;
        }
#pragma GCC unroll 8
    for (int r = 0; r < Rows; ++r)
#pragma GCC unroll 8
        for (int v = 0; v < Vectors; ++v)
            storeVector<Lanes>(x + (i0 + static_cast<std::size_t>(r)) * xStride +
                                   static_cast<std::size_t>(v * Lanes),
                               sum[r][v]);
}

// Every row of one strip, Rows at a time and then one at a time.
template <int Lanes, int Vectors, int Rows>
void lowerStrip(const double* l, std::size_t lStride, std::size_t rows, double* x,
                std::size_t xStride) noexcept {
    std::size_t i = 0;
    for (; i + Rows <= rows; i += Rows)
        lowerRows<Lanes, Vectors, Rows>(l, lStride, i, x, xStride);
    for (; i < rows; ++i)
        lowerRows<Lanes, Vectors, 1>(l, lStride, i, x, xStride);
}

// The columns narrower than a strip: strips of one vector, then of half as many lanes, down to
// one lane.
template <int Lanes, int Rows>
void lowerRest(const double* l, std::size_t lStride, std::size_t rows, double* x,
               std::size_t xStride, std::size_t columns) noexcept {
    std::size_t c = 0;
    for (; c + Lanes <= columns; c += Lanes)
        lowerStrip<Lanes, 1, Rows>(l, lStride, rows, x + c, xStride);
    if constexpr (Lanes > 1)
        if (c < columns) lowerRest<Lanes / 2, Rows>(l, lStride, rows, x + c, xStride, columns - c);
}

template <int Lanes, int Vectors, int Rows>
void lowerBody(const double* l, std::size_t lStride, std::size_t rows, double* x,
               std::size_t xStride, std::size_t columns) noexcept {
    constexpr std::size_t kWidth = static_cast<std::size_t>(Lanes * Vectors);
    std::size_t c = 0;
    for (; c + kWidth <= columns; c += kWidth)
        lowerStrip<Lanes, Vectors, Rows>(l, lStride, rows, x + c, xStride);
    if (c < columns) lowerRest<Lanes, Rows>(l, lStride, rows, x + c, xStride, columns - c);
}

// ---------------------------------------------------------------------------------------------
// Back substitution (SubstituteUpper)

// Row i of a strip: its sum runs over the rows below it, which are final, so it is one row at a
// time; the strip is wide instead.
template <int Lanes, int Vectors>
void upperStrip(const double* u, std::size_t uStride, std::size_t rows, double* x,
                std::size_t xStride) noexcept {
    for (std::size_t i = rows; i-- > 0;) {
        const double* ui = u + i * uStride;
        double* xi = x + i * xStride;
        Vector<Lanes> sum[Vectors];
#pragma GCC unroll 8
        for (int v = 0; v < Vectors; ++v)
            sum[v] = loadVector<Lanes>(xi + v * Lanes);
        for (std::size_t j = i + 1; j < rows; ++j) {
            const double* xj = x + j * xStride;
            const double f = ui[j];
#pragma GCC unroll 8
            for (int v = 0; v < Vectors; ++v)
                sum[v] = sum[v] - loadVector<Lanes>(xj + v * Lanes) * f;
        }
        const double d = ui[i];
#pragma GCC unroll 8
        for (int v = 0; v < Vectors; ++v)
            storeVector<Lanes>(xi + v * Lanes, sum[v] / d);
    }
}

// Fewer columns than a strip: one strip of as many whole vectors as they fill (each vector a
// chain of its own, so that the subtractions of one row overlap), then the rest on vectors of
// half as many lanes, down to one lane.
template <int Lanes, int Vectors>
void upperRest(const double* u, std::size_t uStride, std::size_t rows, double* x,
               std::size_t xStride, std::size_t columns) noexcept {
    if constexpr (Vectors > 1) {
        if (columns < static_cast<std::size_t>(Lanes * Vectors))
            return upperRest<Lanes, Vectors - 1>(u, uStride, rows, x, xStride, columns);
    }
    std::size_t c = 0;
    if (columns >= static_cast<std::size_t>(Lanes * Vectors)) {
        upperStrip<Lanes, Vectors>(u, uStride, rows, x, xStride);
        c = static_cast<std::size_t>(Lanes * Vectors);
    }
    if constexpr (Lanes > 1)
        if (c < columns) upperRest<Lanes / 2, 2>(u, uStride, rows, x + c, xStride, columns - c);
}

template <int Lanes, int Vectors>
void upperBody(const double* u, std::size_t uStride, std::size_t rows, double* x,
               std::size_t xStride, std::size_t columns) noexcept {
    constexpr std::size_t kWidth = static_cast<std::size_t>(Lanes * Vectors);
    std::size_t c = 0;
    for (; c + kWidth <= columns; c += kWidth)
        upperStrip<Lanes, Vectors>(u, uStride, rows, x + c, xStride);
    if (c < columns) upperRest<Lanes, Vectors - 1>(u, uStride, rows, x + c, xStride, columns - c);
}

// ---------------------------------------------------------------------------------------------
// The plain factorisation of a narrow column-major block (FactorLeaf)

// x(i) = x(i) / d for i < count.
template <int Lanes>
inline void divideColumn(double* x, double d, std::size_t count) noexcept {
    std::size_t i = 0;
    for (; i + Lanes <= count; i += Lanes)
        storeVector<Lanes>(x + i, loadVector<Lanes>(x + i) / d);
    for (; i < count; ++i)
        x[i] = x[i] / d;
}

// t_q(i) = t_q(i) - y(i) * f_q for i < count and each of the Targets columns t_q, y loaded once
// for all of them.
template <int Lanes, int Targets>
inline void updateColumns(const double* y, double* const* t, const double* f,
                          std::size_t count) noexcept {
    std::size_t i = 0;
    for (; i + Lanes <= count; i += Lanes) {
        const Vector<Lanes> yv = loadVector<Lanes>(y + i);
#pragma GCC unroll 4
        for (int q = 0; q < Targets; ++q)
            storeVector<Lanes>(t[q] + i, loadVector<Lanes>(t[q] + i) - yv * f[q]);
    }
    for (; i < count; ++i)
#pragma GCC unroll 4
        for (int q = 0; q < Targets; ++q)
            t[q][i] = t[q][i] - y[i] * f[q];
}

template <int Lanes>
std::size_t factorLeafBody(double* columns, std::size_t rows, std::size_t width,
                           std::size_t* pivots) noexcept {
    for (std::size_t k = 0; k < width; ++k) {
        double* const column = columns + k * rows;
        std::size_t p = k;
        double largest = __builtin_fabs(column[k]);
        for (std::size_t i = k + 1; i < rows; ++i) {
            const double magnitude = __builtin_fabs(column[i]);
            if (magnitude > largest) {
                p = i;
                largest = magnitude;
            }
        }
        pivots[k] = p;
        if (p != k)
            for (std::size_t j = 0; j < width; ++j) {
                double* const c = columns + j * rows;
                const double t = c[k];
                c[k] = c[p];
                c[p] = t;
            }
        const double pivot = column[k];
        if (pivot == 0.0) return k;
        const std::size_t below = rows - k - 1;
        divideColumn<Lanes>(column + k + 1, pivot, below);
        std::size_t j = k + 1;
        double* t[4];
        double f[4];
        for (; j + 4 <= width; j += 4) {
            for (std::size_t q = 0; q < 4; ++q) {
                t[q] = columns + (j + q) * rows;
                f[q] = t[q][k];
                t[q] += k + 1;
            }
            updateColumns<Lanes, 4>(column + k + 1, t, f, below);
        }
        for (; j < width; ++j) {
            t[0] = columns + j * rows;
            f[0] = t[0][k];
            t[0] += k + 1;
            updateColumns<Lanes, 1>(column + k + 1, t, f, below);
        }
    }
    return width;
}

}  // namespace
}  // namespace velkar::kernels
