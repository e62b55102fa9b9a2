// The strict reader and the writer: Matrix::readText of a 100 MB text matrix (1000 shortest-form
// doubles per line) at one thread and at several, and Matrix::toText of 4 M values (2000 x 2000)
// at one thread and at several, beside the writer's previous way of choosing a value's form (two
// conversions a value: to_chars's own choice, then the scientific form to compare digits with),
// kept here as it was so both run in one process on the same values.
//
//   build/bench/text_bench [--benchmark_repetitions=5]
//   taskset -c 0 build/bench/text_bench --benchmark_filter='/1$'   # the one-thread figures
//
// The file is generated once under /tmp (VELKAR_LOAD_BENCH_FILE overrides the path; it is the
// load benchmark's file).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "Velkar/Velkar.h"

namespace {

constexpr std::size_t kTargetBytes = 100'000'000;
constexpr int kPerLine = 1000;

std::string benchFile() {
    const char* env = std::getenv("VELKAR_LOAD_BENCH_FILE");
    return env ? env : "/tmp/velkar_load_bench_100MB.txt";
}

// Random doubles of magnitudes from 1e-12 to 1e12 and both signs.
double randomValue(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
    std::uniform_int_distribution<int> exponent(-12, 12);
    return mantissa(rng) * std::pow(10.0, exponent(rng));
}

// The load benchmark's file: those values in shortest form, one space between them, one line
// feed between lines, none at the end.
const std::string& ensureFile() {
    static const std::string path = [] {
        const std::string p = benchFile();
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) >= kTargetBytes)
            return p;
        std::FILE* f = std::fopen(p.c_str(), "wb");
        if (!f) std::abort();
        std::mt19937_64 rng(42);
        std::string line;
        std::size_t written = 0;
        while (written < kTargetBytes) {
            line.clear();
            if (written > 0) line.push_back('\n');
            for (int i = 0; i < kPerLine; ++i) {
                if (i > 0) line.push_back(' ');
                char buf[32];
                line.append(buf, std::to_chars(buf, buf + sizeof buf, randomValue(rng)).ptr);
            }
            std::fwrite(line.data(), 1, line.size(), f);
            written += line.size();
        }
        std::fclose(f);
        return p;
    }();
    return path;
}

std::size_t fileBytes() {
    struct stat st {};
    return ::stat(ensureFile().c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

// Matrix::readText of the file at the thread count the argument gives (0: every CPU allowed).
void BM_ReadText(benchmark::State& state) {
    const std::string& path = ensureFile();
    velkar::Matrix::setThreadCount(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        const velkar::MatrixPtr m = velkar::Matrix::readText(path);
        if (!m) state.SkipWithError("the file did not read");
        benchmark::DoNotOptimize(m.get());
    }
    velkar::Matrix::setThreadCount(1);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileBytes()));
}
BENCHMARK(BM_ReadText)
    ->Arg(1)
    ->Arg(4)
    ->Arg(15)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The loader (Matrix::initWithContentsFromFile) on the same file, for the same thread counts: the
// reader's split of the work is the loader's.
void BM_Load(benchmark::State& state) {
    const std::string& path = ensureFile();
    velkar::Matrix::setThreadCount(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        const velkar::MatrixPtr m = velkar::Matrix::initWithContentsFromFile(path);
        if (!m) state.SkipWithError("the file did not load");
        benchmark::DoNotOptimize(m.get());
    }
    velkar::Matrix::setThreadCount(1);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileBytes()));
}
BENCHMARK(BM_Load)->Arg(1)->Arg(4)->Arg(15)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

const velkar::MatrixPtr& values4M() {
    static const velkar::MatrixPtr m = [] {
        std::mt19937_64 rng(7);
        velkar::Grid grid(2000, velkar::Row(2000));
        for (velkar::Row& row : grid)
            for (double& x : row)
                x = randomValue(rng);
        return velkar::Matrix::initWithArray(grid, 2000, 2000);
    }();
    return m;
}

// Matrix::toText of 4 M values at the thread count the argument gives (0: every CPU allowed).
void BM_ToText(benchmark::State& state) {
    const velkar::MatrixPtr& m = values4M();
    velkar::Matrix::setThreadCount(static_cast<int32_t>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = m->toText();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    velkar::Matrix::setThreadCount(1);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 4'000'000);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ToText)->Arg(1)->Arg(4)->Arg(15)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The writer's previous value text: to_chars's choice, and for a fixed form the scientific form
// as well, the one with fewer significant digits written.
int significantDigits(const char* first, const char* last) {
    const char* exponent = std::find(first, last, 'e');
    int digits = 0, pendingZeros = 0;
    bool started = false;
    for (const char* p = first; p != exponent; ++p) {
        if (*p < '0' || *p > '9') continue;
        if (*p == '0') {
            if (started) ++pendingZeros;
            continue;
        }
        digits += started ? pendingZeros + 1 : 1;
        pendingZeros = 0;
        started = true;
    }
    return digits;
}

void appendTwoConversions(std::string& out, double value) {
    if (std::isnan(value)) {
        out.append("nan");
        return;
    }
    char text[32];
    const auto plain = std::to_chars(text, text + sizeof text, value);
    if (std::isfinite(value) && std::find(text, plain.ptr, 'e') == plain.ptr) {
        char scientific[32];
        const auto sci = std::to_chars(scientific, scientific + sizeof scientific, value,
                                       std::chars_format::scientific);
        if (significantDigits(text, plain.ptr) > significantDigits(scientific, sci.ptr)) {
            out.append(scientific, sci.ptr);
            return;
        }
    }
    out.append(text, plain.ptr);
}

// The same 4 M values written as toText writes them on one thread, by the previous way.
void BM_ToTextTwoConversions(benchmark::State& state) {
    const velkar::Grid& grid = *values4M()->matrix();
    std::size_t bytes = 0;
    std::string last;
    for (auto _ : state) {
        std::string out;
        out.reserve(4'000'000 * 2 + 2000);
        for (const velkar::Row& row : grid) {
            for (std::size_t c = 0; c < row.size(); ++c) {
                if (c > 0) out.push_back(' ');
                appendTwoConversions(out, row[c]);
            }
            out.push_back('\n');
        }
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
        last = std::move(out);
    }
    if (last != values4M()->toText()) state.SkipWithError("toText writes another text");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 4'000'000);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ToTextTwoConversions)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
