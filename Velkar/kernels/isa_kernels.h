// The kernels of each instruction set, one block each. Only kernel_set.cpp, which puts them in
// the table, and the files that define them include this; everything else reaches a kernel
// through the table (kernel_set.h). An instruction set's functions may only be called on a CPU
// that has it.
#pragma once

#include <cstddef>

#include "Velkar/kernels/kernel_set.h"

namespace velkar::kernels {

// Portable (baseline x86-64): product_portable.cpp, minors_portable.cpp, elimination_portable.cpp.
inline constexpr KernelGeometry kPortableGeometry{
    .mr = 6, .nr = 8, .mc = 72, .kc = 512, .nc = 1024, .levelWidth = 2};
void productTilePortable(std::size_t depth, const double* a, const double* b, double* const* c,
                         bool accumulate) noexcept;
void productEdgePortable(std::size_t depth, const double* a, const double* b, double* const* c,
                         bool accumulate, std::size_t rows, std::size_t columns) noexcept;
void productDirectTilePortable(std::size_t depth, const double* const* a, const double* b,
                               double* const* c) noexcept;
void productDirectEdgePortable(std::size_t depth, const double* const* a, const double* b,
                               double* const* c, std::size_t rows, std::size_t columns) noexcept;
void productPanelPortable(const double* const* rows, const std::size_t* lengths, std::size_t count,
                          std::size_t column0, std::size_t columns, double* out) noexcept;
void productInPlacePortable(std::size_t depth, const double* const* a, const double* const* b,
                            double* const* c, std::size_t rows, std::size_t columns) noexcept;
void expandLevelPortable(const LevelStep& step) noexcept;
std::size_t factorLeafPortable(double* columns, std::size_t rows, std::size_t width,
                               std::size_t* pivots) noexcept;
void substituteLowerPortable(const double* l, std::size_t lStride, std::size_t rows, double* x,
                             std::size_t xStride, std::size_t columns) noexcept;
void substituteUpperPortable(const double* u, std::size_t uStride, std::size_t rows, double* x,
                             std::size_t xStride, std::size_t columns) noexcept;
inline constexpr std::size_t kStripPortable = 8;

// AVX2 (without fused multiply-add): product_avx2.cpp, product_edge_avx2.cpp, minors_avx2.cpp,
// elimination_avx2.cpp.
inline constexpr KernelGeometry kAvx2Geometry{
    .mr = 6, .nr = 8, .mc = 72, .kc = 512, .nc = 1024, .levelWidth = 4};
void productTileAvx2(std::size_t depth, const double* a, const double* b, double* const* c,
                     bool accumulate) noexcept;
void productEdgeAvx2(std::size_t depth, const double* a, const double* b, double* const* c,
                     bool accumulate, std::size_t rows, std::size_t columns) noexcept;
void productDirectTileAvx2(std::size_t depth, const double* const* a, const double* b,
                           double* const* c) noexcept;
void productDirectEdgeAvx2(std::size_t depth, const double* const* a, const double* b,
                           double* const* c, std::size_t rows, std::size_t columns) noexcept;
void productPanelAvx2(const double* const* rows, const std::size_t* lengths, std::size_t count,
                      std::size_t column0, std::size_t columns, double* out) noexcept;
void expandLevelAvx2(const LevelStep& step) noexcept;
std::size_t factorLeafAvx2(double* columns, std::size_t rows, std::size_t width,
                           std::size_t* pivots) noexcept;
void substituteLowerAvx2(const double* l, std::size_t lStride, std::size_t rows, double* x,
                         std::size_t xStride, std::size_t columns) noexcept;
void substituteUpperAvx2(const double* u, std::size_t uStride, std::size_t rows, double* x,
                         std::size_t xStride, std::size_t columns) noexcept;
inline constexpr std::size_t kStripAvx2 = 16;

// AVX-512 F (without fused multiply-add): product_avx512.cpp, elimination_avx512.cpp. An 8 x 24
// tile (24 of the 32 zmm registers), blocks of 48 rows, 512 steps of k and 960 columns (a packed
// block of B of under 4 MiB: twice as wide ran no faster, and slower while other processes shared
// the last-level cache; the product widens it by up to a quarter rather than leave a thin block),
// the level step of the AVX2 set.
inline constexpr KernelGeometry kAvx512Geometry{
    .mr = 8, .nr = 24, .mc = 48, .kc = 512, .nc = 960, .levelWidth = 4};
void productTileAvx512(std::size_t depth, const double* a, const double* b, double* const* c,
                       bool accumulate) noexcept;
void productEdgeAvx512(std::size_t depth, const double* a, const double* b, double* const* c,
                       bool accumulate, std::size_t rows, std::size_t columns) noexcept;
void productDirectTileAvx512(std::size_t depth, const double* const* a, const double* b,
                             double* const* c) noexcept;
void productDirectEdgeAvx512(std::size_t depth, const double* const* a, const double* b,
                             double* const* c, std::size_t rows, std::size_t columns) noexcept;
void productPanelAvx512(const double* const* rows, const std::size_t* lengths, std::size_t count,
                        std::size_t column0, std::size_t columns, double* out) noexcept;
void productInPlacePackingAvx512(std::size_t depth, const double* const* a, const double* const* b,
                                 double* const* c, std::size_t rows, std::size_t columns,
                                 double* packed) noexcept;
void productInPlaceAvx512(std::size_t depth, const double* const* a, const double* const* b,
                          double* const* c, std::size_t rows, std::size_t columns) noexcept;
void productInPlaceWholeAvx512(std::size_t depth, const double* const* a, const double* const* b,
                               double* const* c, std::size_t rows, std::size_t columns,
                               const double** rowsOfPanel) noexcept;
std::size_t factorLeafAvx512(double* columns, std::size_t rows, std::size_t width,
                             std::size_t* pivots) noexcept;
void substituteLowerAvx512(const double* l, std::size_t lStride, std::size_t rows, double* x,
                           std::size_t xStride, std::size_t columns) noexcept;
void substituteUpperAvx512(const double* u, std::size_t uStride, std::size_t rows, double* x,
                           std::size_t xStride, std::size_t columns) noexcept;
inline constexpr std::size_t kStripAvx512 = 32;
// small_avx512.cpp: the whole small product in zmm registers (kernels/small.h).
void smallProductAvx512(std::size_t rows, std::size_t depth, std::size_t columns,
                        const double* const* a, const double* const* b, double* const* c) noexcept;

}  // namespace velkar::kernels
