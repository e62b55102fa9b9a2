// The thread count and the parallel loop: a small pool of sleeping workers that join one loop at a
// time.
//
// The pool is made on the first loop that asks for more than one thread and is never destroyed,
// so a worker never touches an object that static destruction has ended; workers are detached,
// block every signal (signals go to the application's threads) and sleep on a futex when idle,
// after a brief spin that catches the next loop of an operation made of several. One loop runs at
// a time: a caller that finds the pool busy runs its items itself, so callers never wait for each
// other and the thread count never exceeds the largest count asked for. A child made by fork()
// starts from a new, empty pool (its workers did not survive the fork) and makes workers when it
// needs them.
//
// A loop's state lives in the pool, not on the caller's stack: a worker joins a loop by taking a
// ticket (the loop's number, the workers it may take, the workers it has taken) and leaves it by
// counting itself finished; the caller closes the ticket when its own items run out and waits only
// for the workers that joined, so a worker that wakes late delays nothing.
#include "Velkar/detail/threads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velkar::detail {

namespace {

// ---------------------------------------------------------------------------------------------
// Sleeping and waking

// Sleeps while word holds expected (it may also return spuriously).
void sleepWhile(std::atomic<uint32_t>& word, uint32_t expected) noexcept {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
            nullptr, 0);
}

// Wakes up to count threads sleeping on word.
void wake(std::atomic<uint32_t>& word, int count) noexcept {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr,
            nullptr, 0);
}

inline void pause() noexcept {
    __builtin_ia32_pause();
}

// Spins until ready() or until budget has passed; returns ready().
template <class Ready>
bool spinFor(std::chrono::nanoseconds budget, Ready ready) noexcept {
    if (ready()) return true;
    const auto end = std::chrono::steady_clock::now() + budget;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            pause();
            if (ready()) return true;
        }
        if (std::chrono::steady_clock::now() >= end) return ready();
    }
}

// How long an idle worker spins for the next loop before it sleeps, and how long a caller spins
// for its last workers before it sleeps. Waking a sleeping thread costs 50-250 us here; an
// operation's loops (the levels of the determinant, the allocation then the product) follow one
// another closer than that.
constexpr std::chrono::microseconds kWorkerSpin{100};
constexpr std::chrono::microseconds kCallerSpin{200};

// ---------------------------------------------------------------------------------------------
// The ticket: [loop number : 32][workers the loop may take : 16][workers it has taken : 16].

constexpr uint64_t loopOf(uint64_t ticket) noexcept {
    return ticket >> 32;
}
constexpr uint64_t limitOf(uint64_t ticket) noexcept {
    return (ticket >> 16) & 0xFFFF;
}
constexpr uint64_t takenOf(uint64_t ticket) noexcept {
    return ticket & 0xFFFF;
}
constexpr uint64_t makeTicket(uint64_t loop, uint64_t limit, uint64_t taken) noexcept {
    return loop << 32 | limit << 16 | taken;
}
static_assert(kMaxThreads < 0xFFFF);

// Whether this thread is running a task: a loop started from inside one runs inline.
thread_local bool insideTask = false;

class Pool {
public:
    // Runs the loop on the calling thread and up to threads - 1 workers; false (nothing run) when
    // another loop holds the pool.
    bool run(std::size_t items, std::size_t threads, TaskFunction task, void* context);

    std::size_t workers() const noexcept { return workers_.load(std::memory_order_acquire); }

private:
    // A worker's life; seen is the last loop posted before it was started, so that it joins the
    // loop its starter is about to post, however late the system runs it.
    static void workerMain(Pool* pool, uint32_t seen) noexcept;
    void work(std::size_t slot) noexcept;
    void startWorkers(std::size_t wanted) noexcept;

    // Fields that different threads write at different times sit on cache lines of their own,
    // so that the workers spinning on posted_ do not slow the others' updates.
    static constexpr std::size_t kLine = 64;

    // Held by the one caller whose loop the pool runs.
    alignas(kLine) std::atomic<bool> busy_{false};
    std::atomic<std::size_t> workers_{0};
    uint32_t loops_ = 0;  // the last loop number handed out (caller side)

    // The loop: written by its caller before the ticket is published, read by workers that took
    // the ticket.
    alignas(kLine) TaskFunction task_ = nullptr;
    void* context_ = nullptr;
    std::size_t items_ = 0;
    std::exception_ptr error_;  // written by the task that set failed_
    std::atomic<bool> failed_{false};

