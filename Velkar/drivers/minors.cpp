// The drivers that climb the levels for a determinant or for every minor of a matrix, and the
// sharing of a level among threads.
#include "Velkar/drivers/minors.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "Velkar/detail/buffers.h"
#include "Velkar/detail/threads.h"
#include "Velkar/kernels/minors_step.h"

namespace velkar::drivers {

using kernels::fillLowElements;
using kernels::kLowColumns;
using kernels::kMaxMinorColumns;
using kernels::levelIndex;
using kernels::LevelStep;
using kernels::lowElementEntries;

namespace {

// C(i, j) for 0 <= i <= n and 0 <= j <= n + 1 (zero where j > i), row-major with n + 2 columns,
// in c ((n + 1) * (n + 2) entries).
void fillBinomials(int n, uint64_t* c) {
    const std::size_t width = static_cast<std::size_t>(n) + 2;
    std::fill(c, c + (static_cast<std::size_t>(n) + 1) * width, uint64_t{0});
    for (std::size_t i = 0; i <= static_cast<std::size_t>(n); ++i) {
        c[i * width] = 1;
        for (std::size_t j = 1; j <= i; ++j)
            c[i * width + j] = c[(i - 1) * width + j - 1] + c[(i - 1) * width + j];
    }
}

// The binomials of an n-column expansion (fillBinomials): on the stack up to kKeptLevelColumns,
// where the levels go in the thread's kept scratch and the call allocates nothing, on the heap
// above. Throws std::bad_alloc.
class BinomialTable {
public:
    explicit BinomialTable(int n) : kept_(n <= kKeptLevelColumns) {
        if (!kept_)
            many_.resize((static_cast<std::size_t>(n) + 1) * (static_cast<std::size_t>(n) + 2));
        fillBinomials(n, kept_ ? few_.data() : many_.data());
    }
    BinomialTable(const BinomialTable&) = delete;
    BinomialTable& operator=(const BinomialTable&) = delete;

    // Whether n is at most kKeptLevelColumns.
    bool kept() const noexcept { return kept_; }
    const uint64_t* data() const noexcept { return kept_ ? few_.data() : many_.data(); }

private:
    bool kept_;
    std::array<uint64_t, (kKeptLevelColumns + 1) * (kKeptLevelColumns + 2)> few_;
    std::vector<uint64_t> many_;
};

// The calling thread's doubles for the levels and the row scratch of a determinant of up to
// kKeptLevelColumns columns: at least count of them, on a cache line. The buffer grows to the
// largest count the thread has asked for and is kept until the thread ends, so that only its
// first such determinant allocates. Only the calling thread writes it between calls; during one,
// the pool's threads fill their parts of a level in it and are done before the call returns.
double* keptScratch(std::size_t count) {
    thread_local detail::AlignedBuffer<double> buffer;
    if (buffer.size() < count) buffer = detail::AlignedBuffer<double>(count);
    return buffer.get();
}

// A level buffer. Small ones lie on a cache line, so that the vector loads of a block split as
// few lines as its offset allows; levels of half a huge page or more lie in whole huge pages of
// their own with huge pages asked for: every step reads them all over, and with small pages much
// of its time would go to TLB misses. Throws std::bad_alloc.
class LevelBuffer {
public:
    LevelBuffer() noexcept = default;
    explicit LevelBuffer(uint64_t count)
        : buffer_(static_cast<std::size_t>(count), detail::Pages::huge) {}
    double* get() const noexcept { return buffer_.get(); }

private:
    detail::AlignedBuffer<double> buffer_;
};

// The number of doubles a level buffer needs for any level of n columns: C(n, n / 2).
uint64_t levelSize(const uint64_t* binomial, int n) {
    if (n > kMaxMinorColumns) throw std::bad_alloc();
    return binomial[static_cast<std::size_t>(n) * (static_cast<std::size_t>(n) + 2) +
                    static_cast<std::size_t>(n / 2)];
}

// Level 2 of the two rows top and bottom: the closed form top[a] * bottom[c] - top[c] * bottom[a]
// for every pair a < c.
void closedFormLevel(const double* top, const double* bottom, int n, int lowColumns,
                     const uint64_t* binomial, double* out) {
    for (int c = 1; c < n; ++c)
        for (int a = 0; a < c; ++a)
            out[levelIndex(n, lowColumns, binomial, uint64_t{1} << a | uint64_t{1} << c)] =
                top[a] * bottom[c] - top[c] * bottom[a];
}

// Level steps, the large ones shared among the pool's threads in parts that they take as they
// come free. Each row's scratch is filled as its steps come to need it, each part of it once for
// all of the matrix's levels, and read by every thread at once.
class LevelSharer {
public:
    // tables, when given, holds one row's scratch (lowElementEntries(n, lowColumns) doubles),
    // which every row then uses in turn; each row is expanded along by one level only, as in a
    // determinant. Without it, each row gets its own scratch, kept for all its levels: in
    // rowTables (n times that many doubles) when given, else allocated here.
    LevelSharer(ExpandLevel expand, double workPerThread, std::span<const double> a, int n,
                int lowColumns, const uint64_t* binomial, double* tables = nullptr,
                double* rowTables = nullptr)
        : expand_(expand),
          workPerThread_(workPerThread),
          a_(a),
          n_(n),
          lowColumns_(lowColumns),
          binomial_(binomial),
          entries_(lowElementEntries(n, lowColumns)) {
        double most = 0.0;
        for (int k = 3; k <= n; ++k)
            most = std::max(most, work(k));
        slots_ = std::max<std::size_t>(1, detail::threadsFor(most, workPerThread));
        if (tables != nullptr) {
            shared_ = tables;
        } else if (rowTables != nullptr) {
            rows_ = rowTables;
        } else {
            owned_.reset(new double[static_cast<std::size_t>(n) * entries_]);
            rows_ = owned_.get();
        }
    }

