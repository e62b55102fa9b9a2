// Work shared among threads without changing a bit: the process's thread count and the one place
// that hands items of an operation to threads. Not installed.
//
// Callers cut their work into items whose results do not depend on which thread computes them
// (whole rows, whole blocks of a product, a share of one level of the subset program), so every
// thread count gives the same bits. Threads are asked for, never assumed: with the default count
// of 1 everything runs on the calling thread and no thread is ever started.
#pragma once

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

}  // namespace velkar::detail
