// What the benchmark programs share: random inputs and matrices made from them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "Velkar/Matrix.h"

namespace velkar::bench {

// count values drawn uniformly from [-1, 1) by a generator seeded with seed.
inline std::vector<double> randomValues(std::size_t count, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<double> values(count);
    for (double& x : values)
        x = unit(rng);
    return values;
}

// A rows x columns matrix of row-major values.
inline MatrixPtr toMatrix(const std::vector<double>& values, int rows, int columns) {
    Grid grid(static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i)
        grid[static_cast<std::size_t>(i)].assign(values.begin() + std::ptrdiff_t{i} * columns,
                                                 values.begin() + std::ptrdiff_t{i + 1} * columns);
    return Matrix::initWithArray(grid, rows, columns);
}

// The median of v (of its middle two for an even count); v holds at least one value.
inline double medianOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t h = v.size() / 2;
    return v.size() % 2 != 0 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

// Two sides timed in turn, round after round, so that both meet the same state of a machine whose
// speed moves from minute to minute: the first side goes first in even rounds, the second in odd
// ones, so that neither always follows the other. ratios holds each round's second / first.
struct InTurn {
    std::vector<double> first, second, ratios;
};

template <class TimeFirst, class TimeSecond>
InTurn inTurn(int rounds, TimeFirst&& timeFirst, TimeSecond&& timeSecond) {
    InTurn t;
    for (int r = 0; r < rounds; ++r) {
        double a = 0, b = 0;
        if (r % 2 == 0) {
            a = timeFirst();
            b = timeSecond();
        } else {
            b = timeSecond();
            a = timeFirst();
        }
        t.first.push_back(a);
        t.second.push_back(b);
        t.ratios.push_back(b / a);
    }
    return t;
}

}  // namespace velkar::bench