    // Fills step.out with level step.k, expanding along row r of the matrix (step's row, part,
    // parts and scratch are set here).
    void operator()(LevelStep step, int r) {
        const auto row = static_cast<std::size_t>(r);
        step.row = rowAt(row);
        if (shared_ != nullptr && row != sharedRow_) {
            // The one scratch now holds nothing of this row's.
            if (sharedRow_ < filled_.size()) filled_[sharedRow_] = 0;
            filled_[row] = 0;
            sharedRow_ = row;
        }
        // The row's elements for the counts of low columns this level has (l from k - h, and 1
        // at least, up to min(b, k)), those not there yet.
        const int b = std::min(n_, std::clamp(lowColumns_, 0, kLowColumns));
        for (int l = std::max(step.k - (n_ - b), 1); l <= std::min(b, step.k); ++l) {
            if ((filled_[row] >> l & 1u) != 0) continue;
            fillLowElements(step.row, b, l, l, table(row));
            filled_[row] |= uint32_t{1} << l;
        }
        step.part = 0;
        step.parts = 1;
        step.scratch = table(row);
        step.scratchReady = true;
        const double levelWork = work(step.k);
        std::size_t threads = 1;
        if (slots_ > 1) threads = std::min(slots_, detail::threadsFor(levelWork, workPerThread_));
        if (threads <= 1) {
            expand_(step);
            return;
        }
        // Many more parts than threads, so that a thread that starts late or loses its core
        // delays the level by one small part at most.
        const double byWork = levelWork / (workPerThread_ / kPartsPerShare);
        const std::size_t most = threads * kPartsPerThread;
        Task task{step, expand_,
                  byWork >= static_cast<double>(most)
                      ? most
                      : std::max(threads, static_cast<std::size_t>(byWork))};
        detail::runParallel(task.parts, threads, &Task::run, &task);
    }

private:
    // A part is at least an eighth of the work that pays for a thread, and each thread gets up
    // to 16 of them.
    static constexpr double kPartsPerShare = 8.0;
    static constexpr std::size_t kPartsPerThread = 16;

    struct Task {
        LevelStep step;
        ExpandLevel expand;
        std::size_t parts;

        static void run(void* context, std::size_t item, std::size_t) {
            const Task& task = *static_cast<const Task*>(context);
            LevelStep step = task.step;
            step.part = item;
            step.parts = task.parts;
            task.expand(step);
        }
    };

    const double* rowAt(std::size_t r) const { return &a_[r * static_cast<std::size_t>(n_)]; }
    double* table(std::size_t r) const {
        return shared_ != nullptr ? shared_ : rows_ + r * entries_;
    }

    // The multiply-adds of level k: k terms for each of its C(n, k) sets.
    double work(int k) const {
        const std::size_t width = static_cast<std::size_t>(n_) + 2;
        return static_cast<double>(k) *
               static_cast<double>(
                   binomial_[static_cast<std::size_t>(n_) * width + static_cast<std::size_t>(k)]);
    }

