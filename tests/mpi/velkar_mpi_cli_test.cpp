// velkar-mpi end to end under mpiexec: for each command of a table, at 1 to 4 processes, the
// bytes on standard output, the message on standard error and the exit status are velkar's for
// the same command (a result written with -o FILE holds velkar's output); and its faults: a file
// that cannot be read, a bad value in some process's rows, a full disk, a process killed. Every
// run has a deadline, so a job that hangs fails the test instead of the suite.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Velkar/Velkar.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

#if !defined(VELKAR_CLI) || !defined(VELKAR_MPI_CLI) || !defined(VELKAR_MPIEXEC) || \
    !defined(VELKAR_CLI_DATA)
#error "VELKAR_CLI, VELKAR_MPI_CLI, VELKAR_MPIEXEC and VELKAR_CLI_DATA must be defined"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Outcome {
    std::string out;
    std::string err;
    int code = -1;
    bool timedOut = false;
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The directory the programs run in: the test's fixtures, made once and removed at exit.
fs::path workDirectory() {
    struct Directory {
        fs::path path;
        ~Directory() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    };
    static const Directory directory{[] {
        char pattern[] = "/tmp/velkar-mpi-cli-XXXXXX";
        const fs::path made = ::mkdtemp(pattern);
        velkar::test::SpecialValues values(401);
        const auto matrix = [&](int32_t rows, int32_t columns) {
            return velkar::Matrix::initWithArray(
                values.grid(static_cast<std::size_t>(rows), static_cast<std::size_t>(columns)),
                rows, columns);
        };
        writeFile(made / "a.txt", matrix(23, 17)->toText());
        writeFile(made / "b.txt", matrix(17, 11)->toText());
        writeFile(made / "c.txt", matrix(23, 17)->toText());
        velkar::Matrix::TextFormat comma;
        comma.delimiter = ',';
        writeFile(made / "a.csv", "x,y,z\n" + matrix(9, 3)->toText(comma));
        writeFile(made / "finite.txt", "1e308 2\n-3 4\n1e308 0.5\n7 8\n");
        writeFile(made / "two.txt", "1 2\n3 4\n");
        // A bad value far down, in the last process's rows at every count.
        std::string late = matrix(39, 4)->toText();
        late += "1 2 x 4\n";
        writeFile(made / "late_bad_value.txt", late);
        std::string ragged = matrix(30, 3)->toText();
        ragged += "1 2\n";
        ragged += matrix(5, 3)->toText();
        writeFile(made / "late_short_row.txt", ragged);
        writeFile(made / "latin1.txt", "1 2\n3 \xE9\n");
        writeFile(made / "spreadsheet.csv",
                  "name,x,y\nalice,\"1,234.5\",2\nbob,NA,\"3\"\ncarol,,4\ndave,5,6,\n");
        writeFile(made / "empty.txt", "");
        writeFile(made / "comments.txt", "# only\n\n  \n");
        return made;
    }()};
    return directory.path;
}

