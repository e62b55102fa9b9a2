// Helpers for the fuzzers: decoding bytes into values, counts and indices, and bit-exact checks
// that abort with a message, so libFuzzer keeps the input that showed a difference.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "Velkar/Matrix.h"

namespace velkar::fuzz {

// Reads the fuzzer's bytes from the front; past the end every read gives 0.
class Bytes {
public:
    Bytes(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }

    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

    // A value rich in special cases: signed zeros, infinities, NaN, subnormals, values near the
    // overflow limit, small integers, or eight raw bytes.
    double value() {
        static constexpr double kInf = std::numeric_limits<double>::infinity();
        static const double kValues[] = {0.0,      -0.0,    kInf,  -kInf,  std::nan(""),
                                         4.9e-324, -1e-310, 1e308, -1e308, 1.7976931348623157e308,
                                         1.0,      -1.0,    0.5,   2.0,    3.0,
                                         -7.0,     0.1,     1e16,  -1e16,  1e-300};
        const uint8_t b = byte();
        if (b < std::size(kValues)) return kValues[b];
        if (b < 200) return static_cast<double>(static_cast<int>(b) - 150);
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i)
            bits = (bits << 8) | byte();
        return std::bit_cast<double>(bits);
    }

    // A small count, sometimes negative.
    int32_t count() { return static_cast<int32_t>(byte() % 8) - 1; }

    // An index around a count: the int32 limits, -1, 0, 1, the count and its neighbours, or small.
    int32_t index(int32_t count) {
        constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
        constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
        const int64_t c = count;
        int64_t v = 0;
        switch (byte() % 12) {
            case 0:
                v = kMin;
                break;
            case 1:
                v = kMin + 1;
                break;
            case 2:
                v = -1;
                break;
            case 3:
                v = 0;
                break;
            case 4:
                v = 1;
                break;
            case 5:
                v = c - 1;
                break;
            case 6:
                v = c;
                break;
            case 7:
                v = c + 1;
                break;
            case 8:
                v = kMax - 1;
                break;
            case 9:
                v = kMax;
                break;
            default:
                v = byte() % 10;
                break;
        }
        return static_cast<int32_t>(std::clamp<int64_t>(v, kMin, kMax));
    }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "velkar fuzz: %s\n", what);
    std::abort();
}

inline bool sameBits(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

inline void expectSameNumber(const Number& actual, const Number& expected, const char* what) {
    if (actual.has_value() != expected.has_value()) fail(what);
    if (actual && !sameBits(*actual, *expected)) fail(what);
}

inline void expectSameGrid(const Grid& actual, const Grid& expected, const char* what) {
    if (actual.size() != expected.size()) fail(what);
    for (std::size_t r = 0; r < actual.size(); ++r) {
        if (actual[r].size() != expected[r].size()) fail(what);
        for (std::size_t c = 0; c < actual[r].size(); ++c)
            if (!sameBits(actual[r][c], expected[r][c])) fail(what);
    }
}

// Both no matrix, or both of the same counts and the same grid, bit for bit.
inline void expectSameMatrix(const MatrixPtr& actual, const MatrixPtr& expected, const char* what) {
    if (!actual != !expected) fail(what);
    if (!actual) return;
    if (actual->rows() != expected->rows() || actual->columns() != expected->columns()) fail(what);
    const GridPtr a = actual->matrix();
    const GridPtr e = expected->matrix();
    if (!a != !e) fail(what);
    if (a) expectSameGrid(*a, *e, what);
}

}  // namespace velkar::fuzz
