// The parallel loop and the thread count: every item runs once, slots are unique among the calls
// that run at once, exceptions reach the caller, loops started from a task run inline, many callers
// may run loops while the count changes, a fork() child computes and does not hang, and no thread
// is started at a count of 1. Built and run under ThreadSanitizer by `make tsan`.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Velkar/Matrix.h"
#include "Velkar/detail/threads.h"
#include "test_util.h"

extern char** environ;

namespace velkar {
namespace {

using detail::parallelFor;

// Sets the thread count for one test and puts 1 back after it.
class Threads : public ::testing::Test {
protected:
    void TearDown() override { Matrix::setThreadCount(1); }
};

// The counts that the tests run at: a few small ones, uneven ones and every CPU.
std::vector<std::size_t> counts() {
    return {2, 3, 4, 7, static_cast<std::size_t>(detail::availableCpus())};
}

// The threads this process has now, from /proc/self/task.
int taskCount() {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer cannot follow threads started in the child of a process that had several.
#define SKIP_FORK_UNDER_TSAN() GTEST_SKIP() << "ThreadSanitizer does not support threads after fork"
#else
#define SKIP_FORK_UNDER_TSAN() (void)0
#endif

// Runs body in a fork() child and expects it to exit 0 within the time limit; a child that hangs
// is killed and fails the test.
void expectChildSucceeds(void (*body)(), std::chrono::seconds limit = std::chrono::seconds(60)) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        _exit(0);
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the child hung";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the child died";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's check failed";
}

// A product large enough to be shared among threads (3.3 million multiply-adds: three threads'
// worth), and its bits at one thread.
struct Product {
    MatrixPtr left, right;
    Grid expected;
};

Product bigProduct() {
    test::SpecialValues values(7, 0.05);
    Product p;
    p.left = Matrix::initWithArray(values.grid(150, 130), 150, 130);
    p.right = Matrix::initWithArray(values.grid(130, 170), 130, 170);
    const int32_t saved = Matrix::threadCount();
    Matrix::setThreadCount(1);
    p.expected = *p.left->multiplyMatrix(p.right)->matrix();
    Matrix::setThreadCount(saved);
    return p;
}

TEST_F(Threads, RunEveryItemOnceWithSlotsBelowTheThreads) {
    for (const std::size_t threads : counts()) {
        for (const std::size_t items : {0, 1, 2, 5, 1000}) {
            Matrix::setThreadCount(static_cast<int32_t>(threads));
            std::vector<std::atomic<int>> runs(items);
            std::atomic<bool> slotInRange{true};
            parallelFor(items, threads, [&](std::size_t item, std::size_t slot) {
                runs[item].fetch_add(1);
                if (slot >= threads) slotInRange = false;
            });
            for (std::size_t i = 0; i < items; ++i)
                EXPECT_EQ(runs[i].load(), 1) << "item " << i << " at " << threads << " threads";
            EXPECT_TRUE(slotInRange.load());
        }
    }
}

// Whether a mask of slots holds more than one.
bool severalSlots(std::size_t mask) {
    return (mask & (mask - 1)) != 0;
}

TEST_F(Threads, GiveNoTwoTasksRunningAtOnceTheSameSlot) {
    const std::size_t threads = 8;
    Matrix::setThreadCount(static_cast<int32_t>(threads));
    std::vector<std::atomic<bool>> inUse(threads);
    std::atomic<int> clashes{0};
    std::atomic<std::size_t> slotsSeen{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    parallelFor(400, threads, [&](std::size_t, std::size_t slot) {
        if (inUse[slot].exchange(true)) ++clashes;
        const std::size_t seen =
            slotsSeen.fetch_or(std::size_t{1} << slot) | (std::size_t{1} << slot);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Until a second slot has shown up, hold this one: a worker must join to take the rest,
        // however long a loaded machine takes to run it (the deadline only stops a hang).
        if (!severalSlots(seen))
            while (!severalSlots(slotsSeen.load()) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        inUse[slot].store(false);
    });
    EXPECT_EQ(clashes.load(), 0);
    EXPECT_TRUE(severalSlots(slotsSeen.load())) << "no worker joined";
}

TEST_F(Threads, RethrowTheFirstExceptionOnTheCallerAndSkipTheRest) {
    Matrix::setThreadCount(4);
    for (int round = 0; round < 5; ++round) {
        std::atomic<int> ran{0};
        EXPECT_THROW(parallelFor(2000, 4,
                                 [&](std::size_t item, std::size_t) {
                                     ++ran;
                                     if (item == 3) throw std::bad_alloc();
                                     std::this_thread::sleep_for(std::chrono::microseconds(20));
                                 }),
                     std::bad_alloc);
        EXPECT_LT(ran.load(), 2000);
    }
    // An exception thrown on a worker reaches the caller too.
    EXPECT_THROW(parallelFor(200, 4,
                             [](std::size_t, std::size_t slot) {
                                 std::this_thread::sleep_for(std::chrono::microseconds(100));
                                 if (slot != 0) throw std::bad_alloc();
                             }),
                 std::bad_alloc);
    // The pool is free again and runs every item.
    std::atomic<int> ran{0};
    parallelFor(100, 4, [&](std::size_t, std::size_t) { ++ran; });
    EXPECT_EQ(ran.load(), 100);
    // Serial loops throw too.
    Matrix::setThreadCount(1);
    std::atomic<int> serialRan{0};
    EXPECT_THROW(parallelFor(3, 1,
                             [&](std::size_t, std::size_t) {
                                 ++serialRan;
                                 throw std::bad_alloc();
                             }),
                 std::bad_alloc);
    EXPECT_EQ(serialRan.load(), 1);
}

TEST_F(Threads, RunALoopStartedFromATaskInlineInOrder) {
    Matrix::setThreadCount(4);
    std::atomic<bool> inline_{true};
    parallelFor(16, 4, [&](std::size_t, std::size_t) {
        const auto self = std::this_thread::get_id();
        std::size_t expected = 0;
        parallelFor(50, 4, [&](std::size_t item, std::size_t slot) {
            if (std::this_thread::get_id() != self || slot != 0 || item != expected)
                inline_ = false;
            ++expected;
        });
        if (expected != 50) inline_ = false;
    });
    EXPECT_TRUE(inline_.load());
}

TEST_F(Threads, ServeManyCallersWhileTheCountChanges) {
    const Product p = bigProduct();
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 6; ++t)
        callers.emplace_back([&] {
            for (int round = 0; round < 8; ++round) {
                const MatrixPtr product = p.left->multiplyMatrix(p.right);
                if (!test::sameGrid(*product->matrix(), p.expected)) ++wrong;
                std::atomic<std::size_t> sum{0};
                parallelFor(64, 5, [&](std::size_t item, std::size_t) { sum += item; });
                if (sum.load() != 64 * 63 / 2) ++wrong;
            }
        });
    std::thread changer([&] {
        const int32_t cycle[] = {1, 2, 0, 7, 3, -1, 4};
        for (std::size_t i = 0; !stop.load(); ++i) {
            Matrix::setThreadCount(cycle[i % std::size(cycle)]);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    for (std::thread& t : callers)
        t.join();
    stop = true;
    changer.join();
    EXPECT_EQ(wrong.load(), 0);
    // Workers are started only up to the largest count asked for, less the calling thread.
    const auto largest =
        std::max<std::size_t>(7, static_cast<std::size_t>(detail::availableCpus()));
    EXPECT_LE(detail::startedWorkers(), largest - 1);
}

void childComputesTheSameProduct() {
    const Product p = bigProduct();
    Matrix::setThreadCount(4);
    const MatrixPtr product = p.left->multiplyMatrix(p.right);
    if (!test::sameGrid(*product->matrix(), p.expected)) _exit(1);
    std::atomic<int> ran{0};
    parallelFor(100, 4, [&](std::size_t, std::size_t) { ++ran; });
    if (ran.load() != 100) _exit(2);
}

// Dependent items: each item waits for every item before it, the hardest order there is. Inline,
// on one worker and on several, every wait ends and each item sees all earlier ones done; when an
// item throws, the items that started still finish and the loop rethrows.
TEST_F(Threads, FinishItemsThatWaitForEarlierOnes) {
    constexpr std::size_t kItems = 64;
    for (const std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
        Matrix::setThreadCount(static_cast<int32_t>(threads));
        for (const bool throws : {false, true}) {
            detail::DoneCount done;
            std::atomic<std::size_t> finished{0};
            std::vector<int> sawAllBefore(kItems, 0);
            const auto run = [&] {
                detail::parallelFor(kItems, threads, [&](std::size_t item, std::size_t) {
                    const detail::DoneCount::Finish finish{done};
                    done.waitFor(item);
                    sawAllBefore[item] = finished.load() >= item ? 1 : 0;
                    finished.fetch_add(1);
                    if (throws && item == 7) throw std::runtime_error("item 7");
                });
            };
            if (throws) {
                EXPECT_THROW(run(), std::runtime_error) << threads << " threads";
            } else {
                run();
                EXPECT_EQ(finished.load(), kItems) << threads << " threads";
            }
            for (std::size_t i = 0; i < std::min<std::size_t>(finished.load(), kItems); ++i)
                EXPECT_EQ(sawAllBefore[i], 1) << "item " << i << ", " << threads << " threads";
        }
    }
}

// Work shared with the items that wait: item 0 holds the board open and posts jobs of blocks, the
// later items help until it closes. Inline, on one worker and on several, every block of every
// job runs once, before share() returns, on a slot that no other block running then has; when a
// block throws, the loop rethrows and no block starts after share() has returned.
TEST_F(Threads, SharePostedBlocksWithTheItemsThatWait) {
    constexpr std::size_t kJobs = 40;
    for (const std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
        Matrix::setThreadCount(static_cast<int32_t>(threads));
        for (const bool throws : {false, true}) {
            detail::JobBoard board;
            std::vector<std::atomic<int>> busy(threads);
            std::atomic<int> clashes{0}, late{0}, wrong{0};
            std::atomic<bool> returned{false};
            const auto run = [&] {
                detail::parallelFor(threads + 2, threads, [&](std::size_t item, std::size_t slot) {
                    if (item > 0) return board.help(slot);
                    const detail::JobBoard::Open open{board};
                    const auto finally = [&] { returned.store(true); };
                    try {
                        for (std::size_t job = 0; job < kJobs; ++job) {
                            const std::size_t count = job % 7 == 0 ? 1 : 3 + job % 13;
                            std::vector<std::atomic<int>> ran(count);
                            board.share(count, slot, [&](std::size_t block, std::size_t s) {
                                if (returned.load()) ++late;
                                if (busy[s].exchange(1) != 0) ++clashes;
                                ++ran[block];
                                std::this_thread::yield();
                                busy[s].store(0);
                                if (throws && job == 20 && block == count - 1)
                                    throw std::runtime_error("block");
                            });
                            for (const auto& r : ran)
                                if (r.load() != 1) ++wrong;
                        }
                    } catch (...) {
                        finally();
                        throw;
                    } finally();
                });
            };
            if (throws) {
                EXPECT_THROW(run(), std::runtime_error) << threads << " threads";
            } else {
                run();
            }
            EXPECT_EQ(clashes.load(), 0) << threads << " threads";
            EXPECT_EQ(late.load(), 0) << threads << " threads";
            EXPECT_EQ(wrong.load(), 0) << threads << " threads";
        }
    }
}

TEST_F(Threads, LetAForkChildComputeWithoutHanging) {
    SKIP_FORK_UNDER_TSAN();
    // The parent's workers exist and sleep when it forks.
    Matrix::setThreadCount(4);
    parallelFor(100, 4, [](std::size_t, std::size_t) {});
    expectChildSucceeds(childComputesTheSameProduct);

    // The parent is inside a loop on another thread when it forks: the child does not inherit
    // the busy pool.
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop.load())
            parallelFor(64, 4, [](std::size_t, std::size_t) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    expectChildSucceeds(childComputesTheSameProduct);
    stop = true;
    busy.join();
}

void childStartsThreadsOnlyWhenAsked() {
    // The fork child has one thread and no pool.
    if (taskCount() != 1) _exit(1);
    Matrix::setThreadCount(1);
    test::SpecialValues values(3);
    const MatrixPtr m = Matrix::initWithArray(values.grid(400, 400), 400, 400);
    m->multiplyMatrix(m);
    m->addMatrix(m);
    m->transpose();
    if (taskCount() != 1 || detail::startedWorkers() != 0) _exit(2);
    Matrix::setThreadCount(4);
    m->multiplyMatrix(m);
    if (taskCount() != 4 || detail::startedWorkers() != 3) _exit(3);
}

TEST_F(Threads, StartNoThreadAtACountOfOne) {
    SKIP_FORK_UNDER_TSAN();
    expectChildSucceeds(childStartsThreadsOnlyWhenAsked);
}

TEST(ThreadCount, TakesPositiveCountsZeroAsEveryCpuAndIgnoresNegativeOnes) {
    Matrix::setThreadCount(3);
    EXPECT_EQ(Matrix::threadCount(), 3);
    Matrix::setThreadCount(-1);
    EXPECT_EQ(Matrix::threadCount(), 3);
    Matrix::setThreadCount(INT32_MIN);
    EXPECT_EQ(Matrix::threadCount(), 3);
    Matrix::setThreadCount(0);
    EXPECT_EQ(Matrix::threadCount(), detail::availableCpus());
    Matrix::setThreadCount(INT32_MAX);
    EXPECT_EQ(Matrix::threadCount(), detail::kMaxThreads);
    Matrix::setThreadCount(1);
    EXPECT_EQ(Matrix::threadCount(), 1);
}

TEST(ThreadCount, CountsTheCpusOfTheAffinityMask) {
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(detail::availableCpus(), CPU_COUNT(&set));
}

TEST(ThreadCount, ParsesTheEnvironmentVariable) {
    const struct {
        const char* text;
        int32_t count;
    } cases[] = {
        {"4", 4},      {"1", 1},       {"0", 0},         {"15", 15},
        {"0004", 4},   {"1024", 1024}, {"1025", 1024},   {"99999999999999999999", 1024},
        {nullptr, -1}, {"", -1},       {"-1", -1},       {"+4", -1},
        {" 4", -1},    {"4 ", -1},     {"4x", -1},       {"0x10", -1},
        {"four", -1},  {"4.0", -1},    {"\xd9\xa4", -1},  // an Arabic-Indic digit four
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::parseThreadCount(c.text), c.count) << (c.text ? c.text : "null");
}

// Run as a child of the next test, with VELKAR_NUM_THREADS set: the count it starts with.
TEST(ThreadCount, StartsFromTheEnvironmentChild) {
    const char* expected = std::getenv("VELKAR_TEST_EXPECTED_COUNT");
    if (expected == nullptr) GTEST_SKIP() << "run by StartsFromTheEnvironment";
    EXPECT_EQ(Matrix::threadCount(), std::atoi(expected));
}

TEST(ThreadCount, StartsFromTheEnvironment) {
    const std::string cpus = std::to_string(detail::availableCpus());
    const struct {
        const char* value;
        std::string expected;
    } cases[] = {{"3", "3"}, {"0", cpus}, {"junk", "1"}, {"-2", "1"}, {"5000", "1024"}};
    for (const auto& c : cases) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string_view(*e).substr(0, 19) != "VELKAR_NUM_THREADS=") env.push_back(*e);
        env.push_back(std::string("VELKAR_NUM_THREADS=") + c.value);
        env.push_back("VELKAR_TEST_EXPECTED_COUNT=" + c.expected);
        std::vector<char*> envp;
        for (std::string& s : env)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string self = "/proc/self/exe";
        std::string filter = "--gtest_filter=ThreadCount.StartsFromTheEnvironmentChild";
        char* argv[] = {self.data(), filter.data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "VELKAR_NUM_THREADS=" << c.value;
    }
}

TEST(ThreadCount, SendsSmallWorkToOneThread) {
    Matrix::setThreadCount(8);
    EXPECT_EQ(detail::threadsFor(10.0, 100.0), 1u);
    EXPECT_EQ(detail::threadsFor(199.0, 100.0), 1u);
    EXPECT_EQ(detail::threadsFor(350.0, 100.0), 3u);
    EXPECT_EQ(detail::threadsFor(1e9, 100.0), 8u);
    Matrix::setThreadCount(1);
    EXPECT_EQ(detail::threadsFor(1e9, 100.0), 1u);
}

}  // namespace
}  // namespace velkar