    ExpandLevel expand_;
    double workPerThread_;
    std::span<const double> a_;
    int n_;
    int lowColumns_;
    const uint64_t* binomial_;
    std::size_t entries_;
    // Per row: bit l set once its elements for l low columns are in place.
    std::array<uint32_t, kMaxMinorColumns> filled_{};
    std::size_t slots_ = 1;
    std::unique_ptr<double[]> owned_;  // one scratch per row of the matrix, allocated here
    double* rows_ = nullptr;           // one scratch per row of the matrix, owned_'s or given
    double* shared_ = nullptr;         // or one for all of them, given
    std::size_t sharedRow_ = SIZE_MAX;
};

}  // namespace

namespace {

// Larger low groups move work from the high terms, which stream through the levels, to the low
// ones, which stay within one small block: worth it once the levels outgrow the caches.
int lowGroup(int n, int lowColumns) {
    if (lowColumns >= 0) return std::min(lowColumns, kLowColumns);
    if (n <= 12) return 8;
    return n <= 18 ? 10 : 12;
}

}  // namespace

uint64_t expansionDoubles(int n, int levels) noexcept {
    if (n < 3) return 0;
    if (n >= 68) return UINT64_MAX;  // C(68, 34) is past 2^64 already
    const auto k = static_cast<uint64_t>(n / 2);
    const auto size = static_cast<uint64_t>(n);
    const uint64_t binomial = (size + 1) * (size + 2);
    const uint64_t scratch = size * lowElementEntries(n, lowGroup(n, kChosenLowColumns));
    if (n > kMaxMinorColumns) {
        // Never allocated; the count, for a message, to the precision of a long double.
        long double level = 1.0L;
        for (uint64_t i = 1; i <= k; ++i)
            level = level * static_cast<long double>(size - k + i) / static_cast<long double>(i);
        const long double total = static_cast<long double>(binomial + scratch) + levels * level;
        return total >= 0x1p64L ? UINT64_MAX : static_cast<uint64_t>(total);
    }
    // C(n, n / 2) as C(n - k + i, i) for i = 1 ... k; each step's product stays below 2^62.
    uint64_t level = 1;
    for (uint64_t i = 1; i <= k; ++i)
        level = level * (size - k + i) / i;
    return binomial + scratch + static_cast<uint64_t>(levels) * level;
}

double expansionDeterminant(std::span<const double> a, int n, ExpandLevel expand, int lowColumns,
                            double workPerThread) {
    lowColumns = lowGroup(n, lowColumns);
    if (n == 0) return 1.0;
    if (n == 1) return 0.0 + 1.0 * a[0];
    if (n == 2) return a[0] * a[3] - a[1] * a[2];
    if (n > kMaxMinorColumns) throw std::bad_alloc();
    // Up to kKeptLevelColumns, the binomials on the stack and the rest in the thread's kept
    // scratch: no allocation at all once the thread has had one of this size.
    const BinomialTable binomials(n);
    const bool kept = binomials.kept();
    const uint64_t* const binomial = binomials.data();
    const uint64_t size = levelSize(binomial, n);
    // Each level starts on a cache line, as a LevelBuffer does.
    const std::size_t levelRoom = detail::roundUp(static_cast<std::size_t>(size), 8);
    double* const scratch =
        kept ? keptScratch(2 * levelRoom + lowElementEntries(n, lowColumns)) : nullptr;
    LevelSharer levelStep(expand, workPerThread, a, n, lowColumns, binomial,
                          kept ? scratch + 2 * levelRoom : nullptr);
    LevelBuffer buffers[2];
    if (!kept) buffers[0] = LevelBuffer(size), buffers[1] = LevelBuffer(size);
    double* current = kept ? scratch : buffers[0].get();
    double* next = kept ? scratch + levelRoom : buffers[1].get();
    const std::size_t width = static_cast<std::size_t>(n);
    closedFormLevel(&a[(width - 2) * width], &a[(width - 1) * width], n, lowColumns, binomial,
                    current);
    for (int k = 3; k <= n; ++k) {
        LevelStep step;
        step.n = n;
        step.k = k;
        step.below = current;
        step.out = next;
        step.binomial = binomial;
        step.lowColumns = lowColumns;
        levelStep(step, n - k);
        std::swap(current, next);
    }
    return current[0];
}

double expansionMinors(std::span<const double> a, int n, std::span<double> minors,
                       ExpandLevel expand, int lowColumns, double workPerThread) {
    lowColumns = lowGroup(n, lowColumns);
    if (n == 0) return 1.0;
    if (n == 1) {
        minors[0] = 1.0;  // the 0 x 0 minor
        return 0.0 + 1.0 * a[0];
    }
    if (n == 2) {
        // Each minor is 1 x 1: its expansion is 0.0 + 1.0 * element.
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 2; ++c)
                minors[static_cast<std::size_t>(r * 2 + c)] =
                    0.0 + 1.0 * a[static_cast<std::size_t>((1 - r) * 2 + (1 - c))];
        return a[0] * a[3] - a[1] * a[2];
    }
    if (n > kMaxMinorColumns) throw std::bad_alloc();
    // Up to kKeptLevelColumns, the binomials on the stack and the four levels and the rows'
    // scratch in the thread's kept scratch, as for a determinant.
    const BinomialTable binomials(n);
    const bool kept = binomials.kept();
    const std::span<const uint64_t> binomial(
        binomials.data(), (static_cast<std::size_t>(n) + 1) * (static_cast<std::size_t>(n) + 2));
    const uint64_t size = levelSize(binomial.data(), n);
    const std::size_t width = static_cast<std::size_t>(n);
    // Each level starts on a cache line, as a LevelBuffer does.
    const std::size_t levelRoom = detail::roundUp(static_cast<std::size_t>(size), 8);
    double* const scratch =
        kept ? keptScratch(4 * levelRoom + width * lowElementEntries(n, lowColumns)) : nullptr;
    // The levels of the whole matrix (rows below some row), and of the minors that skip row r.
    LevelSharer levelStep(expand, workPerThread, a, n, lowColumns, binomial.data(), nullptr,
                          kept ? scratch + 4 * levelRoom : nullptr);
    LevelBuffer buffers[4];
    if (!kept)
        for (LevelBuffer& buffer : buffers)
            buffer = LevelBuffer(size);
    const auto level = [&](std::size_t i) {
        return kept ? scratch + i * levelRoom : buffers[i].get();
    };
    double* const base[2] = {level(0), level(1)};
    double* const chain[2] = {level(2), level(3)};
    const auto rowAt = [&](int r) { return &a[static_cast<std::size_t>(r) * width]; };

