// Work shared among threads without changing a bit: the process's thread count and the one place
// that hands items of an operation to threads. Not installed.
//
// Callers cut their work into items whose results do not depend on which thread computes them
// (whole rows, whole blocks of a product, a share of one level of the subset program), so every
// thread count gives the same bits. Threads are asked for, never assumed: with the default count
// of 1 everything runs on the calling thread and no thread is ever started.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <type_traits>

namespace velkar::detail {

// The count that operations may use (>= 1), the calling thread included. The process starts with
// the count that VELKAR_NUM_THREADS gives (a positive integer, or 0 for every CPU this process may
// run on), else 1.
int32_t threadCount() noexcept;

// Sets the count: 1 keeps all work on the calling thread, 0 means every CPU in this process's
// affinity mask, a negative count changes nothing.
void setThreadCount(int32_t count) noexcept;

// threadsFor for work that may be worth sharing: the thread count's part.
std::size_t threadsForShared(double work, double workPerThread) noexcept;

// The threads worth using for an operation of `work` units when one thread should get at least
// `workPerThread` units to pay for its hand-off: 1 below that, else at most threadCount().
// A workPerThread that is not positive shares any work among every thread of the count. Work
// below two threads' worth is told apart inline, by one comparison against the caller's threshold
// (detail/handoff.h, or a smaller one that a test passes its operation), so that the many small
// operations make no call and never read the thread count.
inline std::size_t threadsFor(double work, double workPerThread) noexcept {
    if (workPerThread > 0.0 && work < 2.0 * workPerThread) return 1;
    return threadsForShared(work, workPerThread);
}

// One item of a parallel loop: called as task(context, item, slot).
using TaskFunction = void (*)(void* context, std::size_t item, std::size_t slot);

// Calls task for every item in [0, items), on at most `threads` threads, the calling thread one
// of them; items are taken one at a time in ascending order as threads come free. slot is below
// `threads` and no two calls that run at the same time have the same slot, so it can index
// per-thread scratch. Returns when every item is done. When a task throws, the items not yet
// started are skipped and the first exception is rethrown on the calling thread. With threads or
// items of 1 or less, or when called from inside a task, every item runs on the calling thread in
// ascending order with slot 0.
void runParallel(std::size_t items, std::size_t threads, TaskFunction task, void* context);

// The count that VELKAR_NUM_THREADS's text asks for: a positive integer (ASCII digits only, at
// most kMaxThreads taken) or 0 for every available CPU; -1 for anything else (null, empty, a sign,
// blanks, other characters), which leaves the count alone.
int32_t parseThreadCount(const char* text) noexcept;

// The CPUs this process may run on (its affinity mask, so taskset and container CPU sets count),
// at least 1 and at most kMaxThreads.
int32_t availableCpus() noexcept;

// The largest count: a larger one asks for this many threads.
inline constexpr int32_t kMaxThreads = 1024;

// The worker threads this process has started so far (for tests): never more than the largest
// count asked for less one, and 0 in a process that never ran items on more than one thread.
std::size_t startedWorkers() noexcept;

// One turn of a spin wait: the CPU's pause, and on every 256th turn a yield, so that on a loaded
// machine the thread being waited for gets to run.
inline void spinTurn(unsigned& turns) noexcept {
    __builtin_ia32_pause();
    if (++turns % 256 == 0) std::this_thread::yield();
}

// The finished items of one parallel loop that later items of the same loop wait for: dependent
// items. runParallel hands its items out in ascending order, and a thread runs each item it takes
// to its end, so an item that waits only for items before it always finishes: each of those has
// been taken, by a thread that is running it or has run it, on any number of threads and inline
// too (where the items before it have all run). An item that others wait for marks itself done
// with a Finish guard, which counts it when it throws as well; the items that a throw makes the
// loop skip are never waited for, since they come after every item that has started.
class DoneCount {
public:
    // Counts one item done as it leaves its scope, by an exception too.
    class Finish {
    public:
        explicit Finish(DoneCount& count) noexcept : count_(count) {}
        ~Finish() { count_.done_.fetch_add(1, std::memory_order_release); }
        Finish(const Finish&) = delete;
        Finish& operator=(const Finish&) = delete;

    private:
        DoneCount& count_;
    };

