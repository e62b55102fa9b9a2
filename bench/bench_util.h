// What the benchmark programs share: random inputs and matrices made from them.
#pragma once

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

}  // namespace velkar::bench