    // The next item to hand out.
    alignas(kLine) std::atomic<std::size_t> next_{0};
    alignas(kLine) std::atomic<uint64_t> ticket_{0};
    // The number of the latest loop: workers spin and sleep on it.
    alignas(kLine) std::atomic<uint32_t> posted_{0};
    alignas(kLine) std::atomic<uint32_t> sleepers_{0};
    // Workers of the current loop that have left it: the caller sleeps on it.
    alignas(kLine) std::atomic<uint32_t> finished_{0};
    std::atomic<bool> callerAsleep_{false};
};

// Runs items of the current loop until none are left, as slot.
void Pool::work(std::size_t slot) noexcept {
    for (;;) {
        if (failed_.load(std::memory_order_relaxed)) return;
        const std::size_t item = next_.fetch_add(1, std::memory_order_relaxed);
        if (item >= items_) return;
        try {
            task_(context_, item, slot);
        } catch (...) {
            if (!failed_.exchange(true, std::memory_order_acq_rel))
                error_ = std::current_exception();
            return;
        }
    }
}

void Pool::workerMain(Pool* pool, uint32_t seen) noexcept {
    insideTask = true;
    for (;;) {
        // Wait for a loop newer than the last one looked at: spin briefly, then sleep.
        if (!spinFor(kWorkerSpin,
                     [&] { return pool->posted_.load(std::memory_order_acquire) != seen; })) {
            pool->sleepers_.fetch_add(1, std::memory_order_seq_cst);
            while (pool->posted_.load(std::memory_order_seq_cst) == seen)
                sleepWhile(pool->posted_, seen);
            pool->sleepers_.fetch_sub(1, std::memory_order_relaxed);
        }
        seen = pool->posted_.load(std::memory_order_acquire);
        // Take the ticket when the loop still wants workers.
        uint64_t ticket = pool->ticket_.load(std::memory_order_acquire);
        bool joined = false;
        while (loopOf(ticket) == seen && takenOf(ticket) < limitOf(ticket)) {
            if (pool->ticket_.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel,
                                                    std::memory_order_acquire)) {
                joined = true;
                break;
            }
        }
        if (!joined) continue;
        pool->work(takenOf(ticket) + 1);
        // The last touch of the loop: after this the caller may return and post the next one.
        pool->finished_.fetch_add(1, std::memory_order_seq_cst);
        if (pool->callerAsleep_.load(std::memory_order_seq_cst)) wake(pool->finished_, 1);
    }
}