    // Starts the count again at 0, for the next loop; no item may be running.
    void reset() noexcept { done_.store(0, std::memory_order_relaxed); }
    // Spins until at least expected items are done; their writes are then visible.
    void waitFor(std::size_t expected) const noexcept {
        for (unsigned turns = 0; done_.load(std::memory_order_acquire) < expected;)
            spinTurn(turns);
    }

private:
    std::atomic<std::size_t> done_{0};
};

// runParallel over a callable f(item, slot).
template <class F>
void parallelFor(std::size_t items, std::size_t threads, F&& f) {
    using Callable = std::remove_reference_t<F>;
    runParallel(
        items, threads,
        [](void* context, std::size_t item, std::size_t slot) {
            (*static_cast<Callable*>(context))(item, slot);
        },
        const_cast<void*>(static_cast<const void*>(&f)));
}

// Work that one item of a parallel loop shares with the later items that wait for it, while they
// wait: the second form of dependent items. The item that the others wait for (the elimination's
// panel) holds the board open for as long as they would wait; each piece of its own work that is
// worth sharing it posts as a job of blocks, which it runs along with the waiting items, and
// returns from share() once every block is done. The waiting items call help(), which takes and
// runs the posted blocks until the board is closed, and returns at once when it already is. So a
// helper waits for nothing but the open item, which never waits for a helper that has not taken a
// block: the ordering of DoneCount holds, inline too (the open item runs alone and every helper
// finds the board closed). One thread posts at a time, a job at a time. A block that throws
// counts as done; when the poster's own block throws, the blocks not yet taken are withdrawn,
// share() waits for those taken, then rethrows.
class JobBoard {
public:
    // Holds the board open for one scope; one at a time.
    class Open {
    public:
        explicit Open(JobBoard& board) noexcept : board_(board) {
            board_.open_.store(true, std::memory_order_release);
        }
        ~Open() { board_.open_.store(false, std::memory_order_release); }
        Open(const Open&) = delete;
        Open& operator=(const Open&) = delete;

    private:
        JobBoard& board_;
    };

    // Runs work(block, slot) for every block in [0, count) on this thread (with its slot) and
    // on the threads in help() (with theirs), each block once, and returns when all are done.
    template <class F>
    void share(std::size_t count, std::size_t slot, F&& work) {
        using Callable = std::remove_reference_t<F>;
        task_ = [](void* context, std::size_t block, std::size_t s) {
            (*static_cast<Callable*>(context))(block, s);
        };
        context_ = const_cast<void*>(static_cast<const void*>(&work));
        for (std::size_t first = 0; first < count; first += kMaxBlocks)
            runJob(first, std::min(count - first, kMaxBlocks), slot);
    }

    // Takes and runs posted blocks, with this thread's slot, until the board is closed.
    void help(std::size_t slot) {
        for (unsigned idle = 0; open_.load(std::memory_order_acquire);) {
            uint64_t word = word_.load(std::memory_order_acquire);
            std::size_t block = 0;
            if (take(word, block)) {
                runBlock(block, slot);
                idle = 0;
                continue;
            }
            spinTurn(idle);
        }
    }

private:
    // The job word: [job number : 24][blocks : 20][blocks taken : 20]. The number tells a job
    // from the one before it, so that a helper holding an old word takes nothing of the new one.
    static constexpr std::size_t kMaxBlocks = 0xFFFFF;
    static constexpr uint64_t kTakenMask = 0xFFFFF;
    static constexpr uint64_t blocksOf(uint64_t word) noexcept { return (word >> 20) & 0xFFFFF; }
    static constexpr uint64_t takenOf(uint64_t word) noexcept { return word & kTakenMask; }

    // Takes one block of the job in word: its index, or false when none is left. The job's task
    // and first block stay as they are until every block taken is done.
    bool take(uint64_t& word, std::size_t& block) noexcept {
        while (takenOf(word) < blocksOf(word))
            if (word_.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
                block = static_cast<std::size_t>(takenOf(word));
                return true;
            }
        return false;
    }

    void runBlock(std::size_t block, std::size_t slot) {
        const DoneCount::Finish finish{done_};
        task_(context_, first_ + block, slot);
    }

    void runJob(std::size_t first, std::size_t count, std::size_t slot) {
        first_ = first;
        done_.reset();
        number_ = (number_ + 1) & 0xFFFFFF;
        uint64_t word = static_cast<uint64_t>(number_) << 40 | static_cast<uint64_t>(count) << 20;
        word_.store(word, std::memory_order_release);
        std::size_t block = 0;
        try {
            while (take(word, block))
                runBlock(block, slot);
        } catch (...) {
            // Withdraws the blocks not yet taken, then waits for those that were.
            word = word_.load(std::memory_order_acquire);
            while (!word_.compare_exchange_weak(word, (word & ~kTakenMask) | blocksOf(word),
                                                std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
            }
            done_.waitFor(static_cast<std::size_t>(takenOf(word)));
            throw;
        }
        done_.waitFor(count);
    }

    std::atomic<bool> open_{false};
    std::atomic<uint64_t> word_{0};
    DoneCount done_;
    uint32_t number_ = 0;
    TaskFunction task_ = nullptr;
    void* context_ = nullptr;
    std::size_t first_ = 0;
};

}  // namespace velkar::detail