    LevelStep step;
    step.n = n;
    step.binomial = binomial.data();
    step.lowColumns = lowColumns;

    // The minors without row r, from their level `from` (whose values are at start) up to level
    // n - 1, which holds the sets without one column each. Level j of these minors
    // expands along their row n - 1 - j, which is row n - 1 - j of a above r and one further down
    // from r on.
    const auto climb = [&](int r, const double* start, int from) {
        const double* current = start;
        for (int j = from + 1; j <= n - 1; ++j) {
            double* out = current == chain[0] ? chain[1] : chain[0];
            const int q = n - 1 - j;
            step.k = j;
            step.below = current;
            step.out = out;
            levelStep(step, q < r ? q : q + 1);
            current = out;
        }
        const uint64_t all = (uint64_t{2} << (n - 1)) - 1;
        for (int c = 0; c < n; ++c)
            minors[static_cast<std::size_t>(r) * width + static_cast<std::size_t>(c)] =
                current[levelIndex(n, lowColumns, binomial.data(), all & ~(uint64_t{1} << c))];
    };

    // Without the last row or the one before it, even level 2 differs from the matrix's own.
    closedFormLevel(rowAt(n - 3), rowAt(n - 2), n, lowColumns, binomial.data(), chain[1]);
    climb(n - 1, chain[1], 2);
    closedFormLevel(rowAt(n - 3), rowAt(n - 1), n, lowColumns, binomial.data(), chain[1]);
    climb(n - 2, chain[1], 2);

    // Level j of the whole matrix is level j of the minors without row n - 1 - j.
    closedFormLevel(rowAt(n - 2), rowAt(n - 1), n, lowColumns, binomial.data(), base[0]);
    int current = 0;
    for (int j = 2; j <= n - 1; ++j) {
        climb(n - 1 - j, base[current], j);
        step.k = j + 1;
        step.below = base[current];
        step.out = base[1 - current];
        levelStep(step, n - 1 - j);
        current = 1 - current;
    }
    return base[current][0];
}

}  // namespace velkar::drivers
