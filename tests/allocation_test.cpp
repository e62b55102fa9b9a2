// How many heap blocks each operation asks for. This binary replaces the global operator new
// (every form) with one that counts the calls made on the counting thread, so a small operation
// that starts to allocate scratch, a factorisation object or a table shows here at once.
//
// A result matrix needs its own blocks: the matrix (with its shared count and its grid object),
// the grid's array of rows, and one block per row of at least one element. Everything else is
// machinery, and a determinant needs none of it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "Velkar/Matrix.h"
#include "oracle/operations.h"

namespace {

thread_local bool counting = false;
thread_local long allocations = 0;

void* allocate(std::size_t size, std::size_t alignment) {
    if (counting) ++allocations;
    if (size == 0) size = 1;
    void* p = nullptr;
    if (alignment <= alignof(std::max_align_t)) {
        p = std::malloc(size);
    } else if (posix_memalign(&p, alignment, size) != 0) {
        p = nullptr;
    }
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t size) {
    return allocate(size, 0);
}
void* operator new[](std::size_t size) {
    return allocate(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size, 0);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size, 0);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}

namespace velkar {
namespace {

// The blocks that one call of f asks for. f runs once before, so that whatever the library sets
// up once per process (the kernel choice, the thread count) is not counted.
template <class F>
long blocksOf(F&& f) {
    f();
    allocations = 0;
    counting = true;
    [[maybe_unused]] const auto result = f();
    counting = false;
    return allocations;
}

// A result of rows x columns: the matrix, the array of rows, and each row of some elements.
long resultBlocks(int32_t rows, int32_t columns) {
    if (rows <= 0) return 1;
    return 1 + 1 + (columns > 0 ? rows : 0);
}

// A well-conditioned n x n matrix: elimination meets no zero pivot and the inverse exists.
MatrixPtr square(int32_t n, double seed) {
    Grid g(static_cast<std::size_t>(n), Row(static_cast<std::size_t>(n)));
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j)
            g[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] =
                (i == j ? n + 1.0 : 0.0) + 1.0 / (1.0 + seed + i * 3 + j);
    return Matrix::initWithArray(g, n, n);
}

struct Operation {
    const char* name;
    int32_t largest;  // the largest n whose call must keep to the expected blocks
    std::function<long(const MatrixPtr& a, const MatrixPtr& b, int32_t n)> blocks;
    bool number;  // a Number result: no block at all
};

std::vector<Operation> operations() {
    const auto matrix = [](auto call) {
        return [call](const MatrixPtr& a, const MatrixPtr& b, int32_t) {
            return blocksOf([&] { return call(a, b); });
        };
    };
    std::vector<Operation> all = {
        {"initWithValue", 20, matrix([](const MatrixPtr& a, const MatrixPtr&) {
             return Matrix::initWithValue(1.0, a->rows(), a->columns());
         }),
         false},
        {"multiplyMatrix", 20,
         matrix([](const MatrixPtr& a, const MatrixPtr& b) { return a->multiplyMatrix(b); }),
         false},
        {"transpose", 20,
         matrix([](const MatrixPtr& a, const MatrixPtr&) { return a->transpose(); }), false},
        {"getSubMatrixFromRow", 20, matrix([](const MatrixPtr& a, const MatrixPtr&) {
             return a->getSubMatrixFromRow(0, a->rows(), 0, a->columns());
         }),
         false},
        {"solve", 16, matrix([](const MatrixPtr& a, const MatrixPtr& b) { return a->solve(b); }),
         false},
        {"inverseByElimination", 16,
         matrix([](const MatrixPtr& a, const MatrixPtr&) { return a->inverseByElimination(); }),
         false},
        {"inverse", 16, matrix([](const MatrixPtr& a, const MatrixPtr&) { return a->inverse(); }),
         false},
        {"getDeterminant", 16,
         [](const MatrixPtr& a, const MatrixPtr&, int32_t) {
             return blocksOf([&] { return a->getDeterminant(); });
         },
         true},
        {"determinantByElimination", 16,
         [](const MatrixPtr& a, const MatrixPtr&, int32_t) {
             return blocksOf([&] { return a->determinantByElimination(); });
         },
         true},
        {"statistics", 20,
         [](const MatrixPtr& a, const MatrixPtr&, int32_t n) {
             return blocksOf([&] {
                 double s = 0.0;
                 for (int32_t i = 0; i < n; ++i)
                     s += a->sumRowAtIndex(i).value_or(0.0) +
                          a->meanAtColumnIndex(i).value_or(0.0) +
                          a->standardDevAtRowIndex(i).value_or(0.0) +
                          a->standardDevAtColumnIndex(i).value_or(0.0);
                 return s;
             });
         },
         true},
    };
    for (const oracle::ElementwiseOperation& op : oracle::kElementwiseOperations)
        all.push_back({op.name, 20, matrix([op](const MatrixPtr& a, const MatrixPtr& b) {
                           return op.library(*a, b, 2.0);
                       }),
                       false});
    return all;
}

// Every operation at every size up to its largest: a number costs no block, a matrix its own.
void checkEveryOperation() {
    for (const Operation& op : operations())
        for (int32_t n = 0; n <= op.largest; ++n) {
            const MatrixPtr a = square(n, 1.0);
            const MatrixPtr b = square(n, 2.0);
            // A block of no rows is no matrix: nothing to allocate.
            const bool none = n == 0 && std::string(op.name) == "getSubMatrixFromRow";
            const long expected = op.number || none ? 0 : resultBlocks(n, n);
            EXPECT_EQ(op.blocks(a, b, n), expected) << op.name << " at n = " << n;
        }
}

TEST(Allocations, EachOperationAsksOnlyForItsResult) {
    checkEveryOperation();
}

// Small work stays on the calling thread at any thread count, without a call into the pool.
TEST(Allocations, TheThreadCountAddsNothingToSmallWork) {
    Matrix::setThreadCount(0);
    checkEveryOperation();
    Matrix::setThreadCount(1);
}

TEST(Allocations, ResultShapesOfOneRowOrNoColumns) {
    const MatrixPtr row = Matrix::initWithValue(1.0, 1, 7);
    EXPECT_EQ(blocksOf([&] { return row->transpose(); }), resultBlocks(7, 1));
    EXPECT_EQ(blocksOf([&] { return row->multiplyScalar(3.0); }), resultBlocks(1, 7));
    const MatrixPtr empty = Matrix::initWithValue(1.0, 5, 0);
    EXPECT_EQ(blocksOf([&] { return empty->addScalar(1.0); }), resultBlocks(5, 0));
    EXPECT_EQ(blocksOf([&] { return empty->transpose(); }), resultBlocks(0, 5));
    EXPECT_EQ(blocksOf([] { return Matrix::init(); }), 1);
}

// The grid handed out shares the matrix's count: it outlives the matrix, and asks for no block.
TEST(Allocations, TheLiveGridIsPartOfTheMatrix) {
    GridPtr grid;
    {
        const MatrixPtr m = Matrix::initWithValue(2.5, 3, 2);
        EXPECT_EQ(blocksOf([&] { return m->matrix(); }), 0);
        grid = m->matrix();
    }
    ASSERT_EQ(grid->size(), 3u);
    EXPECT_EQ((*grid)[2][1], 2.5);
    EXPECT_EQ(Matrix::init()->matrix(), nullptr);
}

}  // namespace
}  // namespace velkar
