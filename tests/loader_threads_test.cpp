// The loader on several threads: text cut into chunks just after line feeds, with the edges
// forced next to every awkward byte, gives the grid of one pass and of the plain loader, refuses
// exactly what one pass refuses, and loads from many callers at once. Built and run under
// ThreadSanitizer by `make tsan`.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Velkar/Matrix.h"
#include "Velkar/detail/threads.h"
#include "Velkar/text/reader.h"
#include "oracle/text.h"
#include "random_text.h"
#include "test_util.h"

namespace velkar {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Restores one thread when a test ends.
struct SettingsGuard {
    ~SettingsGuard() { Matrix::setThreadCount(1); }
};

// Every text shared among the threads, in chunks of about the given bytes.
text::Chunking chunksOf(std::size_t bytes) {
    return {1e-12, bytes};
}

// The same grid, bit for bit (NaN payloads included), or both refused.
::testing::AssertionResult identicalLoad(const std::optional<Grid>& got,
                                         const std::optional<Grid>& expected) {
    if (got.has_value() != expected.has_value())
        return ::testing::AssertionFailure() << (got ? "got a grid" : "got no grid");
    if (!got) return ::testing::AssertionSuccess();
    if (got->size() != expected->size())
        return ::testing::AssertionFailure()
               << "rows " << got->size() << ", expected " << expected->size();
    for (std::size_t r = 0; r < got->size(); ++r) {
        const Row& a = (*got)[r];
        const Row& b = (*expected)[r];
        if (a.size() != b.size())
            return ::testing::AssertionFailure()
                   << "row " << r << " has " << a.size() << ", expected " << b.size();
        for (std::size_t c = 0; c < a.size(); ++c)
            if (std::bit_cast<uint64_t>(a[c]) != std::bit_cast<uint64_t>(b[c]))
                return ::testing::AssertionFailure() << "(" << r << ", " << c << ") differs";
    }
    return ::testing::AssertionSuccess();
}

// The grid the plain loader gives: the same values, any NaN standing for any NaN.
::testing::AssertionResult plainLoad(const std::optional<Grid>& got, const std::string& text) {
    const std::optional<Grid> expected = oracle::parseMatrixText(text);
    if (got.has_value() != expected.has_value())
        return ::testing::AssertionFailure() << (got ? "got a grid" : "got no grid");
    return got ? test::sameGrid(*got, *expected) : ::testing::AssertionSuccess();
}

// The grid in one pass on the calling thread.
std::optional<Grid> onePass(const std::string& text, std::size_t countLimit = text::kMaxTextCount) {
    Matrix::setThreadCount(1);
    return text::parseMatrixText(text, countLimit);
}

std::vector<int32_t> threadCounts() {
    const auto cpus = static_cast<int32_t>(detail::availableCpus());
    return {2, 3, 4, 7, cpus};
}

// Small texts whose line feeds stand next to everything that could go wrong at a chunk edge;
// every chunk size from 1 byte up puts an edge after each of their line feeds in turn.
const char* const kAwkward[] = {
    "",
    "\n",
    "\n\n\n",
    "1 2\n3 4",
    "1 2\n3 4\n",
    "1 2\r\n3 4\r\n",
    "\r\n\r\n1\r\n",
    "1\n\r2\n\r",
    "1  \n  2\t\t\n\t 3 ",
    "  \n  \n  ",
    "1\xC2\x85\n2\n\xC2\x85"
    "3",
    "4\xE2\x80\xA8\n\xE2\x80\xA9"
    "5\n",
    "6\xC2\xA0\n\xC2\xA0"
    "7\xE3\x80\x80\n\xE2\x80\x8A",
    "8\xE2\x80\x8B\n\xE2\x80\x8B"
    "9",
    "1e3\n-inf\nnan\n+.5\n12abc\nx\n",
    "1.7976931348623159e308\n2.4703282292062327e-324\n-0\n",
    "\xEF\xBB\xBF"
    "1\n\xEF\xBB\xBF"
    "2",
    "\xEF\xBB\xBF\n",
    "\n\xEF\xBB\xBF",
    // Not valid UTF-8: just before and after a line feed, split by one, and far from the first.
    "1 2\n\x80",
    "1 2\x80\n3",
    "1\xE2\n\x80\x80",
    "1\xE2\x80\n\xA8",
    "\xC0\xAF\n1",
    "1\n2\n3\n4\n5\n6\n\xED\xA0\x80\n7",
    "1\n2\n3\n4\n5\n6\n7\xF4\x90\x80\x80",
    "1\n2\n3\n4\n5\n6\n7\xFF",
    "1\n2\n3\n4\n5\n6\n7\xE2\x80",
};

TEST(LoaderThreads, ChunkEdgesNextToEveryAwkwardByte) {
    const SettingsGuard guard;
    for (const char* raw : kAwkward) {
        const std::string text = raw;
        const auto expected = onePass(text);
        ASSERT_TRUE(plainLoad(expected, text)) << '"' << text << '"';
        for (int32_t count : threadCounts()) {
            Matrix::setThreadCount(count);
            for (std::size_t chunk = 1; chunk <= text.size() + 1; ++chunk)
                ASSERT_TRUE(identicalLoad(
                    text::parseMatrixText(text, text::kMaxTextCount, nullptr, chunksOf(chunk)),
                    expected))
                    << '"' << text << "\" count " << count << " chunk " << chunk;
        }
    }
}

// Random texts rich in every separator, odd tokens and invalid bytes, cut into chunks of every
// size from a few bytes up: the one-pass grid and the plain loader's.
TEST(LoaderThreads, RandomTextsInChunksOfEverySize) {
    const SettingsGuard guard;
    std::mt19937_64 rng(20261223);
    const int rounds = kSanitized ? 40 : 200;
    for (int round = 0; round < rounds; ++round) {
        const bool invalid = round % 7 == 6;
        const std::string text = test::randomText(rng, 1 + rng() % 80, invalid);
        const auto expected = onePass(text);
        ASSERT_TRUE(plainLoad(expected, text)) << "round " << round;
        const std::vector<int32_t> counts = threadCounts();
        Matrix::setThreadCount(counts[static_cast<std::size_t>(round) % counts.size()]);
        for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5},
                                  std::size_t{8}, std::size_t{13}, std::size_t{64}})
            ASSERT_TRUE(identicalLoad(
                text::parseMatrixText(text, text::kMaxTextCount, nullptr, chunksOf(chunk)),
                expected))
                << "round " << round << " chunk " << chunk;
    }
}

