// Gaussian elimination with partial pivoting written plainly, as the reference for the blocked
// one: the loops in the order that defines the results, on row-major vectors, nothing else.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace velkar::oracle {

// The elimination of the n x n row-major matrix a in place: afterwards the strict lower part holds
// the multipliers, the rest U, and perm(i) is the original row now at row i. Returns the number
// of steps that swapped two different rows, or nothing when a pivot is 0.0 (the loops stop there).
inline std::optional<std::size_t> eliminate(std::vector<double>& a, std::size_t n,
                                            std::vector<std::size_t>& perm) {
    auto at = [&](std::size_t i, std::size_t j) -> double& { return a[i * n + j]; };
    perm.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        perm[i] = i;
    std::size_t swaps = 0;
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t p = k;
        for (std::size_t i = k + 1; i < n; ++i)
            if (std::fabs(at(i, k)) > std::fabs(at(p, k))) p = i;
        if (p != k) {
            for (std::size_t j = 0; j < n; ++j)
                std::swap(at(k, j), at(p, j));
            std::swap(perm[k], perm[p]);
            ++swaps;
        }
        if (at(k, k) == 0.0) return std::nullopt;
        for (std::size_t i = k + 1; i < n; ++i)
            at(i, k) = at(i, k) / at(k, k);
        for (std::size_t i = k + 1; i < n; ++i)
            for (std::size_t j = k + 1; j < n; ++j) {
                const double product = at(i, k) * at(k, j);
                at(i, j) = at(i, j) - product;
            }
    }
    return swaps;
}

// The solution of A X = B (B n x m, row-major), or nothing when A is singular.
inline std::optional<std::vector<double>> solve(std::vector<double> a, std::size_t n,
                                                const std::vector<double>& b, std::size_t m) {
    std::vector<std::size_t> perm;
    if (!eliminate(a, n, perm)) return std::nullopt;
    auto at = [&](std::size_t i, std::size_t j) { return a[i * n + j]; };
    std::vector<double> x(n * m);
    for (std::size_t c = 0; c < m; ++c) {
        std::vector<double> y(n);
        for (std::size_t i = 0; i < n; ++i)
            y[i] = b[perm[i] * m + c];
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < i; ++j) {
                const double product = at(i, j) * y[j];
                y[i] = y[i] - product;
            }
        for (std::size_t i = n; i-- > 0;) {
            for (std::size_t j = i + 1; j < n; ++j) {
                const double product = at(i, j) * y[j];
                y[i] = y[i] - product;
            }
            y[i] = y[i] / at(i, i);
        }
        for (std::size_t i = 0; i < n; ++i)
            x[i * m + c] = y[i];
    }
    return x;
}

// The determinant: 0.0 when singular, else the product of the pivots from the first, negated
// after an odd number of swaps.
inline double determinantByElimination(std::vector<double> a, std::size_t n) {
    if (n == 0) return 1.0;
    std::vector<std::size_t> perm;
    const std::optional<std::size_t> swaps = eliminate(a, n, perm);
    if (!swaps) return 0.0;
    double d = a[0];
    for (std::size_t k = 1; k < n; ++k)
        d = d * a[k * n + k];
    return *swaps % 2 == 1 ? -d : d;
}

// The solution of A X = I, or nothing when A is singular.
inline std::optional<std::vector<double>> inverseByElimination(const std::vector<double>& a,
                                                               std::size_t n) {
    std::vector<double> identity(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        identity[i * n + i] = 1.0;
    return solve(a, n, identity, n);
}

}  // namespace velkar::oracle
