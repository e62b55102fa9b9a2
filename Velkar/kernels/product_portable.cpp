// The portable product kernels: plain loops over a tile of C held in a local array, which the
// compiler keeps in registers where it can. They define the order every other kernel keeps.
#include <algorithm>
#include <cstring>

#include "Velkar/kernels/isa_kernels.h"

namespace velkar::kernels {
namespace {

// Both constants size the local accumulator arrays and set the stride through the packed panels,
// so the packing and the kernels that read packed groups must agree on them.
constexpr std::size_t kMr = kPortableGeometry.mr;
constexpr std::size_t kNr = kPortableGeometry.nr;

}  // namespace

// Covers a full tile only. When accumulate is false C is not read, so it may hold anything
// beforehand; a depth of zero then stores zeros.
void productTilePortable(std::size_t depth, const double* a, const double* b, double* const* c,
                         bool accumulate) noexcept {
    double sum[kMr][kNr];
    for (std::size_t r = 0; r < kMr; ++r)
        for (std::size_t j = 0; j < kNr; ++j)
            sum[r][j] = accumulate ? c[r][j] : 0.0;
    // With k outermost, each element of C takes its products in ascending k; another order could
    // round differently.
    for (std::size_t k = 0; k < depth; ++k) {
        for (std::size_t r = 0; r < kMr; ++r) {
            const double x = a[r];
            for (std::size_t j = 0; j < kNr; ++j) {
                // Multiplying and adding are separate steps because a fused multiply-add rounds
                // once and could change the last bits.
                const double product = b[j] * x;
                sum[r][j] = product + sum[r][j];
            }
        }
        a += kMr;
        b += kNr;
    }
    // C is written only after the last step. Storing to it inside the loop could force reloads of
    // a and b, which the compiler must assume may overlap it.
    for (std::size_t r = 0; r < kMr; ++r)
        for (std::size_t j = 0; j < kNr; ++j)
            c[r][j] = sum[r][j];
}

// Needs rows <= kMr and columns <= kNr, or sum is overrun. Elements of C outside that corner are
// left untouched.
void productEdgePortable(std::size_t depth, const double* a, const double* b, double* const* c,
                         bool accumulate, std::size_t rows, std::size_t columns) noexcept {
    double sum[kMr][kNr];
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t j = 0; j < columns; ++j)
            sum[r][j] = accumulate ? c[r][j] : 0.0;
    for (std::size_t k = 0; k < depth; ++k) {
        for (std::size_t r = 0; r < rows; ++r) {
            const double x = a[r];
            for (std::size_t j = 0; j < columns; ++j) {
                const double product = b[j] * x;
                sum[r][j] = product + sum[r][j];
            }
        }
        // The strides stay whole even for a partial tile, since packed groups are full width;
        // stepping by rows or columns would misread from the second k on.
        a += kMr;
        b += kNr;
    }
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t j = 0; j < columns; ++j)
            c[r][j] = sum[r][j];
}

void productDirectTilePortable(std::size_t depth, const double* const* a, const double* b,
                               double* const* c) noexcept {
    productDirectEdgePortable(depth, a, b, c, kMr, kNr);
}

// Each a[r] points to a row in place and is indexed by k, so only b advances. C is overwritten,
// never added to.
void productDirectEdgePortable(std::size_t depth, const double* const* a, const double* b,
                               double* const* c, std::size_t rows, std::size_t columns) noexcept {
    double sum[kMr][kNr];
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t j = 0; j < columns; ++j)
            sum[r][j] = 0.0;
    for (std::size_t k = 0; k < depth; ++k) {
        for (std::size_t r = 0; r < rows; ++r) {
            const double x = a[r][k];
            for (std::size_t j = 0; j < columns; ++j) {
                const double product = b[j] * x;
                sum[r][j] = product + sum[r][j];
            }
        }
        b += kNr;
    }
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t j = 0; j < columns; ++j)
            c[r][j] = sum[r][j];
}

// Each b[k] must already point at the tile's first column. Only its first columns elements are
// read, so rows of B need no zero padding here.
void productInPlacePortable(std::size_t depth, const double* const* a, const double* const* b,
                            double* const* c, std::size_t rows, std::size_t columns) noexcept {
    double sum[kMr][kNr];
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t j = 0; j < columns; ++j)
            sum[r][j] = 0.0;
    for (std::size_t k = 0; k < depth; ++k) {
        const double* group = b[k];
        for (std::size_t r = 0; r < rows; ++r) {
            const double x = a[r][k];
            for (std::size_t j = 0; j < columns; ++j) {
                const double product = group[j] * x;
                sum[r][j] = product + sum[r][j];
            }
        }
    }
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t j = 0; j < columns; ++j)
            c[r][j] = sum[r][j];
}

void productPanelPortable(const double* const* rows, const std::size_t* lengths, std::size_t count,
                          std::size_t column0, std::size_t columns, double* out) noexcept {
    const std::size_t end = column0 + columns;
    for (std::size_t k = 0; k < count; ++k) {
        const double* row = rows[k];
        const std::size_t stop = std::min(lengths[k], end);
        if (stop == column0 + kNr) {
            std::memcpy(out, row + column0, kNr * sizeof(double));
        } else {
            // A fixed count of stores: a loop to a variable end becomes a string store, whose
            // start-up costs more than these few elements.
            const std::size_t present = stop > column0 ? stop - column0 : 0;
            for (std::size_t j = 0; j < kNr; ++j)
                out[j] = j < present ? row[column0 + j] : 0.0;
        }
        // Every row takes a whole group, even an empty one, so out needs room for count * kNr
        // doubles.
        out += kNr;
    }
}

}  // namespace velkar::kernels