// The limits on the row count and the first line's token count fall where one pass puts them,
// whichever chunk holds the line that crosses them.
TEST(LoaderThreads, CountLimitsAsInOnePass) {
    const SettingsGuard guard;
    const std::string texts[] = {"1\n2\n3\n4\n5",  "1\n2\n3\n4\n5\n", "1 2 3 4\n5\n6 7 8 9 10 11",
                                 "1\n2 3 4 5 6 7", "\n\n\n\n",        "1 2 3\r\n4"};
    for (const std::string& text : texts)
        for (std::size_t limit = 1; limit <= 7; ++limit) {
            const auto expected = onePass(text, limit);
            for (int32_t count : {2, 4}) {
                Matrix::setThreadCount(count);
                for (std::size_t chunk = 1; chunk <= text.size(); ++chunk)
                    ASSERT_TRUE(identicalLoad(
                        text::parseMatrixText(text, limit, nullptr, chunksOf(chunk)), expected))
                        << '"' << text << "\" limit " << limit << " chunk " << chunk;
            }
        }
}

// Files large enough to be shared out at the usual thresholds, read whole and parsed in the
// usual chunks, and small-chunked files of special values: the one-pass grid, and the plain
// loader's. Text that is not valid UTF-8 in the last chunk is refused.
TEST(LoaderThreads, FilesAsInOnePass) {
    const SettingsGuard guard;
    std::mt19937_64 rng(77);
    std::vector<std::string> texts;
    const std::size_t tokens = kSanitized ? 200000 : 600000;
    texts.push_back(test::randomText(rng, tokens, false));
    texts.push_back(texts.back() + "\n\x80");
    texts.push_back(test::randomText(rng, 3000, false));
    for (const std::string& text : texts) {
        const auto expected = onePass(text);
        test::TempFile file(text);
        ASSERT_TRUE(plainLoad(expected, text));
        const text::Chunking chunking = text.size() < 100000 ? chunksOf(97) : text::Chunking{};
        for (int32_t count : threadCounts()) {
            Matrix::setThreadCount(count);
            ASSERT_TRUE(identicalLoad(
                text::loadMatrixFile(file.path(), text::kMaxTextCount, nullptr, chunking),
                expected))
                << "count " << count << " bytes " << text.size();
        }
    }
    EXPECT_FALSE(onePass(texts[1]).has_value());
}

