// The level tables' helpers that the kernels and the drivers share: the size of a step's scratch,
// its contents, and where a set of columns sits in its level.
#include "Velkar/kernels/minors.h"

#include <algorithm>
#include <cstdint>

#include "Velkar/kernels/minors_step.h"

namespace velkar::kernels {

std::size_t lowElementEntries(int n, int lowColumns) noexcept {
    const int b = std::min(std::max(n, 0), std::clamp(lowColumns, 0, kLowColumns));
    return static_cast<std::size_t>(kElements.offset[b][b] + b * kElements.lanes[b][b]);
}

void lowElementTable(const double* row, int n, int lowColumns, double* scratch) noexcept {
    const int b = std::min(n, std::clamp(lowColumns, 0, kLowColumns));
    fillLowElements(row, b, 1, b, scratch);
}

uint64_t levelIndex(int n, int lowColumns, const uint64_t* binomial, uint64_t columns) noexcept {
    const int b = std::min(n, std::clamp(lowColumns, 0, kLowColumns));
    const int h = n - b;
    const std::size_t width = static_cast<std::size_t>(n) + 2;
    const auto choose = [&](int i, int j) {
        return j < 0 ? uint64_t{0}
                     : binomial[static_cast<std::size_t>(i) * width + static_cast<std::size_t>(j)];
    };
    int l = 0, k = 0;
    uint64_t lowRank = 0, highRank = 0;
    for (int c = 0; c < n; ++c) {
        if ((columns >> c & 1u) == 0) continue;
        if (c < b) {
            lowRank += choose(c, l + 1);
            ++l;
        } else {
            highRank += choose(c - b, k - l + 1);
        }
        ++k;
    }
    uint64_t region = 0;
    for (int m = 0; m < l; ++m)
        region += choose(h, k - m) * choose(b, m);
    return region + highRank * choose(b, l) + lowRank;
}

}  // namespace velkar::kernels