// Starts workers until there are wanted of them, as far as the system allows.
void Pool::startWorkers(std::size_t wanted) noexcept {
    std::size_t have = workers_.load(std::memory_order_relaxed);
    if (have >= wanted) return;
    // Workers start with every signal blocked, so that signals reach the application's threads.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    // Only the caller that holds the pool posts loops, so posted_ stays as read here until it
    // posts.
    const uint32_t seen = posted_.load(std::memory_order_relaxed);
    for (; have < wanted; ++have) {
        try {
            std::thread(workerMain, this, seen).detach();
        } catch (...) {
            break;  // no more threads to be had: run with those there are
        }
        workers_.store(have + 1, std::memory_order_release);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

bool Pool::run(std::size_t items, std::size_t threads, TaskFunction task, void* context) {
    if (busy_.exchange(true, std::memory_order_acquire)) return false;
    startWorkers(threads - 1);
    const std::size_t limit = std::min(threads - 1, workers_.load(std::memory_order_relaxed));
    if (limit == 0) {
        busy_.store(false, std::memory_order_release);
        return false;
    }

    task_ = task;
    context_ = context;
    items_ = items;
    next_.store(0, std::memory_order_relaxed);
    failed_.store(false, std::memory_order_relaxed);
    error_ = nullptr;
    finished_.store(0, std::memory_order_relaxed);
    const uint32_t loop = ++loops_;
    ticket_.store(makeTicket(loop, limit, 0), std::memory_order_release);
    posted_.store(loop, std::memory_order_seq_cst);
    const uint32_t asleep = sleepers_.load(std::memory_order_seq_cst);
    if (asleep > 0) wake(posted_, static_cast<int>(std::min<std::size_t>(asleep, limit)));

    insideTask = true;
    work(0);
    insideTask = false;

    // Close the ticket: no worker joins from now on, and those that joined are waited for.
    uint64_t ticket = ticket_.load(std::memory_order_acquire);
    while (!ticket_.compare_exchange_weak(ticket,
                                          makeTicket(loop, takenOf(ticket), takenOf(ticket)),
                                          std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
    const auto joined = static_cast<uint32_t>(takenOf(ticket));
    if (!spinFor(kCallerSpin,
                 [&] { return finished_.load(std::memory_order_acquire) == joined; })) {
        callerAsleep_.store(true, std::memory_order_seq_cst);
        for (uint32_t done = finished_.load(std::memory_order_seq_cst); done != joined;
             done = finished_.load(std::memory_order_seq_cst))
            sleepWhile(finished_, done);
        callerAsleep_.store(false, std::memory_order_relaxed);
    }

    std::exception_ptr error = std::move(error_);
    error_ = nullptr;
    busy_.store(false, std::memory_order_release);
    if (error) std::rethrow_exception(error);
    return true;
}

// ---------------------------------------------------------------------------------------------
// The process's pool and count

// The pool, made on first use. A fork() child drops its parent's (the workers did not come along,
// and its state may be that of a loop in progress) and makes a new one when it needs one; the old
// one is never freed, since a loop may have been running in it.
std::atomic<Pool*> thePool{nullptr};
std::atomic<bool> forkHandlerSet{false};

void forgetPoolInChild() noexcept {
    thePool.store(nullptr, std::memory_order_relaxed);
    insideTask = false;
}

Pool* pool() {
    Pool* p = thePool.load(std::memory_order_acquire);
    if (p != nullptr) return p;
    if (!forkHandlerSet.exchange(true)) pthread_atfork(nullptr, nullptr, forgetPoolInChild);
    Pool* made = new (std::nothrow) Pool;
    if (made == nullptr) return nullptr;
    if (!thePool.compare_exchange_strong(p, made, std::memory_order_acq_rel)) {
        delete made;  // another caller's pool won; this one never started a worker
        return p;
    }
    return made;
}

// The count: 0 until first read, when VELKAR_NUM_THREADS gives it (else 1).
std::atomic<int32_t> theCount{0};

int32_t resolved(int32_t count) noexcept {
    if (count == 0) return availableCpus();
    return std::min(count, kMaxThreads);
}

}  // namespace

int32_t parseThreadCount(const char* text) noexcept {
    if (text == nullptr || *text == '\0') return -1;
    int64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return -1;
        value = std::min<int64_t>(value * 10 + (*p - '0'), kMaxThreads);
    }
    return static_cast<int32_t>(value);
}

int32_t availableCpus() noexcept {
    int32_t count = 0;
    // The mask may be larger than cpu_set_t's 1024 CPUs: grow it until the system takes it.
    for (std::size_t cpus = CPU_SETSIZE; cpus <= (std::size_t{1} << 20) && count == 0; cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        if (sched_getaffinity(0, bytes, set) == 0) {
            count = CPU_COUNT_S(bytes, set);
            CPU_FREE(set);
            break;
        }
        CPU_FREE(set);
        if (errno != EINVAL) break;
    }
    if (count <= 0) count = static_cast<int32_t>(std::thread::hardware_concurrency());
    return std::clamp(count, 1, kMaxThreads);
}

int32_t threadCount() noexcept {
    const int32_t count = theCount.load(std::memory_order_relaxed);
    if (count > 0) return count;
    const int32_t asked = parseThreadCount(std::getenv("VELKAR_NUM_THREADS"));
    int32_t expected = 0;
    const int32_t initial = asked < 0 ? 1 : resolved(asked);
    // A count set meanwhile wins over the environment's.
    theCount.compare_exchange_strong(expected, initial, std::memory_order_relaxed);
    return theCount.load(std::memory_order_relaxed);
}

void setThreadCount(int32_t count) noexcept {
    if (count < 0) return;
    theCount.store(resolved(count), std::memory_order_relaxed);
}

std::size_t threadsForShared(double work, double workPerThread) noexcept {
    const auto count = static_cast<std::size_t>(threadCount());
    if (count <= 1) return 1;
    if (!(workPerThread > 0.0)) return count;
    const double share = work / workPerThread;
    if (!(share >= 2.0)) return 1;
    if (share >= static_cast<double>(count)) return count;
    return static_cast<std::size_t>(share);
}

std::size_t startedWorkers() noexcept {
    const Pool* p = thePool.load(std::memory_order_acquire);
    return p != nullptr ? p->workers() : 0;
}

void runParallel(std::size_t items, std::size_t threads, TaskFunction task, void* context) {
    threads = std::min({threads, items, static_cast<std::size_t>(kMaxThreads)});
    if (threads > 1 && !insideTask) {
        Pool* p = pool();
        if (p != nullptr && p->run(items, threads, task, context)) return;
    }
    // Inline: a loop that the tasks start runs inline too.
    struct Inside {
        bool was = insideTask;
        Inside() noexcept { insideTask = true; }
        ~Inside() { insideTask = was; }
    } inside;
    for (std::size_t item = 0; item < items; ++item)
        task(context, item, 0);
}

}  // namespace velkar::detail