// The report of a refused text read in chunks is the one-pass report: the first fault, at the
// same line, column and offset, whichever chunk holds it; and for a file read whole, the plain
// loader's place of the bad byte.
TEST(LoaderThreads, ReportsFaultsAsInOnePass) {
    const SettingsGuard guard;
    const auto same = [](const Matrix::TextError& a, const Matrix::TextError& b) {
        return a.kind == b.kind && a.line == b.line && a.column == b.column &&
               a.offset == b.offset && a.text == b.text && a.message == b.message;
    };
    std::mt19937_64 rng(5);
    std::vector<std::string> texts(std::begin(kAwkward), std::end(kAwkward));
    for (int round = 0; round < 20; ++round)
        texts.push_back(test::randomText(rng, 1 + rng() % 80, true));
    for (const std::string& text : texts)
        for (std::size_t limit : {std::size_t{3}, text::kMaxTextCount}) {
            Matrix::setThreadCount(1);
            Matrix::TextError expected;
            const bool read = text::parseMatrixText(text, limit, &expected).has_value();
            Matrix::setThreadCount(4);
            for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
                Matrix::TextError error;
                error.kind = Matrix::TextError::Kind::cannotWrite;
                ASSERT_EQ(text::parseMatrixText(text, limit, &error, chunksOf(chunk)).has_value(),
                          read);
                ASSERT_TRUE(same(error, expected)) << '"' << text << "\" chunk " << chunk;
            }
        }
    // A file read whole and shared out in small chunks, its bad byte far from the start.
    std::string big = test::randomText(rng, 30000, false);
    big += "\n1 \xC3\xA9\xE2\x80";
    test::TempFile file(big);
    const Matrix::TextError expected = oracle::loaderFailure(big);
    for (int32_t count : threadCounts()) {
        Matrix::setThreadCount(count);
        Matrix::TextError error;
        EXPECT_FALSE(
            text::loadMatrixFile(file.path(), text::kMaxTextCount, &error, chunksOf(4096)));
        EXPECT_EQ(error.kind, expected.kind) << "count " << count;
        EXPECT_EQ(error.line, expected.line) << "count " << count;
        EXPECT_EQ(error.column, expected.column) << "count " << count;
        EXPECT_EQ(error.offset, expected.offset) << "count " << count;
        EXPECT_EQ(error.text, expected.text) << "count " << count;
    }
}

// A file that holds less than its size says (the attribute files of sysfs claim a page) is read
// again from its start, and loads as in one pass.
TEST(LoaderThreads, FileShorterThanItsSize) {
    const SettingsGuard guard;
    const char* const candidates[] = {"/sys/devices/system/cpu/online",
                                      "/sys/kernel/mm/transparent_hugepage/enabled"};
    const char* path = nullptr;
    struct stat status;
    for (const char* candidate : candidates)
        if (::stat(candidate, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 &&
            ::access(candidate, R_OK) == 0) {
            path = candidate;
            break;
        }
    if (path == nullptr) GTEST_SKIP() << "no sysfs attribute file to read";
    std::ifstream in(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    ASSERT_LT(content.size(), static_cast<std::size_t>(status.st_size));
    Matrix::setThreadCount(1);
    const auto expected = text::loadMatrixFile(path);
    ASSERT_TRUE(plainLoad(expected, content));
    for (int32_t count : threadCounts()) {
        Matrix::setThreadCount(count);
        EXPECT_TRUE(identicalLoad(
            text::loadMatrixFile(path, text::kMaxTextCount, nullptr, text::Chunking{1e-12, 0}),
            expected))
            << path;
    }
}

// Several callers loading at once on a shared pool, the count changing under them.
TEST(LoaderThreads, ManyCallersAtOnce) {
    const SettingsGuard guard;
    std::mt19937_64 rng(5);
    const std::string text = test::randomText(rng, kSanitized ? 3000 : 20000, false);
    const auto expected = onePass(text);
    test::TempFile file(text);
    const text::Chunking chunking{1.0, 512};
    Matrix::setThreadCount(4);
    constexpr int kCallers = 4;
    std::vector<int> failures(kCallers, 0);
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t)
        callers.emplace_back([&, t] {
            for (int round = 0; round < 4; ++round) {
                if (t == 0) Matrix::setThreadCount(2 + round);
                const bool same =
                    t % 2 == 0
                        ? identicalLoad(
                              text::parseMatrixText(text, text::kMaxTextCount, nullptr, chunking),
                              expected)
                        : identicalLoad(text::loadMatrixFile(file.path(), text::kMaxTextCount,
                                                             nullptr, chunking),
                                        expected);
                failures[static_cast<std::size_t>(t)] += same ? 0 : 1;
            }
        });
    for (std::thread& t : callers)
        t.join();
    for (int f : failures)
        EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace velkar
