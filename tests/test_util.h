// Shared helpers for the tests: bit-exact comparison and random values rich in special cases.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "Velkar/Matrix.h"

namespace velkar::test {

// The same double, bit for bit; any NaN equals any NaN.
inline bool sameBits(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

inline ::testing::AssertionResult sameNumber(const Number& actual, const Number& expected) {
    if (actual.has_value() != expected.has_value())
        return ::testing::AssertionFailure()
               << (actual ? "got a number, expected none" : "got no number, expected one");
    if (actual && !sameBits(*actual, *expected))
        return ::testing::AssertionFailure()
               << "got " << *actual << " (0x" << std::hex << std::bit_cast<uint64_t>(*actual)
               << "), expected " << *expected << " (0x" << std::bit_cast<uint64_t>(*expected)
               << ")";
    return ::testing::AssertionSuccess();
}

// Two grids of the same shape and the same bits.
inline ::testing::AssertionResult sameGrid(const Grid& actual, const Grid& expected) {
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure()
               << "row count " << actual.size() << ", expected " << expected.size();
    for (std::size_t r = 0; r < actual.size(); ++r) {
        if (actual[r].size() != expected[r].size())
            return ::testing::AssertionFailure() << "row " << r << " has " << actual[r].size()
                                                 << " elements, expected " << expected[r].size();
        for (std::size_t c = 0; c < actual[r].size(); ++c)
            if (!sameBits(actual[r][c], expected[r][c]))
                return ::testing::AssertionFailure()
                       << "(" << r << ", " << c << "): got " << actual[r][c] << ", expected "
                       << expected[r][c];
    }
    return ::testing::AssertionSuccess();
}

// A matrix of the given counts and exactly the given grid.
inline ::testing::AssertionResult sameMatrix(const MatrixPtr& actual, int32_t rows, int32_t columns,
                                             const Grid& expected) {
    if (!actual) return ::testing::AssertionFailure() << "got no matrix";
    if (actual->rows() != rows || actual->columns() != columns)
        return ::testing::AssertionFailure()
               << "shape " << actual->rows() << "x" << actual->columns() << ", expected " << rows
               << "x" << columns;
    if (!actual->matrix()) return ::testing::AssertionFailure() << "no grid";
    return sameGrid(*actual->matrix(), expected);
}

// One operation with its expected outcome, for tables of cases.
struct ResultCase {
    const char* name;
    std::function<MatrixPtr()> run;
    std::optional<Grid> expected;  // nullopt: no matrix
    int32_t rows = 0, columns = 0;
};

// The case's operation gives no matrix when none is expected, else exactly the expected one.
inline ::testing::AssertionResult givesResult(const ResultCase& c) {
    const MatrixPtr result = c.run();
    if (!c.expected) {
        if (result) return ::testing::AssertionFailure() << "got a matrix, expected none";
        return ::testing::AssertionSuccess();
    }
    return sameMatrix(result, c.rows, c.columns, *c.expected);
}

// Random doubles: ordinary values mixed with +-0, +-inf, NaN, subnormals, values near the overflow
// limit and small integers (exact sums, ties).
class SpecialValues {
public:
    explicit SpecialValues(uint64_t seed, double specialShare = 0.3)
        : rng_(seed), specialShare_(specialShare) {}

    double operator()() {
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        if (unit(rng_) >= specialShare_) {
            switch (rng_() % 3) {
                case 0:
                    return std::uniform_real_distribution<double>(-10.0, 10.0)(rng_);
                case 1:
                    return static_cast<double>(static_cast<int>(rng_() % 9) - 4);
                default: {
                    const double m = std::uniform_real_distribution<double>(-1.0, 1.0)(rng_);
                    return std::ldexp(m, static_cast<int>(rng_() % 200) - 100);
                }
            }
        }
        static constexpr double kInf = std::numeric_limits<double>::infinity();
        static const double kSpecials[] = {
            0.0,      -0.0,      kInf,  -kInf,  std::numeric_limits<double>::quiet_NaN(),
            4.9e-324, -2.5e-310, 1e308, -1e308, std::numeric_limits<double>::max(),
            1e-300,   1.0,       -1.0,  0.5,    1e16};
        return kSpecials[rng_() % std::size(kSpecials)];
    }

    Grid grid(std::size_t rows, std::size_t columns) {
        Grid g(rows, Row(columns));
        for (auto& row : g)
            for (auto& x : row)
                x = (*this)();
        return g;
    }

    std::mt19937_64& engine() { return rng_; }

private:
    std::mt19937_64 rng_;
    double specialShare_;
};

// A file under /tmp holding the given bytes, removed when the object goes.
class TempFile {
public:
    explicit TempFile(const std::string& contents) {
        char name[] = "/tmp/velkar_text_XXXXXX";
        const int fd = ::mkstemp(name);
        EXPECT_GE(fd, 0);
        path_ = name;
        std::size_t done = 0;
        while (done < contents.size()) {
            const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    ~TempFile() { ::unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// read("/dev/fd/N") on the read end of a pipe into which another thread writes text in pieces of
// `piece` bytes, and what read returns; a value-initialised result when no pipe can be made.
// SIGPIPE is ignored: a reader that stops at a fault leaves the writer a closed pipe.
template <class Read>
auto readThroughPipe(const std::string& text, std::size_t piece, Read read) {
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "no pipe";
        return decltype(read(std::string())){};
    }
    std::thread writer([&] {
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n =
                ::write(fds[1], text.data() + done, std::min(piece, text.size() - done));
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
    });
    auto result = read("/dev/fd/" + std::to_string(fds[0]));
    ::close(fds[0]);
    writer.join();
    return result;
}

}  // namespace velkar::test