// Runs argv in the work directory with input on standard input; kills its process group at the
// deadline. during(pid), when given, runs once the program has started, input still open.
Outcome runProgram(const std::vector<std::string>& args, const std::string& input = "",
                   std::chrono::seconds limit = 60s,
                   const std::function<void(pid_t)>& during = {}) {
    const fs::path directory = workDirectory();  // made here, not in the child
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
    std::vector<std::string> text = args;
    std::vector<char*> argv;
    for (std::string& a : text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        if (chdir(directory.c_str()) != 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    setpgid(pid, pid);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    signal(SIGPIPE, SIG_IGN);
    std::size_t written = 0;
    while (written < input.size()) {
        const ssize_t n = write(in[1], input.data() + written, input.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    if (during) during(pid);
    close(in[1]);
    Outcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            outcome.timedOut = true;
            kill(-pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[65536];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& fd : fds)
        if (fd.fd >= 0) close(fd.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    kill(-pid, SIGKILL);  // anything the job left behind
    outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

// mpiexec with the tests' options; quiet leaves out its own notes about a failed job.
std::vector<std::string> launcher(int processes, bool quiet = true) {
    std::vector<std::string> args;
    std::stringstream list(VELKAR_MPIEXEC);
    for (std::string word; std::getline(list, word, '|');)
        if (quiet || word != "-q") args.push_back(word);
    args.insert(args.end(), {"-np", std::to_string(processes), VELKAR_MPI_CLI});
    return args;
}

Outcome runVelkar(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{VELKAR_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, input);
}

Outcome runMpi(int processes, const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv = launcher(processes);
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, input);
}

// ---------------------------------------------------------------------------------------------
// The same output as velkar's

struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input = "";
    // 3 splits every file unevenly; the main paths run at every count.
    std::vector<int> processes = {3};
};

const std::vector<int> kEveryCount = {1, 2, 3, 4};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class SameAsVelkar : public testing::TestWithParam<Case> {};

TEST_P(SameAsVelkar, OutputMessageAndStatus) {
    const Case& c = GetParam();
    const Outcome expected = runVelkar(c.args, c.input);
    ASSERT_FALSE(expected.timedOut);
    for (const int processes : c.processes) {
        const Outcome got = runMpi(processes, c.args, c.input);
        ASSERT_FALSE(got.timedOut) << processes << " processes";
        EXPECT_EQ(got.code, expected.code) << processes << " processes";
        EXPECT_EQ(got.out, expected.out) << processes << " processes";
        EXPECT_EQ(got.err, expected.err) << processes << " processes";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, SameAsVelkar,
    testing::Values(
        Case{"multiply", {"multiply", "a.txt", "b.txt"}, "", kEveryCount},
        Case{"mul_csv", {"--format", "csv", "mul", "a.txt", "b.txt"}},
        Case{"multiply_shapes_differ", {"multiply", "a.txt", "a.txt"}},
        Case{"multiply_overflows", {"multiply", "finite.txt", "two.txt"}},
        Case{"add", {"add", "a.txt", "c.txt"}}, Case{"subtract", {"subtract", "c.txt", "a.txt"}},
        Case{"add_shapes_differ", {"add", "a.txt", "b.txt"}},
        Case{"scale", {"scale", "a.txt", "-2.5"}}, Case{"scale_by", {"scale", "a.txt", "--by=-0"}},
        Case{"scale_not_a_number", {"scale", "a.txt", "two"}},
        Case{"divide_by_zero", {"divide", "finite.txt", "0"}},
        Case{"add_scalar", {"add-scalar", "a.txt", "1e300"}},
        Case{"subtract_scalar", {"subtract-scalar", "a.txt", "0"}},
        Case{"square", {"square", "finite.txt"}},
        Case{"transpose", {"transpose", "a.txt"}, "", kEveryCount},
        Case{"transpose_tsv", {"transpose", "--format", "tsv", "b.txt"}},
        Case{"output_dash_is_standard_output", {"transpose", "b.txt", "-o", "-"}},
        Case{"sum", {"sum", "a.txt"}}, Case{"sum_rows", {"sum", "--rows", "a.txt"}},
        Case{"mean", {"mean", "a.txt"}}, Case{"mean_rows", {"mean", "a.txt", "--rows"}},
        Case{"std", {"std", "finite.txt"}}, Case{"std_rows", {"std", "--rows", "a.txt"}},
        Case{"axis_twice", {"std", "--rows", "--columns", "a.txt"}},
        Case{"stats", {"stats", "a.txt"}, "", kEveryCount},
        Case{"stats_rows", {"stats", "--rows", "a.txt"}, "", kEveryCount},
        Case{"stats_rows_overflow", {"stats", "--rows", "finite.txt"}},
        Case{"stats_csv", {"stats", "--format", "csv", "b.txt"}},
        Case{"stats_overflow", {"stats", "finite.txt"}},
        Case{"show_csv_header", {"show", "--skip-rows", "1", "a.csv"}},
        Case{"show_header_hint", {"show", "a.csv"}},
        Case{"show_stdin", {"show", "-"}, "1 2\n3 4\r\n5 6", kEveryCount},
        Case{"multiply_stdin", {"multiply", "-", "two.txt"}, "1 2\n-0 inf\nnan 1e-320\n"},
        Case{"stdin_twice", {"add", "-", "-"}, "1\n"},
        Case{"missing_file", {"multiply", "a.txt", "missing.txt"}},
        Case{"bad_value_far_down", {"sum", "late_bad_value.txt"}, "", kEveryCount},
        Case{"short_row_far_down", {"transpose", "late_short_row.txt"}},
        Case{"not_utf8", {"show", "latin1.txt"}}, Case{"empty", {"show", "empty.txt"}},
        Case{"only_comments", {"show", "comments.txt"}}, Case{"empty_name", {"show", ""}},
        Case{"spreadsheet_columns",
             {"show", "--skip-rows", "1", "--columns", "2-3", "--thousands", ",", "--missing",
              "nan", "spreadsheet.csv"}},
        Case{"spreadsheet_trailing_delimiter",
             {"sum", "--skip-rows", "1", "--columns", "3", "spreadsheet.csv"}},
        Case{"skip_per_input", {"add", "--skip-rows", "1,0", "a.csv", "a.csv"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Usage errors carry the program's name, so only their status is velkar's.
TEST(VelkarMpi, RefusesWhatVelkarRefuses) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"multiply", "a.txt"},
                                               {"scale", "a.txt", "2", "3"},
                                               {"--bogus", "show", "a.txt"},
                                               {"sum", "--by", "2", "a.txt"},
                                               {"--threads", "-1", "show", "a.txt"},
                                               {"--format", "xml", "show", "a.txt"},
                                               {}}) {
        const Outcome expected = runVelkar(args);
        const Outcome got = runMpi(2, args);
        EXPECT_EQ(got.code, expected.code) << got.err;
        EXPECT_EQ(got.code, 2);
        EXPECT_NE(got.err.find("velkar-mpi: "), std::string::npos) << got.err;
        EXPECT_EQ(got.out, "");
    }
    // A command of velkar's alone is named as such.
    const Outcome det = runMpi(1, {"det", "two.txt"});
    EXPECT_EQ(det.code, 2);
    EXPECT_NE(det.err.find("det is velkar's alone"), std::string::npos) << det.err;
}

// -o FILE: the file holds velkar's output, written in parallel; a failed write leaves the old
// file whole.
TEST(VelkarMpi, WritesTheOutputFileInParallel) {
    const fs::path target = workDirectory() / "product.txt";
    writeFile(target, "old\n");
    const Outcome expected = runVelkar({"multiply", "a.txt", "b.txt"});
    for (int processes = 1; processes <= 4; ++processes) {
        writeFile(target, "old\n");
        const Outcome got = runMpi(processes, {"multiply", "a.txt", "b.txt", "-o", "product.txt"});
        EXPECT_EQ(got.code, 0) << got.err;
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(readFile(target), expected.out) << processes << " processes";
    }
    const Outcome stats = runMpi(3, {"stats", "a.txt", "--output", "product.txt"});
    EXPECT_EQ(readFile(target), runVelkar({"stats", "a.txt"}).out);
    EXPECT_EQ(stats.code, 0);

    // Into a directory that does not exist: status 3, nothing written.
    const Outcome missing = runMpi(2, {"transpose", "a.txt", "-o", "no/such/dir/t.txt"});
    EXPECT_EQ(missing.code, 3);
    EXPECT_EQ(missing.err, "cannot write no/such/dir/t.txt: No such file or directory\n");
    // A failed read leaves the old output as it was.
    writeFile(target, "old\n");
    const Outcome bad = runMpi(3, {"sum", "late_bad_value.txt", "-o", "product.txt"});
    EXPECT_EQ(bad.code, 2);
    EXPECT_EQ(readFile(target), "old\n");
}

// A file system too small for the output: the write fails on the processes that reach past its
// end, every process reports the one failure, and the old file and its directory are as they
// were. Needs a private mount (root in a new mount namespace); skipped where there is none.
TEST(VelkarMpi, LeavesTheOldFileWholeOnAFullDisk) {
    const fs::path directory = workDirectory() / "small";
    fs::create_directories(directory);
    const pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
            mount("velkar", directory.c_str(), "tmpfs", 0, "size=64k,mode=0777") != 0)
            _exit(77);
        writeFile(directory / "out.txt", "old\n");
        // A larger text than the file system holds.
        velkar::test::SpecialValues values(402);
        writeFile(workDirectory() / "large.txt",
                  velkar::Matrix::initWithArray(values.grid(400, 40), 400, 40)->toText());
        const Outcome full = runMpi(3, {"transpose", "large.txt", "-o", "small/out.txt"});
        std::size_t names = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(directory))
            ++names;
        const bool ok = full.code == 3 && !full.timedOut &&
                        full.err == "cannot write small/out.txt: No space left on device\n" &&
                        readFile(directory / "out.txt") == "old\n" && names == 1;
        if (!ok)
            std::fprintf(stderr, "status %d, timed out %d, %zu names, stderr: %s\n", full.code,
                         full.timedOut ? 1 : 0, names, full.err.c_str());
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no private mount for a small file system here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The ids of the processes whose parent is parent.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) children.push_back(std::stoi(name));
    }
    return children;
}

// One process killed while the others wait for it in a collective call: the job ends, with a
// failed status and a message, well before the deadline, and the output file is as it was.
TEST(VelkarMpi, StopsEveryProcessWhenOneIsKilled) {
    const fs::path target = workDirectory() / "kept.txt";
    writeFile(target, "old\n");
    // Process 0 waits for standard input, which stays open; the others wait for process 0.
    const Outcome got = runProgram(
        [] {
            std::vector<std::string> argv = launcher(3, false);
            argv.insert(argv.end(), {"show", "-", "-o", "kept.txt"});
            return argv;
        }(),
        "1 2\n", 60s,
        [](pid_t launcherId) {
            std::vector<pid_t> ranks;
            for (int attempt = 0; attempt < 200 && ranks.size() < 3; ++attempt) {
                std::this_thread::sleep_for(50ms);
                ranks = childrenOf(launcherId);
            }
            std::this_thread::sleep_for(500ms);
            if (!ranks.empty()) kill(ranks.back(), SIGKILL);
        });
    EXPECT_FALSE(got.timedOut);
    EXPECT_NE(got.code, 0);
    EXPECT_NE(got.err.find("signal 9"), std::string::npos) << got.err;
    EXPECT_EQ(readFile(target), "old\n");
}

}  // namespace
