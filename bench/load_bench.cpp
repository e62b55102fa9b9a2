// Loading a 100 MB text matrix (1000 shortest-form doubles per line) end to end, each load a whole
// process of its own, against a plain strtod loader and a bare read + from_chars loop; plus the
// in-memory parse alone. Reports MB/s and each process's peak resident memory. The library's
// loads run on one thread and on every CPU of the affinity mask ("all_threads").
//
//   taskset -c N build/bench/load_bench [--benchmark_repetitions=5]
//
// The file is generated once under /tmp (VELKAR_LOAD_BENCH_FILE overrides the path).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Velkar/Velkar.h"
#include "Velkar/text/number.h"
#include "Velkar/text/reader.h"

namespace {

constexpr std::size_t kTargetBytes = 100'000'000;
constexpr int kPerLine = 1000;

std::string benchFile() {
    const char* env = std::getenv("VELKAR_LOAD_BENCH_FILE");
    return env ? env : "/tmp/velkar_load_bench_100MB.txt";
}

// Random doubles of magnitudes from 1e-12 to 1e12 and both signs, in shortest form (about 19
// bytes each), one space between them, one line feed between lines, none at the end.
void generate(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
    std::uniform_int_distribution<int> exponent(-12, 12);
    std::string line;
    std::size_t written = 0;
    while (written < kTargetBytes) {
        line.clear();
        if (written > 0) line.push_back('\n');
        for (int i = 0; i < kPerLine; ++i) {
            if (i > 0) line.push_back(' ');
            char buf[32];
            const double v = mantissa(rng) * std::pow(10.0, exponent(rng));
            line.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
        }
        std::fwrite(line.data(), 1, line.size(), f);
        written += line.size();
    }
    std::fclose(f);
}

std::size_t fileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::size_t>(st.st_size);
}

const std::string& ensureFile() {
    static const std::string path = [] {
        std::string p = benchFile();
        if (fileSize(p) < kTargetBytes) generate(p);
        return p;
    }();
    return path;
}

std::string readWhole(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    struct stat st {};
    ::fstat(fd, &st);
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    ::close(fd);
    return text;
}

// ---------------------------------------------------------------------------------------------
// The loaders, each run as the whole of a child process.

int loadVelkar(const std::string& path) {
    const auto m = velkar::Matrix::initWithContentsFromFile(path);
    return m && m->rows() > 0 ? 0 : 1;
}

int loadVelkarAllThreads(const std::string& path) {
    velkar::Matrix::setThreadCount(0);
    return loadVelkar(path);
}

// The plain way: the whole file in a string, cut at ASCII blanks and line feeds, strtod per token.
int loadStrtod(const std::string& path) {
    const std::string text = readWhole(path);
    velkar::Grid grid(1);
    const char* p = text.c_str();
    const char* const end = p + text.size();
    std::string token;
    while (true) {
        const char* q = p;
        while (q < end && *q != ' ' && *q != '\n')
            ++q;
        token.assign(p, q);
        grid.back().push_back(std::strtod(token.c_str(), nullptr));
        if (q == end) break;
        if (*q == '\n') grid.emplace_back();
        p = q + 1;
    }
    return grid.size() > 0 ? 0 : 1;
}

// The limit: read whole, then from_chars and one separator byte, over and over, into one vector.
int loadFromChars(const std::string& path) {
    const std::string text = readWhole(path);
    std::vector<double> values;
    values.reserve(text.size() / 16);
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        double v = 0;
        p = std::from_chars(p, end, v).ptr + 1;
        values.push_back(v);
    }
    return values.empty() ? 1 : 0;
}

int runChild(const char* mode, const std::string& path) {
    if (std::strcmp(mode, "velkar") == 0) return loadVelkar(path);
    if (std::strcmp(mode, "velkar_all_threads") == 0) return loadVelkarAllThreads(path);
    if (std::strcmp(mode, "strtod") == 0) return loadStrtod(path);
    if (std::strcmp(mode, "from_chars") == 0) return loadFromChars(path);
    if (std::strcmp(mode, "nothing") == 0) return 0;
    return 2;
}

// Runs this program as a child loading the file in the given mode; returns seconds and peak
// resident set size in bytes.
bool runProcess(const char* mode, const std::string& path, double& seconds, double& peakBytes) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/proc/self/exe", "load_bench", "--load", mode, path.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peakBytes = static_cast<double>(usage.ru_maxrss) * 1024.0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void wholeProcess(benchmark::State& state, const char* mode) {
    const std::string& path = ensureFile();
    const std::size_t bytes = fileSize(path);
    double peak = 0;
    double total = 0;
    for (auto _ : state) {
        double seconds = 0;
        if (!runProcess(mode, path, seconds, peak)) {
            state.SkipWithError("the child failed");
            return;
        }
        state.SetIterationTime(seconds);
        total += seconds;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
    state.counters["MB_per_s"] = static_cast<double>(bytes) * state.iterations() / total / 1e6;
    state.counters["peak_MB"] = peak / 1e6;
    state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}

BENCHMARK_CAPTURE(wholeProcess, velkar, "velkar")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(wholeProcess, velkar_all_threads, "velkar_all_threads")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(wholeProcess, strtod, "strtod")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(wholeProcess, from_chars, "from_chars")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(wholeProcess, nothing, "nothing")->UseManualTime()->Unit(benchmark::kMillisecond);

// The parse alone, on text already in memory, on the given threads (0: every CPU).
void parseInMemory(benchmark::State& state) {
    velkar::Matrix::setThreadCount(static_cast<int32_t>(state.range(0)));
    const std::string text = readWhole(ensureFile());
    std::size_t elements = 0;
    for (auto _ : state) {
        auto grid = velkar::text::parseMatrixText(text);
        elements = grid ? grid->size() * grid->front().size() : 0;
        benchmark::DoNotOptimize(grid);
    }
    state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
    state.counters["MB_per_s"] = benchmark::Counter(
        static_cast<double>(text.size()) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
    state.counters["grid_MB"] = static_cast<double>(elements) * 8 / 1e6;
    velkar::Matrix::setThreadCount(1);
}
BENCHMARK(parseInMemory)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void fromCharsInMemory(benchmark::State& state) {
    const std::string text = readWhole(ensureFile());
    std::vector<double> values;
    values.reserve(text.size() / 16);
    for (auto _ : state) {
        values.clear();
        const char* p = text.data();
        const char* const end = p + text.size();
        while (p < end) {
            double v = 0;
            p = std::from_chars(p, end, v).ptr + 1;
            values.push_back(v);
        }
        benchmark::DoNotOptimize(values.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
    state.counters["MB_per_s"] = benchmark::Counter(
        static_cast<double>(text.size()) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(fromCharsInMemory)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--load") == 0) return runChild(argv[2], argv[3]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
