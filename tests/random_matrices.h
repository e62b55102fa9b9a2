// Random receivers for the differential tests: full grids of many shapes, negative counts, and
// grids changed through matrix() to break the grid limit (short rows, missing rows, long rows).
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "Velkar/Matrix.h"
#include "test_util.h"

namespace velkar::test {

struct Shape {
    int32_t rows, columns;
};

// 0 rows, 0 columns, 1 x 1, small, odd, and sizes around a few block widths.
inline std::vector<Shape> differentialShapes() {
    return {{0, 0}, {0, 3}, {3, 0},  {1, 1},   {1, 7},  {7, 1},  {2, 3},  {3, 2},  {4, 4},  {5, 9},
            {8, 8}, {9, 5}, {16, 3}, {17, 17}, {3, 33}, {31, 7}, {-2, 3}, {3, -2}, {-1, -1}};
}

// A matrix of the shape holding random values rich in special cases.
inline MatrixPtr randomMatrix(SpecialValues& values, Shape shape) {
    const auto rows = static_cast<std::size_t>(shape.rows > 0 ? shape.rows : 0);
    const auto columns = static_cast<std::size_t>(shape.columns > 0 ? shape.columns : 0);
    return Matrix::initWithArray(values.grid(rows, columns), shape.rows, shape.columns);
}

// Breaks the grid limit of m at random: some rows cut short or emptied, some made longer, and
// sometimes the last rows removed.
inline void breakGridLimit(SpecialValues& values, const MatrixPtr& m) {
    Grid& grid = *m->matrix();
    auto& rng = values.engine();
    for (Row& row : grid) {
        switch (rng() % 4) {
            case 0:
                row.resize(row.empty() ? 0 : rng() % row.size());
                break;
            case 1:
                row.push_back(values());
                break;
            default:
                break;
        }
    }
    if (!grid.empty() && rng() % 3 == 0) grid.resize(rng() % grid.size());
}

// The receivers to try for one shape: a full grid and, most of the time, a broken one.
inline std::vector<MatrixPtr> receiversOf(SpecialValues& values, Shape shape) {
    std::vector<MatrixPtr> receivers{randomMatrix(values, shape)};
    for (int k = 0; k < 2; ++k) {
        MatrixPtr broken = randomMatrix(values, shape);
        breakGridLimit(values, broken);
        receivers.push_back(std::move(broken));
    }
    return receivers;
}

// The same outcome: both no matrix, or both of the same counts and grid, bit for bit.
inline ::testing::AssertionResult sameResult(const MatrixPtr& actual, const MatrixPtr& expected) {
    if (!expected) {
        if (actual) return ::testing::AssertionFailure() << "got a matrix, expected none";
        return ::testing::AssertionSuccess();
    }
    return sameMatrix(actual, expected->rows(), expected->columns(), *expected->matrix());
}

// A snapshot of m's grid, to show that an operation left it unchanged.
inline Grid snapshot(const MatrixPtr& m) {
    return m->matrix() ? *m->matrix() : Grid{};
}

}  // namespace velkar::test
