// The kernels of each instruction set, one block each. Only kernel_set.cpp, which puts them in
// the table, and the files that define them include this; everything else reaches a kernel
// through the table (kernel_set.h). An instruction set's functions may only be called on a CPU
// that has it.
#pragma once

#include <cstddef>

#include "Velkar/kernels/minors.h"
#include "Velkar/kernels/product.h"

namespace velkar::kernels {

// Portable (baseline x86-64): product_portable.cpp, minors_portable.cpp.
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
void expandLevelPortable(const LevelStep& step) noexcept;

// AVX2 (without fused multiply-add): product_avx2.cpp, product_edge_avx2.cpp, minors_avx2.cpp.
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

}  // namespace velkar::kernels
