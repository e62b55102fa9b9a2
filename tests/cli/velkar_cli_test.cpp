// End-to-end tests of the velkar tool: the binary is run on the files of tests/data/cli (as the
// working directory, so messages name them as given), and its standard output, standard error and
// exit code are compared with what a user must see.
#include <Velkar/Velkar.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#if !defined(VELKAR_CLI) || !defined(VELKAR_CLI_DATA) || !defined(VELKAR_TEST_DATA)
#error "VELKAR_CLI must name the velkar binary, VELKAR_CLI_DATA and VELKAR_TEST_DATA its files"
#endif

namespace {

// Runs programs as child processes, gathers what each wrote and how it ended in an Outcome, and
// compares that with fixed texts, with the library's own results or with another run. Every child
// is started by runProgram; runTool puts the tool's path in front of the arguments, and runShell
// hands a script to /bin/sh. The table in cases() drives the parameterized CommandLine test, one
// run for each entry. The tests after it cover what a single fixed run cannot show, such as
// pipelines, thread counts, kernel sets, endless input, memory limits and random texts.
struct Outcome {
    std::string out;
    std::string err;
    // Stays -1 when runProgram could not make its temporary files or pipe. A child that ran gives
    // 0 to 255, or 128 plus a signal number, so -1 matches no code a test expects.
    int code = -1;
};

// Binary mode keeps the bytes as the program wrote them. A file that cannot be opened gives an
// empty string, just as an empty file does.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// How a run is set up: its standard input (a pipe), a limit on the address space (in bytes) of
// the tool alone, its TMPDIR, and a file to take standard output in place of a fresh one.
struct RunSetup {
    // Left empty, the child still gets a pipe, closed at once, so a program that reads standard
    // input meets its end and does not wait.
    std::string input;
    // 0 sets no limit.
    std::uint64_t addressLimit = 0;
    std::string temporaryDirectory;
    // Opened for writing without being created, so it must already exist. When it is set,
    // Outcome::out stays empty, because the temporary file for standard output is never written.
    std::string output;
    // Environment variables set in the child, name and value.
    std::vector<std::pair<std::string, std::string>> environment;
};

// Runs the program argvText[0] with its arguments in tests/data/cli.
Outcome runProgram(std::vector<std::string> argvText, const RunSetup& setup) {
    const std::string& input = setup.input;
    // mkstemp replaces the X characters in place, so these must be writable arrays; afterwards
    // they hold the real names, which readFile and unlink use below.
    char outPath[] = "/tmp/velkar-cli-out-XXXXXX";
    char errPath[] = "/tmp/velkar-cli-err-XXXXXX";
    const int outFd = mkstemp(outPath);
    const int errFd = mkstemp(errPath);
    int toChild[2];
    if (outFd < 0 || errFd < 0 || pipe(toChild) != 0) return {};

    // The pointers refer into the strings of argvText, which therefore must not change or go away
    // before execv. The null pointer added after the loop marks the end of the list, as execv
    // requires.
    std::vector<char*> argv;
    for (auto& a : argvText)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // The child's output goes to files and not to pipes, so it can write any amount while the
    // parent is still feeding its input. With pipes in both directions each side could block on a
    // full pipe and wait for the other.
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(toChild[0], 0);
        if (!setup.output.empty()) {
            const int fd = open(setup.output.c_str(), O_WRONLY);
            // A child whose setup fails leaves with 125 (output not opened), 126 (directory not
            // entered) or 127 (program not started), all apart from the tool's own codes 0 to 3.
            // _exit skips the exit handlers and the buffered output that the child copied from the
            // test process at the fork.
            if (fd < 0) _exit(125);
            dup2(fd, 1);
        } else {
            dup2(outFd, 1);
        }
        dup2(errFd, 2);
        close(toChild[0]);
        // The child must drop its copy of the writing end: as long as one is open, reading
        // standard input never reaches its end.
        close(toChild[1]);
        if (setup.addressLimit > 0) {
            // Set after the fork, so the test process itself is not limited. The limit survives
            // execv and passes to further children, so with a shell script it holds for each
            // process of the pipeline separately.
            rlimit limit{setup.addressLimit, setup.addressLimit};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (!setup.temporaryDirectory.empty())
            setenv("TMPDIR", setup.temporaryDirectory.c_str(), 1);
        for (const auto& [name, value] : setup.environment)
            setenv(name.c_str(), value.c_str(), 1);
        // Comes after setup.output is opened, so a relative output path is taken from the test's
        // directory, while a relative program path would be looked up in VELKAR_CLI_DATA.
        if (chdir(VELKAR_CLI_DATA) != 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // With the parent's reading end closed, a write fails as soon as the child is gone; otherwise
    // a large input would fill the pipe and block for good.
    close(toChild[0]);
    // The write then returns -1 and ends the loop below, where the signal would have ended the
    // whole test process. The setting stays in force after this call.
    signal(SIGPIPE, SIG_IGN);  // the tool may exit before it reads all of its input
    std::size_t done = 0;
    // One write may take only part of the input, so done counts what has gone. A failed write is
    // no error of the run: the output and exit code are still collected.
    while (done < input.size()) {
        const ssize_t n = write(toChild[1], input.data() + done, input.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // This gives the child the end of its input. Without it, a tool that reads to the end would
    // wait for more while waitpid waits for the tool.
    close(toChild[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    close(outFd);
    close(errFd);

    Outcome run;
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    // A child ended by a signal is reported as a shell does it: signal 11, a segmentation fault,
    // gives 139. A crash thus fails the comparison with any expected code from 0 to 3.
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    unlink(outPath);
    unlink(errPath);
    return run;
}

// Runs the tool with args in tests/data/cli.
Outcome runTool(const std::vector<std::string>& args, const RunSetup& setup) {
    std::vector<std::string> argvText = {VELKAR_CLI};
    argvText.insert(argvText.end(), args.begin(), args.end());
    return runProgram(std::move(argvText), setup);
}

Outcome runTool(const std::vector<std::string>& args, const std::string& input = "") {
    RunSetup setup;
    setup.input = input;
    return runTool(args, setup);
}

// Runs script with /bin/sh in tests/data/cli.
Outcome runShell(const std::string& script, const std::string& input = "") {
    RunSetup setup;
    setup.input = input;
    // The script is a single argument, so quotes, pipes and redirections are the shell's work. The
    // code that comes back is that of the last command, which in a pipeline is its last stage.
    return runProgram({"/bin/sh", "-c", script}, setup);
}

// One run of the tool and what it must give. The title appears in failure messages and, altered,
// in the test's name; out and err are compared whole, so every line break and blank counts.
struct Case {
    const char* title;
    std::vector<std::string> args;
    std::string input;
    std::string out;
    std::string err;
    int code;
};

// The text of a message that ends in the hint to give --allow-nonfinite.
const std::string kAllow = " (--allow-nonfinite prints it anyway)\n";
// Begins with the colon so that a case can put the input's name in front, as in "empty.txt" +
// kNoData.
const std::string kNoData =
    ": no data (the input is empty or holds only blank and comment lines)\n";

// Twice the n x n identity, as text.
std::string twiceIdentity(int n) {
    // The determinant is 2^n, which a double holds exactly: 65536 for n = 16 and 131072 for n =
    // 17. Both methods therefore print the same digits, and the cases can stand on either side of
    // the 16 x 16 bound without depending on rounding. The rows' absolute sums multiply to 2^n as
    // well, far below 2^53, so at 17 it is the size alone that leads to elimination.
    std::string text;
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
            text += std::string(r == c ? "2" : "0") + (c + 1 < n ? " " : "\n");
    return text;
}

// The text of the library's own result of op on the matrix of tests/data/cli/name (with op2, of
// the two matrices name and other), for the tool's output to be compared with bit for bit.
std::string libraryText(const std::string& name, velkar::MatrixPtr (velkar::Matrix::*op)() const) {
    // A file that cannot be read gives a text no tool prints, so its case fails with a message,
    // where a null pointer would be dereferenced while the table is being built. The operation
    // itself must succeed on the file, because its result is used unchecked.
    const auto m = velkar::Matrix::readText(std::string(VELKAR_CLI_DATA) + "/" + name);
    return m ? ((*m).*op)()->toText() : "unreadable " + name;
}

std::string libraryText(const std::string& name, const std::string& other,
                        velkar::MatrixPtr (velkar::Matrix::*op)(const velkar::MatrixPtr&) const) {
    const auto a = velkar::Matrix::readText(std::string(VELKAR_CLI_DATA) + "/" + name);
    const auto b = velkar::Matrix::readText(std::string(VELKAR_CLI_DATA) + "/" + other);
    return a && b ? ((*a).*op)(b)->toText() : "unreadable " + name;
}

// The warning of --method exact where the expansion and elimination differ.
std::string expansionDiffers(const std::string& name, const std::string& relative) {
    // relative is given as text because the tool prints it in three significant digits. For the
    // Hilbert matrix the expansion gives -3.557e-31 and elimination 2.737e-33; their difference
    // divided by the second is about 130.96, which is printed as 131.
    return name + ": warning: the exact expansion differs from elimination by a relative " +
           relative +
           " (more than 1e-8): it has lost digits to cancellation; --method elimination gives "
           "the stable result\n";
}

// Starts after the verb, because the cases need both forms: "1 element of the result is" and "4
// elements of the result are".
const std::string kOverflowWarning =
    " inf or NaN although every value given is finite (an overflow past about 1.8e308, a "
    "division by 0, or inf - inf)\n";

// Entries list title, arguments, standard input, standard output, standard error and exit code.
// Code 1 means that the input was read but has no result, such as a singular matrix or shapes that
// differ; code 2 means wrong usage or input that cannot be read. Many results can be checked by
// hand: square.txt holds 4 7 and 2 6, so its determinant is 4 * 6 - 7 * 2 = 10. Its first column,
// 4 and 2, has mean 3 and population deviation 1, where dividing by n - 1 would give about 1.41.
const std::vector<Case>& cases() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. Building it already reads files and inverts matrices, through libraryText.
    static const std::vector<Case> table = {
        // Results, in the text matrix format.
        {"det", {"det", "square.txt"}, "", "10\n", "", 0},
        {"det of a singular matrix", {"det", "singular.txt"}, "", "0\n", "", 0},
        {"inverse",
         {"inverse", "square.txt"},
         "",
         "0.6000000000000001 -0.7000000000000001\n-0.2 0.4\n",
         "",
         0},
        {"inv is inverse",
         {"inv", "square.txt"},
         "",
         "0.6000000000000001 -0.7000000000000001\n-0.2 0.4\n",
         "",
         0},
        {"transpose", {"transpose", "wide.txt"}, "", "1 4\n2 5\n3 6\n", "", 0},
        {"multiply", {"multiply", "square.txt", "wide.txt"}, "", "32 43 54\n26 34 42\n", "", 0},
        {"mul is multiply", {"mul", "square.txt", "wide.txt"}, "", "32 43 54\n26 34 42\n", "", 0},
        {"add", {"add", "square.txt", "square.txt"}, "", "8 14\n4 12\n", "", 0},
        {"subtract", {"subtract", "wide.txt", "wide.txt"}, "", "0 0 0\n0 0 0\n", "", 0},
        {"scale", {"scale", "square.txt", "--by", "0.5"}, "", "2 3.5\n1 3\n", "", 0},
        {"scale by an operand", {"scale", "square.txt", "0.5"}, "", "2 3.5\n1 3\n", "", 0},
        {"scale by a negative number",
         {"scale", "--by", "-2", "square.txt"},
         "",
         "-8 -14\n-4 -12\n",
         "",
         0},
        {"scale by negative zero", {"scale", "square.txt", "--by=-0"}, "", "-0 -0\n-0 -0\n", "", 0},
        {"add-scalar", {"add-scalar", "square.txt", "1"}, "", "5 8\n3 7\n", "", 0},
        {"subtract-scalar of a negative number",
         {"subtract-scalar", "square.txt", "-1"},
         "",
         "5 8\n3 7\n",
         "",
         0},
        {"divide", {"divide", "square.txt", "2"}, "", "2 3.5\n1 3\n", "", 0},
        {"divide by 49 multiplies by its rounded reciprocal",
         {"divide", "-", "49"},
         "49\n",
         "0.9999999999999999\n",
         "",
         0},
        {"square", {"square", "square.txt"}, "", "16 49\n4 36\n", "", 0},
        {"row", {"row", "square.txt", "2"}, "", "2 6\n", "", 0},
        {"column", {"column", "square.txt", "1"}, "", "4\n2\n", "", 0},
        {"block", {"block", "wide.txt", "1", "2", "2", "3"}, "", "2 3\n5 6\n", "", 0},
        {"insert-row at the end",
         {"insert-row", "square.txt", "3", "1,2"},
         "",
         "4 7\n2 6\n1 2\n",
         "",
         0},
        {"insert-column with too many values",
         {"insert-column", "wide.txt", "4", "1 2 3"},
         "",
         "",
         "insert-column: 3 values for a 2×3 matrix, which needs 2\n",
         1},
        {"insert-column past the end",
         {"insert-column", "wide.txt", "5", "1 2"},
         "",
         "",
         "insert-column: J 5 is outside the matrix: columns are 1 to 4\n",
         1},
        {"insert-row with values that are not numbers",
         {"insert-row", "wide.txt", "1", "1,x,3"},
         "",
         "",
         "insert-row: VALUES: not a number 'x'\n",
         2},
        {"insert-column at the start",
         {"insert-column", "square.txt", "1", "-1 -inf"},
         "",
         "-1 4 7\n-inf 2 6\n",
         "",
         0},
        {"remove-row", {"remove-row", "square.txt", "1"}, "", "2 6\n", "", 0},
        {"remove-column", {"remove-column", "square.txt", "2"}, "", "4\n2\n", "", 0},
        {"sum of every column", {"sum", "square.txt"}, "", "6 13\n", "", 0},
        {"sum of every row", {"sum", "square.txt", "--rows"}, "", "11\n8\n", "", 0},
        {"mean of every column", {"mean", "--columns", "square.txt"}, "", "3 6.5\n", "", 0},
        {"population std of every column", {"std", "square.txt"}, "", "1 0.5\n", "", 0},
        {"population std of every row", {"std", "square.txt", "--rows"}, "", "1.5\n2\n", "", 0},
        {"stats of every column",
         {"stats", "square.txt"},
         "",
         "          sum  mean  standard deviation\n"
         "column 1  6    3     1\n"
         "column 2  13   6.5   0.5\n",
         "",
         0},
        {"stats of every row",
         {"stats", "--rows", "square.txt"},
         "",
         "       sum  mean  standard deviation\n"
         "row 1  11   5.5   1.5\n"
         "row 2  8    4     2\n",
         "",
         0},
        {"stats of rows and columns at once is refused",
         {"stats", "--rows", "--columns", "square.txt"},
         "",
         "",
         "stats: give --rows or --columns, not both\n",
         2},
        {"a number is written as in a matrix",
         {"det", "-"},
         "-1.8804706535563245e+17\n",
         "-1.8804706535563245e+17\n",
         "",
         0},
        {"stats as CSV records",
         {"stats", "square.txt", "--format", "csv"},
         "",
         "of,index,sum,mean,standard deviation\ncolumn,1,6,3,1\ncolumn,2,13,6.5,0.5\n",
         "",
         0},
        {"show prints the matrix only, its shape on standard error",
         {"show", "wide.txt"},
         "",
         "1 2 3\n4 5 6\n",
         "wide.txt: 2×3\n",
         0},
        {"shape", {"shape", "wide.txt"}, "", "2 3\n", "", 0},
        {"--format csv",
         {"--format", "csv", "transpose", "wide.txt"},
         "",
         "1,4\n2,5\n3,6\n",
         "",
         0},
        {"--format tsv",
         {"transpose", "wide.txt", "--format=tsv"},
         "",
         "1\t4\n2\t5\n3\t6\n",
         "",
         0},
        {"shortest texts of special values",
         {"show", "unusual_values.txt"},
         "",
         "-0 inf -inf nan 1e+20 0.1 5e-324 -1.5e-300\n",
         "unusual_values.txt: 1×8\n",
         0},
        // 0 * inf is the NaN whose sign bit is set on x86-64; it is written as every NaN is.
        {"a negative NaN", {"scale", "-", "--by=0"}, "inf\n", "nan\n", "", 0},
        {"-nan is read", {"show", "-"}, "-nan 1\n", "nan 1\n", "<stdin>: 1×2\n", 0},
        {"no final line break", {"transpose", "no_break.txt"}, "", "4 2\n7 6\n", "", 0},
        {"U+2028 ends rows", {"transpose", "line_separator.txt"}, "", "4 2\n7 6\n", "", 0},
        {"--threads is accepted", {"--threads", "1", "det", "square.txt"}, "", "10\n", "", 0},

        // Standard input.
        {"standard input", {"det", "-"}, "1 2\n3 4\n", "-2\n", "", 0},
        {"a pipe named by its path", {"shape", "/dev/stdin"}, "5 6\n", "1 2\n", "", 0},
        {"standard input as one operand",
         {"multiply", "-", "square.txt"},
         "1 1\n",
         "6 13\n",
         "",
         0},
        {"empty standard input is no matrix", {"det", "-"}, "", "", "<stdin>" + kNoData, 2},

        // Files as people have them.
        {"a CSV row is one row of two values", {"shape", "one_row.csv"}, "", "1 2\n", "", 0},
        {"a header row is refused, with a hint",
         {"mean", "header.csv"},
         "",
         "",
         "header.csv:1:1: not a number 'x' (a header? use --skip-rows 1)\n",
         2},
        {"--skip-rows 1 skips the header",
         {"mean", "--skip-rows", "1", "header.csv"},
         "",
         "2 3\n",
         "",
         0},
        {"a spreadsheet export: BOM, header and CR LF",
         {"show", "excel.csv", "--skip-rows=1"},
         "",
         "1 2\n3 4\n",
         "excel.csv: 2×2\n",
         0},
        {"a spreadsheet export without --skip-rows",
         {"show", "excel.csv"},
         "",
         "",
         "excel.csv:1:1: not a number 'a' (a header? use --skip-rows 1)\n",
         2},
        {"a spreadsheet export with quoted names",
         {"show", "quoted.csv"},
         "",
         "",
         "quoted.csv:1:1: not a number '\"time\"' (a header? use --skip-rows 1)\n",
         2},
        {"a spreadsheet export with quoted numbers",
         {"show", "quoted.csv", "--skip-rows", "1"},
         "",
         "0.5 1.25\n",
         "quoted.csv: 1×2\n",
         0},
        {"a decimal comma",
         {"show", "--delimiter", ";", "--skip-rows", "1", "decimal_comma.csv"},
         "",
         "",
         "decimal_comma.csv:2:1: not a number '1,5' (a decimal comma? write 1.5)\n",
         2},
        {"a European spreadsheet's CSV, separated by semicolons",
         {"det", "european.csv"},
         "",
         "",
         "european.csv:1:1: not a number '1;2' (values separated by semicolons? use --delimiter "
         ";)\n",
         2},
        {"a European spreadsheet's CSV with --delimiter ;",
         {"det", "european.csv", "--delimiter", ";"},
         "",
         "-2\n",
         "",
         0},
        {"blanks in a CSV field",
         {"show", "--delimiter", ",", "-"},
         "1 2,3 4\n",
         "",
         "<stdin>:1:1: not a number '1 2' (values separated by blanks? use --delimiter blank)\n",
         2},
        {"an instrument log: a comment, then a header",
         {"mean", "instrument.tsv"},
         "",
         "",
         "instrument.tsv:2:1: not a number 'time' (a header? use --skip-rows 2)\n",
         2},
        {"an instrument log read past its header",
         {"mean", "instrument.tsv", "--skip-rows", "2"},
         "",
         "0.05 1.625\n",
         "",
         0},
        {"Octave's NaN, Inf and -Inf",
         {"transpose", "octave_nan_inf.txt"},
         "",
         "nan 1\ninf 2\n-inf 3\n",
         "",
         0},
        {"a scalar with U+2212 MINUS SIGN", {"scale", "-", "\u22122"}, "1 -2\n", "-2 4\n", "", 0},
        {"U+2212 with --by", {"add-scalar", "-", "--by", "\u22120.5"}, "1\n", "0.5\n", "", 0},
        {"U+2212 before another sign is not a number",
         {"scale", "-", "\u2212-2"},
         "1\n",
         "",
         "scale: X \u2212-2 is not a number\n",
         2},
        {"U+2212 alone is not a number",
         {"divide", "-", "\u2212"},
         "1\n",
         "",
         "divide: X \u2212 is not a number\n",
         2},
        {"U+2212 MINUS SIGN reads as -",
         {"show", "unicode_minus.txt"},
         "",
         "-1.5 2\n3 4\n",
         "unicode_minus.txt: 2×2\n",
         0},
        {"a comment line and a blank line are skipped", {"det", "comment.txt"}, "", "10\n", "", 0},
        {"CR LF ends one row", {"multiply", "crlf.txt", "crlf.txt"}, "", "7 10\n15 22\n", "", 0},
        {"trailing blanks add no column", {"shape", "trailing_blank.txt"}, "", "2 2\n", "", 0},
        {"aligned columns", {"transpose", "aligned.txt"}, "", "1.5 10\n-2 3\n", "", 0},
        {"numpy.savetxt output", {"transpose", "numpy.txt"}, "", "1 3\n-0.25 4\n", "", 0},
        {"Octave's text format", {"det", "octave.txt"}, "", "-2\n", "", 0},
        {"a tab-separated file by its extension",
         {"transpose", "tab.tsv"},
         "",
         "1 3\n2 4\n",
         "",
         0},
        {"--delimiter ;",
         {"transpose", "--delimiter", ";", "semicolon.txt"},
         "",
         "1 3\n2 4\n",
         "",
         0},
        {"--delimiter overrides the extension",
         {"shape", "--delimiter", "blank", "one_row.csv"},
         "",
         "",
         "one_row.csv:1:1: not a number '1,2' (values separated by commas? use --delimiter ,; a "
         "decimal comma? write 1.2)\n",
         2},
        {"a number with a tail",
         {"det", "suffix.txt"},
         "",
         "",
         "suffix.txt:1:1: not a number '12abc'\n",
         2},
        {"an empty field",
         {"show", "empty_field.csv"},
         "",
         "",
         "empty_field.csv:1:3: empty value 2 (nothing between two delimiters) (a missing value? "
         "--missing nan reads empty values as NaN)\n",
         2},
        {"ragged rows are refused",
         {"show", "ragged.txt"},
         "",
         "",
         "ragged.txt:2:2: 1 value, the first row has 2\n",
         2},
        {"an empty file is no matrix", {"det", "empty.txt"}, "", "", "empty.txt" + kNoData, 2},
        {"only a comment is no matrix",
         {"det", "-"},
         "# nothing yet\n\n",
         "",
         "<stdin>" + kNoData,
         2},

        // Hints that never lose data: each names the likely cause, and the option it names reads
        // every data row.
        {"a quoted number with thousands after a header",
         {"show", "--skip-rows", "1", "thousands_quoted.csv"},
         "",
         "",
         "thousands_quoted.csv:2:1: not a number '\"1,234.5\"' (a thousands separator? use "
         "--thousands ,)\n",
         2},
        {"--thousands , reads it, every row kept",
         {"show", "--skip-rows", "1", "--thousands", ",", "thousands_quoted.csv"},
         "",
         "1234.5 2 3\n4 5 6\n",
         "thousands_quoted.csv: 2×3\n",
         0},
        {"a comment after values is no header",
         {"show", "comment_after_values.txt"},
         "",
         "",
         "comment_after_values.txt:1:5: not a number '#' (a comment after values? # starts a "
         "comment only at the start of a line)\n",
         2},
        {"a header row of names",
         {"show", "names.csv"},
         "",
         "",
         "names.csv:1:1: not a number 'name' (a header? use --skip-rows 1)\n",
         2},
        {"a text column is named as one",
         {"show", "names.csv", "--skip-rows", "1"},
         "",
         "",
         "names.csv:2:1: not a number 'alice' (a text column? use --columns 2 to read the "
         "others)\n",
         2},
        {"--columns leaves the text column out",
         {"show", "names.csv", "--skip-rows", "1", "--columns", "2"},
         "",
         "1\n2\n",
         "names.csv: 2×1\n",
         0},
        {"a thousands separator between blanks",
         {"show", "thousands.txt"},
         "",
         "",
         "thousands.txt:1:1: not a number '1,234.5' (a thousands separator? use --thousands ,)\n",
         2},
        {"--thousands , between blanks",
         {"show", "thousands.txt", "--thousands=,"},
         "",
         "1234.5 2\n",
         "thousands.txt: 1×2\n",
         0},
        {"commas on standard input: the delimiter first",
         {"det", "-"},
         "1,2\n",
         "",
         "<stdin>:1:1: not a number '1,2' (values separated by commas? use --delimiter ,; a "
         "decimal comma? write 1.2)\n",
         2},
        {"pandas' index column",
         {"shape", "pandas_index.csv"},
         "",
         "",
         "pandas_index.csv:1:1: empty value 1 (nothing between two delimiters) (a header? use "
         "--skip-rows 1 --columns 2-3: an empty first name is pandas' index column)\n",
         2},
        {"pandas' index column left out",
         {"shape", "pandas_index.csv", "--skip-rows", "1", "--columns", "2-3"},
         "",
         "2 2\n",
         "",
         0},

        // CSV as spreadsheets and pandas write it.
        {"a delimiter at the end of every line",
         {"show", "trailing_delimiter.csv"},
         "",
         "1 2 3\n4 5 6\n",
         "trailing_delimiter.csv: 2×3\n",
         0},
        {"a delimiter at the end of one line",
         {"show", "--delimiter", ",", "-"},
         "1,2\n3,4,\n",
         "",
         "<stdin>:2:5: a delimiter ends this line but not the first data row\n",
         2},
        {"missing values are errors unless asked for",
         {"show", "missing.csv"},
         "",
         "",
         "missing.csv:1:3: empty value 2 (nothing between two delimiters) (a missing value? "
         "--missing nan reads empty values as NaN)\n",
         2},
        {"--missing nan",
         {"show", "missing.csv", "--missing", "nan"},
         "",
         "1 nan 3\nnan 5 6\n",
         "missing.csv: 2×3\n",
         0},
        {"NA without --missing",
         {"show", "missing.csv", "--skip-rows", "1"},
         "",
         "",
         "missing.csv:2:1: not a number 'NA' (a missing value? --missing nan reads it as NaN)\n",
         2},
        {"--columns in another order, with a range",
         {"show", "--delimiter", ",", "--columns", "3,1-2", "-"},
         "1,2,3\n",
         "3 1 2\n",
         "<stdin>: 1×3\n",
         0},
        {"--columns past the first row",
         {"show", "--delimiter", ",", "--columns=4", "-"},
         "1,2,3\n",
         "",
         "<stdin>:1:6: 3 values, but --columns names column 4\n",
         2},
        {"--columns with a position 0",
         {"show", "--columns=0", "wide.txt"},
         "",
         "",
         "velkar: --columns 0: give positions from 1 and ranges, such as 2-5 or 1,3 (see velkar "
         "--help)\n",
         2},
        {"--columns without a list is still the statistics' axis",
         {"mean", "--columns", "square.txt"},
         "",
         "3 6.5\n",
         "",
         0},
        {"--skip-rows for each input",
         {"multiply", "header.csv", "square.txt", "--skip-rows", "1,0"},
         "",
         "8 19\n20 45\n",
         "",
         0},
        {"--skip-rows for fewer inputs than are read",
         {"multiply", "header.csv", "square.txt", "--skip-rows", "1"},
         "",
         "",
         "multiply: 2×2 times 1×2: the inner sizes differ\n",
         1},
        {"UTF-16 is named, with the conversion",
         {"show", "utf16.csv"},
         "",
         "",
         "utf16.csv: UTF-16 (little-endian) text, not UTF-8: convert it first (iconv -f UTF-16 "
         "-t UTF-8 utf16.csv > converted.txt)\n",
         2},
        {"a quote not closed",
         {"show", "--delimiter", ",", "-"},
         "1,\"2\n",
         "",
         "<stdin>:1:3: a quote not closed '\"2' on its line\n",
         2},
        {"a ragged row that is longer",
         {"show", "-"},
         "1 2\n3 4 5\n",
         "",
         "<stdin>:2:5: more values than the first row has (2)\n",
         2},

        // Results that the input did not have.
        {"an exact inverse whose determinant underflows",
         {"inverse", "--method", "exact", "tiny.txt"},
         "",
         "",
         "inverse: the determinant 1e-320 underflows to a subnormal number, and its reciprocal is "
         "inf" +
             kAllow,
         1},
        {"an exact inverse whose determinant underflows, allowed",
         {"inverse", "--method", "exact", "tiny.txt", "--allow-nonfinite"},
         "",
         "inf nan\nnan inf\n",
         "",
         0},
        {"a subnormal determinant is printed with a warning",
         {"det", "tiny.txt"},
         "",
         "1e-320\n",
         "det: warning: the determinant 1e-320 is subnormal: digits are lost\n",
         0},
        {"a determinant that overflows",
         {"det", "huge.txt"},
         "",
         "",
         "det: the determinant of these finite values overflows to inf (past the largest double, "
         "about 1.8e308)" +
             kAllow,
         1},
        {"a determinant that overflows, allowed",
         {"det", "--allow-nonfinite", "huge.txt"},
         "",
         "inf\n",
         "",
         0},
        {"an exact determinant that meets inf - inf",
         {"det", "--method", "exact", "cancel.txt"},
         "",
         "",
         "det: the determinant of these finite values is NaN: intermediate values overflowed to "
         "inf "
         "and -inf, and inf - inf is NaN" +
             kAllow,
         1},
        {"an exact inverse whose determinant overflows",
         {"inverse", "--method", "exact", "huge.txt"},
         "",
         "",
         "inverse: the determinant of these finite values overflows to inf (past the largest "
         "double, about 1.8e308)" +
             kAllow,
         1},
        {"an exact inverse whose determinant underflows to 0",
         {"inverse", "--method", "exact", "underflow.txt"},
         "",
         "",
         "inverse: the determinant underflows to 0, but the matrix is not singular (rcond = 1): "
         "--method elimination inverts it\n",
         1},
        {"a determinant that underflows to 0 is printed with a warning",
         {"det", "underflow.txt"},
         "",
         "0\n",
         "det: warning: the determinant underflows to 0, but the matrix is not singular (rcond = "
         "1)\n",
         0},
        {"an inverse by elimination whose element overflows",
         {"inverse", "--method", "elimination", "-"},
         "1e-310 0\n0 1\n",
         "",
         "inverse: an element of the result overflows (passes the largest double, about 1.8e308) "
         "although every element given is finite" +
             kAllow,
         1},
        {"a solution whose element overflows",
         {"solve", "-", "square.txt"},
         "1e-310 0\n0 1\n",
         "",
         "solve: an element of the result overflows (passes the largest double, about 1.8e308) "
         "although every element given is finite" +
             kAllow,
         1},
        {"elimination inverts where the determinant underflows",
         {"inverse", "tiny.txt"},
         "",
         "1e+160 0\n0 1e+160\n",
         "",
         0},
        {"elimination inverts where the determinant underflows to 0",
         {"inverse", "underflow.txt"},
         "",
         "1e+200 0\n0 1e+200\n",
         "",
         0},
        {"elimination finds no inf - inf where the expansion meets it",
         {"det", "cancel.txt"},
         "",
         "0\n",
         "",
         0},
        {"an infinite input may give an infinite determinant",
         {"det", "-"},
         "inf 0\n0 1\n",
         "inf\n",
         "",
         0},

        // Elimination.
        {"det by elimination", {"det", "--method", "elimination", "square.txt"}, "", "10\n", "", 0},
        {"inverse by elimination",
         {"inverse", "--method=elimination", "square.txt"},
         "",
         "0.6000000000000001 -0.7000000000000001\n-0.2 0.4\n",
         "",
         0},
        {"auto stays exact at 16 × 16", {"det", "-"}, twiceIdentity(16), "65536\n", "", 0},
        {"auto eliminates beyond 16 × 16", {"det", "-"}, twiceIdentity(17), "131072\n", "", 0},
        {"--method exact beyond 16 × 16",
         {"det", "--method", "exact", "-"},
         twiceIdentity(17),
         "131072\n",
         "",
         0},

        // Which method det and inverse take, and the warnings that say when digits are lost.
        {"det of the 8 × 8 Hilbert matrix is by elimination",
         {"det", "hilbert8.txt"},
         "",
         "2.7370501431517162e-33\n",
         "",
         0},
        {"the exact det of the Hilbert matrix is the expansion's, with a warning",
         {"det", "--method", "exact", "hilbert8.txt"},
         "",
         "-3.5571424818265393e-31\n",
         expansionDiffers("det", "131"),
         0},
        {"inverse of the Hilbert matrix is by elimination",
         {"inverse", "hilbert8.txt"},
         "",
         libraryText("hilbert8.txt", &velkar::Matrix::inverseByElimination),
         "",
         0},
        {"the exact inverse of the Hilbert matrix is the expansion's, with a warning",
         {"inverse", "--method", "exact", "hilbert8.txt"},
         "",
         libraryText("hilbert8.txt", &velkar::Matrix::inverse),
         expansionDiffers("inverse", "1.01"),
         0},
        {"inverse of a 14 × 14 matrix with singular values 1 to 1e-6",
         {"inverse", "sv14.txt"},
         "",
         libraryText("sv14.txt", &velkar::Matrix::inverseByElimination),
         "",
         0},
        {"its exact inverse warns",
         {"inverse", "--method", "exact", "sv14.txt"},
         "",
         libraryText("sv14.txt", &velkar::Matrix::inverse),
         expansionDiffers("inverse", "0.99"),
         0},
        {"inverse of a 16 × 16 matrix with singular values 1 to 1e-4",
         {"inverse", "sv16.txt"},
         "",
         libraryText("sv16.txt", &velkar::Matrix::inverseByElimination),
         "",
         0},
        {"its exact inverse warns of a small difference too",
         {"inverse", "--method", "exact", "sv16.txt"},
         "",
         libraryText("sv16.txt", &velkar::Matrix::inverse),
         expansionDiffers("inverse", "8.84e-06"),
         0},
        {"its exact determinant differs by a relative 4.8e-6",
         {"det", "--method", "exact", "sv16.txt"},
         "",
         "-9.999951806759821e-33\n",
         expansionDiffers("det", "4.82e-06"),
         0},
        {"inverse of normal equations is by elimination",
         {"inverse", "normal6.txt"},
         "",
         libraryText("normal6.txt", &velkar::Matrix::inverseByElimination),
         "",
         0},
        {"an exact inverse of normal equations warns before it is multiplied",
         {"inverse", "--method", "exact", "normal6.txt"},
         "",
         libraryText("normal6.txt", &velkar::Matrix::inverse),
         expansionDiffers("inverse", "8.51e-08"),
         0},
        {"normal equations solved",
         {"solve", "normal6.txt", "normal6_rhs.txt"},
         "",
         libraryText("normal6.txt", "normal6_rhs.txt", &velkar::Matrix::solve),
         "",
         0},
        {"an integer determinant whose expansion is provably exact",
         {"det", "integer8.txt"},
         "",
         "72178514164\n",
         "",
         0},
        {"the same by elimination is not an integer",
         {"det", "--method", "elimination", "integer8.txt"},
         "",
         "72178514164.00002\n",
         "",
         0},
        {"--method exact where it is provably exact checks nothing",
         {"det", "--method", "exact", "integer8.txt"},
         "",
         "72178514164\n",
         "",
         0},
        {"--verbose names the exact expansion and its bound",
         {"det", "--verbose", "integer8.txt"},
         "",
         "72178514164\n",
         "det: by the exact expansion, exact here: every element is an integer and the rows' "
         "absolute sums multiply to 2154018142628352, below 2^53\n",
         0},
        {"--verbose says why a matrix of fractions is eliminated",
         {"det", "--verbose", "hilbert8.txt"},
         "",
         "2.7370501431517162e-33\n",
         "det: by elimination with partial pivoting, as the exact expansion is not provably exact "
         "here: not every element is an integer (--method exact takes it anyway)\n",
         0},
        {"--verbose says why integers past the bound are eliminated",
         {"inverse", "--verbose", "-"},
         "1e10 2\n3 1e10\n",
         "1e-10 -2.0000000000000002e-20\n-2.9999999999999997e-20 1e-10\n",
         "inverse: by elimination with partial pivoting, as the exact expansion is not provably "
         "exact here: the rows' absolute sums multiply to 1e+20, not less than 2^53 (--method "
         "exact takes it anyway)\n",
         0},
        {"--verbose says why a large integer matrix is eliminated",
         {"det", "--verbose", "-"},
         twiceIdentity(17),
         "131072\n",
         "det: by elimination with partial pivoting, as the exact expansion is not provably exact "
         "here: it is larger than 16×16 (--method exact takes it anyway)\n",
         0},
        {"--verbose with --method elimination",
         {"det", "--verbose", "--method", "elimination", "square.txt"},
         "",
         "10\n",
         "det: by elimination with partial pivoting\n",
         0},
        {"--verbose with --method exact on fractions",
         {"det", "--verbose", "--method", "exact", "-"},
         "0.5 1\n1 4\n",
         "1\n",
         "det: by the exact expansion, checked against elimination\n",
         0},
        {"--verbose is for det and inverse only",
         {"transpose", "--verbose", "square.txt"},
         "",
         "",
         "velkar: transpose does not take --verbose (see velkar help transpose)\n",
         2},
        {"det warns on conditioning as inverse and solve do",
         {"det", "-"},
         "1 1\n1 1.0000000000000002\n",
         "2.220446049250313e-16\n",
         "det: warning: result may be inaccurate: matrix is close to singular, rcond = 5.55e-17\n",
         0},
        {"an exact det that agrees with elimination still warns when ill-conditioned",
         {"det", "--method", "exact", "-"},
         "1 1\n1 1.000000001\n",
         "1.000000082740371e-09\n",
         "det: warning: the exact expansion may have lost digits: the matrix is ill-conditioned "
         "(rcond = 2.5e-10, below 1e-8)\n",
         0},
        {"an exact det of a well-conditioned matrix of fractions says nothing",
         {"det", "--method", "exact", "-"},
         "0.5 1\n1 4\n",
         "1\n",
         "",
         0},

        // Infinities and NaNs made from finite values: said, as numpy does; the result stands.
        {"divide by 0",
         {"divide", "-", "0"},
         "1 -2\n0 3\n",
         "inf -inf\nnan inf\n",
         "divide: warning: 4 elements of the result are" + kOverflowWarning,
         0},
        {"scale that overflows",
         {"scale", "-", "1e200"},
         "1e200 2\n",
         "inf 2e+200\n",
         "scale: warning: 1 element of the result is" + kOverflowWarning,
         0},
        {"a product that overflows",
         {"multiply", "-", "square.txt"},
         "1e308 1e308\n",
         "inf inf\n",
         "multiply: warning: 2 elements of the result are" + kOverflowWarning,
         0},
        {"an element-wise sum that overflows",
         {"add", "-", "large.txt"},
         "1e308 -1e308\n",
         "inf -inf\n",
         "add: warning: 2 elements of the result are" + kOverflowWarning,
         0},
        {"row sums that overflow",
         {"sum", "--rows", "-"},
         "1e308 1e308\n1 2\n",
         "inf\n3\n",
         "sum: warning: 1 element of the result is" + kOverflowWarning,
         0},
        {"stats that overflow",
         {"stats", "--rows", "--format", "csv", "-"},
         "1e308 1e308\n",
         "of,index,sum,mean,standard deviation\nrow,1,inf,inf,inf\n",
         "stats: warning: 3 elements of the result are" + kOverflowWarning,
         0},
        {"an infinite input says nothing", {"scale", "-", "2"}, "inf 1\n", "inf 2\n", "", 0},
        {"an infinite scalar says nothing", {"scale", "-", "inf"}, "1 2\n", "inf inf\n", "", 0},
        {"an exact inverse of a matrix close to singular is refused when its determinant is 0",
         {"inverse", "near_singular.txt"},
         "",
         "",
         "inverse: the matrix is singular (determinant 0)\n",
         1},
        {"an inverse by elimination of a matrix close to singular warns",
         {"inv", "near_singular.txt", "--method", "elimination"},
         "",
         "-4503599627370498 9007199254740992 -4503599627370496\n"
         "9007199254740996 -18014398509481984 9007199254740991\n"
         "-4503599627370498 9007199254740992 -4503599627370495.5\n",
         "inverse: warning: result may be inaccurate: matrix is close to singular, rcond = "
         "1.54e-18\n",
         0},
        {"solve", {"solve", "square.txt", "-"}, "1\n2\n", "-0.8\n0.6\n", "", 0},
        {"solve for several columns",
         {"solve", "square.txt", "square.txt"},
         "",
         "1 0\n0 1\n",
         "",
         0},
        {"solve with a matrix close to singular warns",
         {"solve", "near_singular.txt", "-"},
         "1\n1\n1\n",
         "-2.5\n4\n-1.5\n",
         "solve: warning: result may be inaccurate: matrix is close to singular, rcond = "
         "1.54e-18\n",
         0},
        {"solve with a singular A",
         {"solve", "singular.txt", "square.txt"},
         "",
         "",
         "solve: A is singular (a pivot of 0 in elimination)\n",
         1},
        {"solve with an A that is not square",
         {"solve", "wide.txt", "square.txt"},
         "",
         "",
         "solve: A is 2×3, not square\n",
         1},
        {"solve with a B of another row count",
         {"solve", "square.txt", "-"},
         "1\n2\n3\n",
         "",
         "solve: A is 2×2 and B is 3×1: B needs 2 rows\n",
         1},

        // --exact: the loader's own rules, ragged rows as warnings.
        {"--exact keeps the final line break",
         {"--exact", "show", "square.txt"},
         "",
         "4 7\n2 6\n0 0\n",
         "square.txt:3: 1 value, the first line has 2\nsquare.txt: 3×2\n",
         0},
        {"--exact after the command",
         {"det", "square.txt", "--exact"},
         "",
         "",
         "square.txt:3: 1 value, the first line has 2\ndet: the matrix is 3×2, not square\n",
         1},
        {"--exact: ragged rows, shorter and longer",
         {"show", "--exact", "ragged.txt"},
         "",
         "1 2\n3 0\n4 5\n0 0\n",
         "ragged.txt:2: 1 value, the first line has 2\nragged.txt:3: 3 values, the first line has "
         "2\nragged.txt:4: 1 value, the first line has 2\nragged.txt: 4×2\n",
         0},
        {"--exact: CR LF line ends read as empty lines",
         {"shape", "--exact", "crlf.txt"},
         "",
         "5 2\n",
         "crlf.txt:2: 1 value, the first line has 2\ncrlf.txt:4: 1 value, the first line has 2\n"
         "crlf.txt:5: 1 value, the first line has 2\n",
         0},
        {"--exact: many ragged rows are summed up",
         {"--exact", "shape", "-"},
         "1 2\n" + std::string(24, '\n') + "3 4",
         "26 2\n",
         [] {
             std::string lines;
             for (int line = 2; line <= 11; ++line)
                 lines += "<stdin>:" + std::to_string(line) + ": 1 value, the first line has 2\n";
             return lines + "<stdin>: 14 more lines differ in length from the first\n";
         }(),
         0},
        {"--exact: a token reads as its leading number",
         {"--exact", "det", "-"},
         "12abc",
         "12\n",
         "",
         0},
        {"--exact: an empty file is one zero",
         {"--exact", "shape", "empty.txt"},
         "",
         "1 1\n",
         "",
         0},

        // No result.
        {"inverse of a singular matrix",
         {"inverse", "singular.txt"},
         "",
         "",
         "inverse: the matrix is singular (determinant 0)\n",
         1},
        {"inverse of a matrix that is not square",
         {"inverse", "wide.txt"},
         "",
         "",
         "inverse: the matrix is 2×3, not square\n",
         1},
        {"det of a matrix that is not square",
         {"det", "wide.txt"},
         "",
         "",
         "det: the matrix is 2×3, not square\n",
         1},
        {"multiply with inner sizes that differ",
         {"multiply", "wide.txt", "wide.txt"},
         "",
         "",
         "multiply: 2×3 times 2×3: the inner sizes differ\n",
         1},
        {"add with shapes that differ",
         {"add", "square.txt", "wide.txt"},
         "",
         "",
         "add: 2×2 plus 2×3: the shapes differ\n",
         1},
        {"subtract with shapes that differ",
         {"subtract", "wide.txt", "square.txt"},
         "",
         "",
         "subtract: 2×3 minus 2×2: the shapes differ\n",
         1},
        {"a row outside the matrix",
         {"row", "square.txt", "3"},
         "",
         "",
         "row: I 3 is outside the matrix: rows are 1 to 2\n",
         1},
        {"remove-column outside the matrix",
         {"remove-column", "wide.txt", "4"},
         "",
         "",
         "remove-column: J 4 is outside the matrix: columns are 1 to 3\n",
         1},
        {"row 0 (positions count from 1)",
         {"row", "square.txt", "0"},
         "",
         "",
         "row: I 0 is outside the matrix: rows are 1 to 2\n",
         1},
        {"a reversed block",
         {"block", "wide.txt", "2", "1", "1", "1"},
         "",
         "",
         "block: rows 2 to 1, columns 1 to 1: a range ends before it starts\n",
         1},
        {"insert-row with too few values",
         {"insert-row", "square.txt", "1", "5"},
         "",
         "",
         "insert-row: 1 value for a 2×2 matrix, which needs 2\n",
         1},

        // Input that cannot be read.
        {"a missing file",
         {"det", "missing.txt"},
         "",
         "",
         "cannot read missing.txt: No such file or directory\n",
         2},
        {"a directory", {"show", "."}, "", "", "cannot read .: Is a directory\n", 2},
        {"--exact: a directory",
         {"--exact", "show", "."},
         "",
         "",
         "cannot read .: Is a directory\n",
         2},
        {"--exact: a missing file",
         {"--exact", "det", "missing.txt"},
         "",
         "",
         "cannot read missing.txt: No such file or directory\n",
         2},
        {"text that is not UTF-8",
         {"show", "latin1.txt"},
         "",
         "",
         "latin1.txt:2:3: not UTF-8 text (byte 6)\n",
         2},
        {"standard input that is not UTF-8",
         {"show", "-"},
         "1 2\n\xe2\x82",
         "",
         "<stdin>:2:1: not UTF-8 text (byte 4)\n",
         2},
        {"the second operand missing",
         {"add", "square.txt", "missing.txt"},
         "",
         "",
         "cannot read missing.txt: No such file or directory\n",
         2},
        {"a file name with a line break stays on one line",
         {"det", "two\nlines.txt"},
         "",
         "",
         "cannot read two?lines.txt: No such file or directory\n",
         2},
        {"a file name's C1 controls, bidirectional controls and bad bytes are not shown",
         {"det", "a\xc2\x9b[2Jb\xe2\x80\xae\xff\xe2\x81\xa9\xc3.txt"},
         "",
         "",
         "cannot read a?[2Jb????.txt: No such file or directory\n",
         2},
        {"a token's bidirectional control is not shown",
         {"det", "-"},
         "1 \xe2\x80\xae"
         "2\n3 4\n",
         "",
         "<stdin>:1:3: not a number '?2'\n",
         2},
        {"other characters of a name are shown",
         {"det", "\xc3\xa9t\xc3\xa9 \xe2\x80\x8b.txt"},
         "",
         "",
         "cannot read \xc3\xa9t\xc3\xa9 \xe2\x80\x8b.txt: No such file or directory\n",
         2},
        {"an empty file name",
         {"det", ""},
         "",
         "",
         "the file name is empty (\"\"); name a file, or - for standard input\n",
         2},
        {"a file whose name begins with -, after --", {"det", "--", "-neg.txt"}, "", "-2\n", "", 0},
        {"a file whose name begins with -, without --",
         {"det", "-neg.txt"},
         "",
         "",
         "velkar: unknown option -neg.txt; to name a file that begins with -, put -- before it "
         "(velkar det -- -neg.txt) or write ./-neg.txt (see velkar --help)\n",
         2},

        // Usage.
        {"no command", {}, "", "", "velkar: no command given (see velkar --help)\n", 2},
        {"an unknown command",
         {"invert", "square.txt"},
         "",
         "",
         "velkar: unknown command invert (see velkar --help)\n",
         2},
        {"a missing operand",
         {"multiply", "square.txt"},
         "",
         "",
         "velkar: multiply needs A B: B is missing (see velkar help multiply)\n",
         2},
        {"an operand too many",
         {"det", "square.txt", "wide.txt"},
         "",
         "",
         "velkar: det takes FILE: wide.txt is one operand too many (see velkar help det)\n",
         2},
        {"scale without X",
         {"scale", "square.txt"},
         "",
         "",
         "velkar: scale needs X (velkar scale FILE X; see velkar help scale)\n",
         2},
        {"scale by text",
         {"scale", "square.txt", "--by", "two"},
         "",
         "",
         "scale: --by two is not a number\n",
         2},
        {"scale by a number with a tail",
         {"scale", "square.txt", "2x"},
         "",
         "",
         "scale: X 2x is not a number\n",
         2},
        {"scale by a number out of range",
         {"scale", "square.txt", "--by", "1e999"},
         "",
         "",
         "scale: --by 1e999 is out of the range of a double\n",
         2},
        {"an option another command takes",
         {"det", "square.txt", "--by", "2"},
         "",
         "",
         "velkar: det does not take --by (see velkar help det)\n",
         2},
        {"a position that is not a whole number",
         {"row", "square.txt", "1.5"},
         "",
         "",
         "row: I 1.5 is not a whole number\n",
         2},
        {"an unknown option",
         {"det", "--fast", "square.txt"},
         "",
         "",
         "velkar: unknown option --fast (see velkar --help)\n",
         2},
        {"--method on a command that does not take it",
         {"transpose", "--method", "exact", "wide.txt"},
         "",
         "",
         "velkar: transpose does not take --method (see velkar help transpose)\n",
         2},
        {"an unknown --method",
         {"det", "--method", "fast", "square.txt"},
         "",
         "",
         "velkar: --method fast: give exact, elimination or auto (see velkar --help)\n",
         2},
        {"an unknown --format",
         {"det", "--format", "json", "square.txt"},
         "",
         "",
         "velkar: --format json: give text, csv or tsv (see velkar --help)\n",
         2},
        {"an unknown --delimiter",
         {"det", "--delimiter", "|", "square.txt"},
         "",
         "",
         "velkar: --delimiter |: give , ; tab or blank (see velkar --help)\n",
         2},
        {"a negative --skip-rows",
         {"det", "--skip-rows", "-1", "square.txt"},
         "",
         "",
         "velkar: --skip-rows -1: give a whole number from 0 to 2147483647 (see velkar --help)\n",
         2},
        {"--exact with a delimiter",
         {"det", "--exact", "--delimiter", ",", "square.txt"},
         "",
         "",
         "velkar: --exact reads with the loader's own rules: it takes no --delimiter, "
         "--skip-rows, --columns, --thousands or --missing (see velkar --help)\n",
         2},
        {"--threads needs a value",
         {"det", "square.txt", "--threads"},
         "",
         "",
         "velkar: --threads needs a value (see velkar --help)\n",
         2},
        {"standard input twice",
         {"add", "-", "-"},
         "1\n",
         "",
         "standard input (-) can be read only once\n",
         2},
    };
    return table;
}

// GoogleTest finds this through the argument's type, so it must stay in the namespace of Case.
// With it, a failing parameter is shown by its title and not as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.title;
}

class CommandLine : public testing::TestWithParam<Case> {};

TEST_P(CommandLine, GivesTheExpectedOutputErrorsAndExitCode) {
    const Case& c = GetParam();
    const Outcome run = runTool(c.args, c.input);
    // Expectations, not assertions, so one failing run shows its output, its messages and its exit
    // code together.
    EXPECT_EQ(run.out, c.out) << c.title;
    EXPECT_EQ(run.err, c.err) << c.title;
    EXPECT_EQ(run.code, c.code) << c.title;
}

// The index at the end keeps the names unique even where two titles differ only in characters that
// turn into underscores. It also means that an entry put in the middle of the table renames the
// tests after it.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLine, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                             std::string name;
                             // GoogleTest accepts only letters, digits and underscores in a name,
                             // so "inv is inverse", the fourth entry, becomes inv_is_inverse_3.
                             // The cast is needed because isalnum is undefined for negative
                             // values, which the bytes of a character such as × can be where char
                             // is signed.
                             for (const char* p = info.param.title; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name + "_" + std::to_string(info.index);
                         });

// ------------------------------------------------------------------------------------------
// Version

// The tool's version, the library's, and then the kernel set that runs: the library's own, one of
// the sets that a name it does not know makes it list, and the one VELKAR_FORCE_ISA asks for.
TEST(Version, NamesTheKernelSetThatRuns) {
    const std::string head = "velkar 1.0.0\nVelkar library version 1\nkernel set: ";
    const Outcome plain = runTool({"--version"});
    // The expected name is asked of the library inside this test process. The child inherits the
    // same environment and runs on the same machine, so both must choose the same set.
    EXPECT_EQ(plain.out, head + velkar::Matrix::kernelSetName() + "\n");
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(plain.code, 0);

    // A name the library does not know is no error: the run still exits with 0, and standard error
    // lists the names that are known. The test uses that list and so needs no list of its own.
    RunSetup unknown;
    unknown.environment = {{"VELKAR_FORCE_ISA", "no-such-set"}};
    const Outcome listed = runTool({"--version"}, unknown);
    ASSERT_EQ(listed.code, 0);
    ASSERT_EQ(listed.out.rfind(head, 0), 0u) << listed.out;
    // What follows the head is the name of the set and one line break, which the - 1 leaves out.
    // The assertion before it makes sure that the head is there to be cut off.
    const std::string name = listed.out.substr(head.size(), listed.out.size() - head.size() - 1);
    // "... names no kernel set (portable, avx2, ...); running NAME"
    const std::size_t open = listed.err.find(" (");
    // "); running " is 11 characters long, so the text from close + 11 on is the name that runs
    // and its line break.
    const std::size_t close = listed.err.find("); running ");
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << listed.err;
    EXPECT_EQ(listed.err.substr(close + 11), name + "\n");
    // The list is put between ", " and "," so that only whole names match. "portable, avx2"
    // becomes ", portable, avx2,", in which ", avx2," is found but ", avx," is not. The + 2 skips
    // the blank and the parenthesis in front of the list.
    const std::string known = ", " + listed.err.substr(open + 2, close - open - 2) + ",";
    EXPECT_NE(known.find(", " + name + ","), std::string::npos) << name << " not in" << known;

    RunSetup portable;
    // Every machine can be asked for this set, so the output is fixed, and a known name must cause
    // no message.
    portable.environment = {{"VELKAR_FORCE_ISA", "portable"}};
    const Outcome forced = runTool({"--version"}, portable);
    EXPECT_EQ(forced.out, head + "portable\n");
    EXPECT_EQ(forced.err, "");
    EXPECT_EQ(forced.code, 0);
}

// ------------------------------------------------------------------------------------------
// Help

// The command names, as the command list of --help gives them.
std::vector<std::string> commandNames() {
    const std::string help = runTool({"--help"}).out;
    std::vector<std::string> names;
    // "Commands:\n" is 10 characters long, so reading starts at the first command's line.
    std::istringstream lines(help.substr(help.find("Commands:\n") + 10));
    // The list ends at the first blank line. Each line has two blanks, the name and another blank:
    // in "  det FILE" the blank after the name is at 5, so 5 - 2 = 3 characters are taken from
    // position 2.
    for (std::string line; std::getline(lines, line) && !line.empty();)
        names.push_back(line.substr(2, line.find(' ', 2) - 2));
    return names;
}

// The search goes on one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST(Help, SaysTheSharedTextOnceAndListsEveryCommand) {
    const Outcome run = runTool({"--help"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    // The line break in front lets a heading count only at the start of a line, not where the same
    // word stands inside a sentence.
    for (const char* section : {"\nOptions", "\nInput:", "\nOutput:", "\nExit status:"})
        EXPECT_EQ(occurrences(run.out, section), 1u) << section;
    const std::vector<std::string> names = commandNames();
    for (const char* name : {"det",           "inverse",    "transpose",
                             "multiply",      "add",        "subtract",
                             "scale",         "add-scalar", "subtract-scalar",
                             "divide",        "square",     "row",
                             "column",        "block",      "insert-row",
                             "insert-column", "remove-row", "remove-column",
                             "sum",           "mean",       "std",
                             "stats",         "show",       "shape"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    // The exit statuses, each with its meaning.
    for (const char* status : {"0 done", "1 no result", "2 usage error", "3 the result could not"})
        EXPECT_NE(run.out.find(status), std::string::npos) << status;
    EXPECT_EQ(runTool({"help"}).out, run.out);
    EXPECT_EQ(runTool({"-h"}).out, run.out);
}

// Each command's help says what it prints and shows one example; the shared text stays in
// --help. The example is run as a user would paste it, in an empty directory, and must print
// what the help says it prints.
TEST(Help, EachCommandSaysWhatItPrintsWithAnExampleThatRuns) {
    const std::string tool = VELKAR_CLI;
    // The path must contain a slash; what stands before the last one is put on PATH below.
    const std::string toolDirectory = tool.substr(0, tool.rfind('/'));
    const std::vector<std::string> names = commandNames();
    // If the command list were no longer found as commandNames expects, the loop could run over
    // too few names and still pass.
    ASSERT_GE(names.size(), 24u);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const Outcome run = runTool({"help", name});
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.err, "");
        // Searching backwards from position 0 can match only there, so this tests how the page
        // begins without looking through the rest.
        EXPECT_EQ(run.out.rfind("Usage: velkar [OPTIONS] " + name + " ", 0), 0u) << run.out;
        EXPECT_NE(run.out.find("\nPrints "), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("Exit status:"), std::string::npos) << run.out;
        EXPECT_EQ(runTool({name, "--help"}).out, run.out);

        const std::size_t exampleAt = run.out.find("\nExample:\n  $ ");
        ASSERT_NE(exampleAt, std::string::npos) << run.out;
        // "\nExample:\n" is 10 characters long, so the first line read is the command with its
        // prompt. The four characters "  $ " are then cut off, and the rest is run as it stands.
        std::istringstream lines(run.out.substr(exampleAt + 10));
        std::string command, expected;
        std::getline(lines, command);
        command = command.substr(4);
        // The lines up to the next blank one are the promised output. Their indent of two blanks
        // belongs to the page and is taken off, and the line break that getline dropped is put
        // back.
        for (std::string line; std::getline(lines, line) && !line.empty();)
            expected += line.substr(2) + "\n";

        char directory[] = "/tmp/velkar-cli-example-XXXXXX";
        ASSERT_NE(mkdtemp(directory), nullptr);
        // The tool's directory comes first on PATH, so an example that calls velkar by its plain
        // name runs this build and not an installed one. The old PATH stays behind it for the
        // other programs an example uses. The steps are joined by &&, so the example does not run
        // if the new directory could not be entered.
        const Outcome example = runShell("cd " + std::string(directory) + " && PATH='" +
                                         toolDirectory + "':\"$PATH\" && " + command);
        EXPECT_EQ(example.out, expected) << command;
        // show reports the matrix's shape on standard error by design; an example of another
        // command must leave it empty.
        EXPECT_EQ(example.err, name == "show" ? "<stdin>: 2×2\n" : "") << command;
        EXPECT_EQ(example.code, 0) << command;
        runShell("rm -r " + std::string(directory));
    }
}

// Every line of the help fits a terminal of 100 columns (counted in characters, not bytes).
TEST(Help, FitsInOneHundredColumns) {
    std::vector<std::string> pages = {runTool({"--help"}).out};
    for (const std::string& name : commandNames())
        pages.push_back(runTool({"help", name}).out);
    for (const std::string& page : pages) {
        std::istringstream lines(page);
        for (std::string line; std::getline(lines, line);) {
            // In UTF-8 the bytes after a character's first have the top bits 10, so only the other
            // bytes are counted. The two bytes of ×, 0xC3 and 0x97, give 0xC0 and 0x80 under the
            // mask and count as one character.
            const auto characters = std::count_if(line.begin(), line.end(), [](char ch) {
                return (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
            });
            EXPECT_LE(characters, 100) << line;
        }
    }
}

TEST(Help, StatisticsSayTheyArePopulationDeviations) {
    for (const char* name : {"stats", "std"}) {
        std::string help = runTool({"help", name}).out;
        // The page is wrapped to a width, so the phrase may run over a line end; with blanks for
        // line breaks it is found wherever it breaks.
        std::replace(help.begin(), help.end(), '\n', ' ');
        EXPECT_NE(help.find("population standard deviation (divided by n, not n - 1)"),
                  std::string::npos)
            << help;
    }
    EXPECT_NE(runTool({"help", "stats"}).out.find("--format csv"), std::string::npos);
}

TEST(Help, OfAnUnknownCommandIsAUsageError) {
    const Outcome run = runTool({"help", "invert"});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "velkar: unknown command invert (see velkar --help)\n");
}

// ------------------------------------------------------------------------------------------
// Output

// A result that cannot be written is its own exit status, whatever the command printed.
TEST(Output, ThatCannotBeWrittenExitsWithStatus3) {
    // The list mixes matrices, a single number, a table, a shape, help pages and the version,
    // because each kind must notice a failed write.
    const std::vector<std::vector<std::string>> commands = {{"show", "square.txt"},
                                                            {"det", "square.txt"},
                                                            {"stats", "square.txt"},
                                                            {"shape", "wide.txt"},
                                                            {"help", "det"},
                                                            {"--version"},
                                                            {"--help"},
                                                            {"inverse", "square.txt"}};
    for (const auto& args : commands) {
        RunSetup setup;
        // On Linux this device can be opened like any file, but writing to it fails with "No space
        // left on device". The error thus appears only when the output is really written, which
        // for a short result may be as late as the final flush.
        setup.output = "/dev/full";
        const Outcome run = runTool(args, setup);
        EXPECT_EQ(run.code, 3) << args[0];
        const std::string message = "cannot write to standard output: No space left on device\n";
        // The shape line of show goes to standard error, which still works, so it comes before the
        // message about the failed write.
        EXPECT_EQ(run.err, (args[0] == "show" ? "square.txt: 2×2\n" : "") + message) << args[0];
    }
}

// A random double, rich in special values: signed zeros, infinities, NaNs of both signs,
// subnormals, values next to the overflow limit, and any bits at all.
double randomValue(std::mt19937_64& random) {
    static const double specials[] = {0.0,
                                      -0.0,
                                      std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity(),
                                      std::numeric_limits<double>::quiet_NaN(),
                                      -std::numeric_limits<double>::quiet_NaN(),
                                      std::numeric_limits<double>::denorm_min(),
                                      -std::numeric_limits<double>::denorm_min(),
                                      std::numeric_limits<double>::min() / 3,
                                      std::numeric_limits<double>::max(),
                                      -std::numeric_limits<double>::max(),
                                      1e308,
                                      -1.8804706535563245e+17,
                                      0.1,
                                      1.0};
    // About one draw in three is a special value. The others take 64 random bits as they are, so
    // the exponent is spread evenly and very large and very small numbers come up as often as
    // ordinary ones. Either way two numbers are drawn from random.
    if (random() % 3 == 0) return specials[random() % std::size(specials)];
    double value;
    const std::uint64_t bits = random();
    // Copying the bytes turns the bits into a double without breaking the aliasing rules, as a
    // pointer cast would.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::string numberText(double value) {
    // Without a precision, to_chars writes the shortest text that reads back as the same double.
    // The longest such text, like -2.2250738585072014e-308, has 24 characters, so 32 are enough.
    // No terminating null is written, so the string is built from the start and the returned end.
    char digits[32];
    return std::string(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// The values of text, delimiter between them on each line; a field that is not a number whole
// fails the test.
std::vector<std::vector<double>> parsed(const std::string& text, char delimiter) {
    std::vector<std::vector<double>> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<double>& row = rows.emplace_back();
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, delimiter);) {
            double value = 0.0;
            const auto [end, error] =
                std::from_chars(field.data(), field.data() + field.size(), value);
            // Both conditions are needed: from_chars reports success for "12abc" too, since it
            // stops at the first character that does not fit. Comparing end with the end of the
            // field catches such a tail.
            EXPECT_TRUE(error == std::errc() && end == field.data() + field.size()) << field;
            row.push_back(value);
        }
    }
    return rows;
}

// The same double: equal bits, or two NaNs (the text writes every NaN alike).
bool sameValue(double a, double b) {
    // NaNs are settled first, because the text does not carry their sign or payload and their bits
    // may differ after reading back.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    std::uint64_t x, y;
    // Bits are compared because == would take 0.0 and -0.0 for equal, and the sign of a zero must
    // survive the text.
    std::memcpy(&x, &a, sizeof a);
    std::memcpy(&y, &b, sizeof b);
    return x == y;
}

// What the tool writes in each format holds every value bit for bit, and reads back, in that
// format, as the same matrix.
TEST(Output, ReadsBackExactlyInEveryFormat) {
    // The delimiter is kept twice: as the character parsed() splits on, and as the word or sign
    // the tool's --delimiter option takes.
    struct Format {
        const char* name;
        char delimiter;
        const char* option;  // --delimiter to read it with
    };
    // The seed is fixed and the generator's sequence is set by the C++ standard, so a failure
    // comes back with the same values on the next run.
    std::mt19937_64 random(8);
    for (const Format format :
         {Format{"text", ' ', "blank"}, Format{"csv", ',', ","}, Format{"tsv", '\t', "tab"}}) {
        SCOPED_TRACE(format.name);
        // 20 rows by 7 columns: since the two sizes differ, swapping rows and columns by mistake
        // would show in the size checks.
        std::vector<std::vector<double>> values(20, std::vector<double>(7));
        std::string text;
        for (auto& row : values) {
            for (std::size_t c = 0; c < row.size(); ++c) {
                row[c] = randomValue(random);
                text += (c > 0 ? " " : "") + numberText(row[c]);
            }
            text += "\n";
        }
        // The first run reads plain text and writes the 7 x 20 transpose in the format under test.
        // The values are checked at [c][r] here, so a writing error is found before the reading
        // test starts.
        const Outcome first = runTool({"transpose", "-", "--format", format.name}, text);
        ASSERT_EQ(first.code, 0) << first.err;
        const auto written = parsed(first.out, format.delimiter);
        ASSERT_EQ(written.size(), 7u);
        for (std::size_t c = 0; c < 7; ++c) {
            ASSERT_EQ(written[c].size(), 20u) << first.out;
            for (std::size_t r = 0; r < 20; ++r)
                EXPECT_TRUE(sameValue(written[c][r], values[r][c]))
                    << numberText(values[r][c]) << " written as " << numberText(written[c][r]);
        }
        // The second run reads the first one's output in its own format and transposes it back to
        // 20 x 7. Standard input has no file extension to tell the delimiter by, so the option has
        // to name it.
        const Outcome second = runTool(
            {"transpose", "--delimiter", format.option, "--format", format.name, "-"}, first.out);
        ASSERT_EQ(second.code, 0) << second.err;
        const auto back = parsed(second.out, format.delimiter);
        ASSERT_EQ(back.size(), 20u);
        for (std::size_t r = 0; r < 20; ++r)
            for (std::size_t c = 0; c < 7; ++c)
                EXPECT_TRUE(sameValue(back[r][c], values[r][c])) << numberText(values[r][c]);
    }
}

// Every command that prints a matrix prints only the matrix: its output is the next command's
// input.
TEST(Output, PipesIntoTheNextCommand) {
    struct Pipeline {
        const char* script;
        const char* out;
    };
    // The expected texts can be followed by hand. The block of rows 1 to 2 and columns 2 to 3 of
    // wide.txt is 2 3 and 5 6, with determinant 2 * 6 - 3 * 5 = -3. The column means are 2.5, 3.5
    // and 4.5, whose population deviation is the root of 2/3, 0.816496580927726. Inverting twice
    // gives 3.999999999999999 and not 4, because the rounded first inverse is passed on with all
    // its digits.
    const std::vector<Pipeline> pipelines = {
        {"$V inverse square.txt | $V inverse -",
         "3.999999999999999 6.999999999999999\n1.9999999999999998 5.999999999999999\n"},
        {"$V transpose wide.txt | $V multiply wide.txt -", "14 32\n32 77\n"},
        {"$V show wide.txt 2>/dev/null | $V shape -", "2 3\n"},
        {"$V sum --rows wide.txt | $V transpose -", "6 15\n"},
        {"$V mean wide.txt | $V std --rows -", "0.816496580927726\n"},
        {"$V --format csv block wide.txt 1 2 2 3 | $V --delimiter , det -", "-3\n"},
        {"$V --format tsv insert-row square.txt 1 0,0 | $V --delimiter tab column - 2",
         "0\n7\n6\n"},
        {"$V remove-row wide.txt 1 | $V remove-column - 2 | $V square -", "16 36\n"},
        {"$V scale square.txt 2 | $V divide - 2 | $V subtract - square.txt", "0 0\n0 0\n"},
        {"$V row wide.txt 2 | $V add-scalar - 1 | $V subtract-scalar - 1", "4 5 6\n"},
    };
    for (const Pipeline& p : pipelines) {
        // The scripts use $V without quotes, so the tool's path must contain no blanks.
        const Outcome run = runShell(std::string("V=") + VELKAR_CLI + "; " + p.script);
        EXPECT_EQ(run.out, p.out) << p.script;
        // The stages share one standard error, so a message from any of them would fail here. That
        // is why the script with show sends its shape line to /dev/null.
        EXPECT_EQ(run.err, "") << p.script;
        EXPECT_EQ(run.code, 0) << p.script;
    }
}

// --threads changes no bit of any result: large enough operations, at several counts, print
// what one thread prints.
TEST(Output, IsTheSameAtEveryThreadCount) {
    std::mt19937_64 random(17);
    std::string text;
    // The elements run from -10.00 to 10.00 in steps of 0.01: the remainder of division by 2001 is
    // 0 to 2000, divided by 100 and shifted by 10.
    for (int r = 0; r < 160; ++r)
        for (int c = 0; c < 160; ++c)
            text += numberText(static_cast<double>(random() % 2001) / 100.0 - 10.0) +
                    (c + 1 < 160 ? " " : "\n");
    // Standard input can be read only once, so the commands with two operands get the same matrix
    // a second time from a file.
    char path[] = "/tmp/velkar-cli-threads-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    const std::vector<std::vector<std::string>> commands = {{"multiply", "-", path},
                                                            {"inverse", "-"},
                                                            {"det", "-"},
                                                            {"solve", "-", path},
                                                            {"transpose", "-", "--format", "csv"},
                                                            {"std", "--rows", "-"}};
    for (const auto& command : commands) {
        std::vector<std::string> serialArgs = {"--threads", "1"};
        serialArgs.insert(serialArgs.end(), command.begin(), command.end());
        const Outcome serial = runTool(serialArgs, text);
        ASSERT_EQ(serial.code, 0) << command[0] << ": " << serial.err;
        for (const char* count : {"2", "7", "0"}) {
            std::vector<std::string> args = {"--threads", count};
            args.insert(args.end(), command.begin(), command.end());
            const Outcome run = runTool(args, text);
            // On a machine with fewer CPUs than the count, the tool says once that it runs with
            // the CPUs it has; that line aside, it says what one thread says.
            std::string err = run.err;
            const std::string capped = std::string("velkar: --threads ") + count + " is more than";
            // Only a message at the very start is removed, up to and including its line break.
            // Anything else the run says must match the run with one thread.
            if (err.rfind(capped, 0) == 0) err.erase(0, err.find('\n') + 1);
            EXPECT_EQ(run.out, serial.out) << command[0] << " at " << count;
            EXPECT_EQ(err, serial.err) << command[0] << " at " << count;
        }
    }
    unlink(path);
}

// What the tool prints from NaN-rich input is the same on every kernel set (a set this CPU
// lacks is ignored, and the widest one runs), at one thread and at every CPU.
TEST(Output, IsTheSameOnEveryKernelSet) {
    std::mt19937_64 random(20);
    const char* const words[] = {"nan", "-nan", "inf", "-inf", "0", "-0", "1.5", "-2", "1e308"};
    // specials is a percentage: with 60, about six elements in ten are drawn from words and the
    // others are whole numbers from -9 to 9. Rows and columns are separate because the product and
    // the solution need operands of different shapes.
    const auto matrixText = [&](int rows, int columns, int specials) {
        std::string text;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c)
                text += std::string(random() % 100 < static_cast<unsigned>(specials)
                                        ? words[random() % std::size(words)]
                                        : std::to_string(static_cast<int>(random() % 19) - 9)) +
                        (c + 1 < columns ? " " : "\n");
        return text;
    };
    char a[] = "/tmp/velkar-cli-nan-a-XXXXXX";
    char b[] = "/tmp/velkar-cli-nan-b-XXXXXX";
    char c[] = "/tmp/velkar-cli-nan-c-XXXXXX";
    // In each pair the array becomes a pointer to its first character, so mkstemp writes the real
    // name into a, b or c itself. The command strings below copy those names and so have to be
    // built after this loop. The shapes fit the commands: 40 x 300 times 300 x 30, and a right
    // side of 30 rows for the 30 x 30 matrix.
    for (auto [path, text] :
         {std::pair{a, matrixText(40, 300, 60)}, std::pair{b, matrixText(300, 30, 60)},
          std::pair{c, matrixText(30, 5, 60)}}) {
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    // Every command gets this matrix on standard input, but multiply names two files and does not
    // use it. Just 2 in 100 of its elements are special.
    const std::string square = matrixText(30, 30, 2);
    const std::vector<std::string> commands = {std::string("multiply ") + a + " " + b,
                                               std::string("solve - ") + c, "inverse -"};
    for (const std::string& command : commands) {
        std::string first;
        for (const char* set : {"portable", "avx2", "avx512"})
            for (const char* threads : {"1", "0"}) {
                // The variable stands in front of the command, so it holds for this one run.
                // Standard error is dropped because the tool may report there that the CPU lacks
                // the set asked for, which differs between machines.
                const Outcome run =
                    runShell(std::string("VELKAR_FORCE_ISA=") + set + " " + VELKAR_CLI +
                                 " --threads " + threads + " " + command + " 2>/dev/null",
                             square);
                EXPECT_EQ(run.out.find("-nan"), std::string::npos) << command << " " << set;
                // The first output, from the portable set with one thread, becomes the reference
                // for the other five combinations.
                if (first.empty()) first = run.out;
                EXPECT_TRUE(run.out == first) << command << " on " << set << ", " << threads;
            }
        // Guards against a comparison that proves nothing: if every run failed, the outputs would
        // all be empty and equal.
        EXPECT_NE(first.find("nan"), std::string::npos) << command;
    }
    unlink(a);
    unlink(b);
    unlink(c);
}

// -o FILE replaces FILE whole, after every input is read, so it may be an input; standard output
// that is an input is refused before anything is read, as cat refuses it.
TEST(Output, ToAFileIsWholeAndMayBeAnInput) {
    char directory[] = "/tmp/velkar-cli-output-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    struct Script {
        const char* script;
        const char* out;
        const char* err;
    };
    // Has to outlive the scripts table, which keeps only the pointer from c_str().
    const std::string both =
        "velkar: a.txt is both an input and standard output; to replace it "
        "with the result, use -o a.txt\n";
    // With > the shell empties a.txt before the tool starts, so cat prints nothing after the
    // status 2; with >> the file is untouched and its two rows are still there. Both must be
    // refused, as the tool would read the file it is writing. In the script with stats, ls shows
    // that a refused -o leaves no t.txt behind.
    const Script scripts[] = {
        {"$V transpose a.txt -o a.txt; echo $?; cat a.txt", "0\n1 3\n2 4\n", ""},
        {"$V multiply a.txt a.txt --output=a.txt; echo $?; cat a.txt", "0\n7 10\n15 22\n", ""},
        {"$V det a.txt -o d.txt; echo $?; cat d.txt", "0\n-2\n", ""},
        {"$V shape --format csv a.txt -o s.csv; cat s.csv", "2,2\n", ""},
        {"$V transpose a.txt -o -", "1 3\n2 4\n", ""},
        {"$V transpose a.txt > a.txt; echo $?; cat a.txt", "2\n", both.c_str()},
        {"$V transpose a.txt >> a.txt; echo $?; cat a.txt", "2\n1 2\n3 4\n", both.c_str()},
        {"$V transpose - < a.txt >> a.txt; echo $?", "2\n",
         "velkar: standard input and standard output are the same file\n"},
        {"$V transpose a.txt -o missing/t.txt; echo $?", "3\n",
         "cannot write missing/t.txt: No such file or directory\n"},
        {"$V transpose a.txt -o /dev/full; echo $?", "3\n",
         "cannot write /dev/full: No space left on device\n"},
        {"$V stats a.txt -o t.txt; echo $?; ls", "2\na.txt\n",
         "velkar: stats prints a table, not a matrix: -o is for matrices (use > FILE) (see "
         "velkar help stats)\n"},
        {"$V transpose a.txt -o; echo $?", "2\n", "velkar: -o needs a value (see velkar --help)\n"},
    };
    for (const Script& s : scripts) {
        // Each script starts from an emptied directory with a fresh a.txt of 1 2 and 3 4, so the
        // order of the scripts does not matter. The && after cd keeps rm from running anywhere
        // else. The doubled backslashes leave \n for the shell's printf to turn into line breaks.
        const Outcome run =
            runShell(std::string("V=") + VELKAR_CLI + "; cd " + directory +
                     " && rm -f ./* && printf '1 2\\n3 4\\n' > a.txt && " + s.script);
        EXPECT_EQ(run.out, s.out) << s.script;
        EXPECT_EQ(run.err, s.err) << s.script;
    }
    runShell(std::string("rm -rf ") + directory);
}

// The input is read in memory: no temporary file is made, after a result and after an error.
TEST(Input, LeavesNoTemporaryFileBehind) {
    char directory[] = "/tmp/velkar-cli-tmp-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    RunSetup setup;
    setup.temporaryDirectory = directory;
    setup.input = "1 1\n";
    // The four runs end in different ways: a result, a result read with --exact, a file refused as
    // not UTF-8, and shapes that differ. Each way out must leave TMPDIR empty.
    EXPECT_EQ(runTool({"multiply", "-", "square.txt"}, setup).code, 0);
    EXPECT_EQ(runTool({"--exact", "det", "-"}, setup).code, 0);
    EXPECT_EQ(runTool({"show", "latin1.txt"}, setup).code, 2);
    EXPECT_EQ(runTool({"add", "square.txt", "wide.txt"}, setup).code, 1);
    // rmdir removes only an empty directory, so its success is itself the check.
    EXPECT_EQ(rmdir(directory), 0) << "files are left in " << directory;
}

// Streams that never end, and devices, are refused at their first fault with status 2, reading
// as they go (the address space limited, where the build allows it). A tool that buffered on
// would never finish; the time bound keeps that from hanging the suite and is wide enough for a
// loaded machine and the sanitizers (a refusal takes milliseconds).
TEST(Input, StreamsThatGoWrongStopAtOnce) {
    struct Stream {
        const char* script;
        const char* err;  // the start of the message
    };
    const std::string tool = VELKAR_CLI;
    // yes and tr make a last line that never ends. After "3 4" comes " 5 5 5...", so the third
    // value, at column 5, is already one too many and can be refused there. In the last script the
    // second value, at column 3, has endless digits, so only the bound of 1 MiB on a value's
    // length can stop it.
    const Stream streams[] = {
        // Random bytes may begin with a line feed or a blank line's worth of bytes, so the
        // fault's line is not always the first.
        {"cat /dev/urandom | TOOL show -", "<stdin>:"},
        {"cat /dev/urandom | TOOL --exact show -", "<stdin>:"},
        {"TOOL show /dev/zero", "/dev/zero:1:1: not a number '????"},
        {"(printf '1 2\\n3 4'; yes ' 5' | tr -d '\\n') | TOOL show -",
         "<stdin>:2:5: more values than the first row has (2)"},
        {"(printf '1 2\\n3 '; yes 1 | tr -d '\\n') | TOOL show -",
         "<stdin>:2:3: value 2 is longer than 1 MiB"},
    };
    for (const Stream& stream : streams) {
        std::string script = stream.script;
        script.replace(script.find("TOOL"), 4, tool);
        SCOPED_TRACE(script);
        RunSetup setup;
#if !defined(__SANITIZE_ADDRESS__)
        // 1 GiB for each process of the script. A tool that kept an endless stream in memory would
        // run out here and not use up the machine's memory.
        setup.addressLimit = std::uint64_t{1} << 30;
#endif
        // The steady clock is not moved by changes of the system time, which could otherwise spoil
        // the measured duration.
        const auto start = std::chrono::steady_clock::now();
        const Outcome run = runProgram({"/bin/sh", "-c", script}, setup);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The tool is the last stage of each pipeline, so the shell's exit code is the tool's own
        // and not that of cat or yes.
        EXPECT_EQ(run.code, 2);
        EXPECT_EQ(run.err.rfind(stream.err, 0), 0u) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_LT(seconds, 10.0);
    }
}

// --threads above the CPUs this process may run on runs with those CPUs and says so once.
TEST(Input, ThreadsAboveTheCpusAreCapped) {
    // The CPUs counted are those this process may use, not those the machine has. A child inherits
    // the same set through fork and execv, so the tool must arrive at the same number.
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const int cpus = CPU_COUNT(&set);
    // The test relies on there being fewer than 1024 CPUs, since with that many there would be
    // nothing to cap.
    const Outcome capped = runTool({"--threads", "1024", "det", "square.txt"});
    EXPECT_EQ(capped.code, 0);
    EXPECT_EQ(capped.out, "10\n");
    EXPECT_EQ(capped.err, "velkar: --threads 1024 is more than the " + std::to_string(cpus) +
                              " CPUs this process may run on: running with " +
                              std::to_string(cpus) + "\n");
    // A count equal to the CPUs is the largest that fits, so no message may appear.
    const Outcome fits = runTool({"--threads", std::to_string(cpus), "det", "square.txt"});
    EXPECT_EQ(fits.err, "");
}

// --exact reads by the library's loader unchanged: for every file of the library's own tests
// and of these, the tool prints exactly the loaded matrix (missing elements as 0) and one
// warning for each row the loader reports as ragged; files the loader refuses are refused.
TEST(Input, ExactIsTheLoaderUnchanged) {
    std::vector<std::string> paths;
    for (const char* directory : {VELKAR_TEST_DATA, VELKAR_CLI_DATA}) {
        // The files are listed at run time, so a new data file is tested without being named here.
        // The entry cli is left out because it is a directory, whose files the second pass reads.
        const Outcome listing = runShell(std::string("ls -1 ") + directory);
        std::istringstream names(listing.out);
        for (std::string name; std::getline(names, name);)
            if (name != "cli") paths.push_back(std::string(directory) + "/" + name);
    }
    // A listing that failed would leave few or no paths, and the loop would pass without testing
    // anything.
    ASSERT_GT(paths.size(), 20u);
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        velkar::Matrix::LoadReport report;
        const velkar::MatrixPtr m = velkar::Matrix::initWithContentsFromFile(path, report);
        const Outcome run = runTool({"--exact", "show", "--", path});
        // The loader's refusal is the measure: where it gives no matrix, the tool must print none
        // either and exit with 2.
        if (!m) {
            EXPECT_EQ(run.code, 2);
            EXPECT_EQ(run.out, "");
            continue;
        }
        const std::string expected = m->toText();
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.out, expected);
        // Each message begins with the path and a colon, so counting that text counts the
        // messages. There is one for each ragged row up to ten, one more that sums up the rest,
        // and the shape line at the end. Three ragged rows give 3 + 0 + 1 = 4, and 24 give 10 + 1
        // + 1 = 12.
        const std::size_t warnings = occurrences(run.err, path + ":");
        EXPECT_EQ(warnings, std::min<std::size_t>(report.raggedRows.size(), 10) +
                                (report.raggedRows.size() > 10 ? 1 : 0) + 1)
            << run.err;
        EXPECT_NE(run.err.find(path + ": " + std::to_string(m->rows()) + "×" +
                               std::to_string(m->columns()) + "\n"),
                  std::string::npos)
            << run.err;
    }
}

// ------------------------------------------------------------------------------------------
// Memory

// An n x n matrix of small whole numbers, as text.
std::string squareText(int n) {
    // The elements are 0 to 10 and the same on every run; the first row begins 0 3 6 9 1.
    std::string text;
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c)
            text += (c > 0 ? " " : "") + std::to_string((r * 7 + c * 3) % 11);
        text += "\n";
    }
    return text;
}

// Tables that cannot fit are refused before any work starts, with what they would need.
// The largest element of A X - I, with X the tool's inverse of the matrix of tests/data/cli/name.
double inverseResidual(const std::string& name, const std::vector<std::string>& options) {
    std::vector<std::string> args = {"inverse", name};
    args.insert(args.end(), options.begin(), options.end());
    const Outcome run = runTool(args);
    const auto a = velkar::Matrix::readText(std::string(VELKAR_CLI_DATA) + "/" + name);
    const auto x = velkar::Matrix::readTextFromString(run.out);
    // NaN makes both kinds of check fail, since NaN < 1e-6 and NaN > 1.0 are both false. An
    // unreadable inverse therefore cannot pass, whether a small or a large residual is expected.
    if (!a || !x) return std::numeric_limits<double>::quiet_NaN();
    const auto product = a->multiplyMatrix(x);
    double most = 0.0;
    // A is square, so its row count bounds both loops. 1 is taken off on the diagonal only, which
    // leaves A X - I; positions count from 0 here, unlike in the tool's arguments.
    for (int32_t r = 0; r < a->rows(); ++r)
        for (int32_t c = 0; c < a->rows(); ++c)
            most =
                std::max(most, std::fabs(*product->getElementAtRow(r, c) - (r == c ? 1.0 : 0.0)));
    return most;
}

// The default inverse of an ill-conditioned matrix is a usable one; the expansion's is not.
TEST(Inverse, ByDefaultLeavesASmallResidualWhereTheExpansionDoesNot) {
    // The default must do as well as elimination asked for by name. The 1e-6 leaves room for
    // rounding: singular values from 1 down to 1e-6, as in sv14.txt, magnify errors of about 1e-16
    // by up to a million.
    for (const char* name : {"hilbert8.txt", "sv14.txt", "sv16.txt"}) {
        EXPECT_LT(inverseResidual(name, {}), 1e-6) << name;
        EXPECT_LT(inverseResidual(name, {"--method", "elimination"}), 1e-6) << name;
    }
    // A residual above 1 is as large as the identity's own elements, so the product is nothing
    // like I. sv16.txt is not tested this way: its two inverses differ by only 8.84e-06, as the
    // table of cases says.
    EXPECT_GT(inverseResidual("hilbert8.txt", {"--method", "exact"}), 1.0);
    EXPECT_GT(inverseResidual("sv14.txt", {"--method", "exact"}), 1.0);
}

TEST(Memory, ExactTablesThatCannotFitAreRefusedAtOnce) {
    struct Case {
        int n;
        const char* command;
        const char* message;
    };
    // The sizes follow from 8 bytes a double: C(40,20) is 137,846,528,820, so two tables take
    // about 2.2e12 bytes, 2.2 TB, and the four of the inverse 4.4 TB. C(61,30) is about 2.327e17,
    // which gives 3.7 EB and 7.4 EB. The last is close to the 9.2e18 that a signed 64-bit count
    // can hold. inv is the short name, but the message says inverse.
    const std::vector<Case> cases = {
        {40, "det", "det: a 40 × 40 exact determinant needs 2 × C(40,20) doubles, 2.2 TB"},
        {40, "inverse", "inverse: a 40 × 40 exact inverse needs 4 × C(40,20) doubles, 4.4 TB"},
        {61, "det", "det: a 61 × 61 exact determinant needs 2 × C(61,30) doubles, 3.7 EB"},
        {61, "inv", "inverse: a 61 × 61 exact inverse needs 4 × C(61,30) doubles, 7.4 EB"},
    };
    for (const Case& c : cases) {
        const Outcome run = runTool({c.command, "--method", "exact", "-"}, squareText(c.n));
        EXPECT_EQ(run.code, 1) << c.message;
        EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
        // One line break means one message and nothing after it.
        EXPECT_EQ(occurrences(run.err, "\n"), 1u) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

// The memory available is the process's own limit when that is lower than the system's.
TEST(Memory, ExactTablesAreComparedWithTheProcesssLimit) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "RLIMIT_AS conflicts with AddressSanitizer";
#else
    RunSetup setup;
    setup.input = squareText(30);
    // 2^30 bytes are 1.07e9, which the message gives as 1.1 GB in decimal units. The determinant
    // needs 2 x 155,117,520 doubles of 8 bytes, about 2.48e9 bytes or 2.5 GB. A size of 30 might
    // well fit in the machine's memory, so the refusal shows that the limit was taken into
    // account.
    setup.addressLimit = std::uint64_t{1} << 30;
    const Outcome run = runTool({"det", "--method", "exact", "-"}, setup);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err,
              "det: a 30 × 30 exact determinant needs 2 × C(30,15) doubles, 2.5 GB; 1.1 GB of "
              "memory is available\n");
    EXPECT_EQ(run.out, "");
#endif
}

// A result too large for memory is a message and exit status 1, not a crash. The address-space
// limit cannot be combined with AddressSanitizer's shadow memory, so that build skips this.
TEST(Memory, ResultTooLargeForMemoryIsReported) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "RLIMIT_AS conflicts with AddressSanitizer";
#else
    constexpr int n = 12000;  // the n x n product holds 1.15 GB
    // A column of n ones times a row of n ones: the operands hold only 12000 doubles each and load
    // easily, while their product has 144 million elements. The shortage can thus arise only at
    // the result.
    std::string column;
    for (int i = 0; i < n; ++i)
        column += "1\n";
    char rowPath[] = "/tmp/velkar-cli-row-XXXXXX";
    const int fd = mkstemp(rowPath);
    ASSERT_GE(fd, 0);
    std::string row;
    for (int i = 0; i < n; ++i)
        row += i ? " 1" : "1";
    ASSERT_EQ(write(fd, row.data(), row.size()), static_cast<ssize_t>(row.size()));
    close(fd);
    RunSetup setup;
    setup.input = column;
    // 512 MiB is less than half of what the product needs, but plenty for the program and its two
    // small operands.
    setup.addressLimit = std::uint64_t{512} << 20;
    const Outcome run = runTool({"--threads", "1", "multiply", "-", rowPath}, setup);
    unlink(rowPath);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "multiply: not enough memory\n");
    EXPECT_EQ(run.out, "");
#endif
}

// ------------------------------------------------------------------------------------------
// Text that is not UTF-8

// The place named for text that is not UTF-8 is the first ill-formed sequence: its byte offset
// from 0, and its line and column from 1 as --exact counts them (every line break on its own,
// columns in characters). Random texts of every separator the loader knows, some with one
// ill-formed sequence put at a character boundary: a valid text loads (its shape counted
// independently here), a broken one names exactly where the sequence was put.
TEST(Input, NamesTheFirstIllFormedByteOfRandomTexts) {
    const std::vector<std::string> pieces = {
        "1",
        "-2.5",
        "7e3",
        "x",
        " ",
        " ",
        "\t",
        "\n",
        "\r",
        "\v",
        "\f",
        "\xc2\xa0",          // no-break space
        "\xe3\x80\x80",      // ideographic space
        "\xc2\x85",          // next line
        "\xe2\x80\xa8",      // line separator
        "\xe2\x80\xa9",      // paragraph separator
        "\xf0\x9f\x98\x80",  // a letter outside the basic plane
        "\xc3\xa9",          // e acute
        "\xef\xbf\xbd",      // the replacement character
    };
    // Each of these ends a line by itself, so "\r" followed by "\n" makes two line breaks, as
    // --exact counts them.
    const std::vector<std::string> lineBreaks = {"\n",       "\r",           "\v",          "\f",
                                                 "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"};
    // Each blank parts two values even next to another blank, so the first line has one value more
    // than it has blanks; an empty line has one.
    const std::vector<std::string> blanks = {" ", "\t", "\xc2\xa0", "\xe3\x80\x80"};
    // The sequences cut short stay ill-formed whatever follows, because no entry of pieces begins
    // with a continuation byte that could complete them. A new piece must keep to that, or the
    // expected position would be wrong.
    const std::vector<std::string> illFormed = {
        "\x80",              // a continuation byte alone
        "\xc0\xaf",          // an overlong '/'
        "\xc1\xbf",          // an overlong form
        "\xe0\x80\xaf",      // an overlong three-byte form
        "\xed\xa0\x80",      // a surrogate
        "\xf4\x90\x80\x80",  // above U+10FFFF
        "\xf5\x80\x80\x80",  // a lead byte that never starts a sequence
        "\xff",
        "\xe2\x82",      // a sequence cut short
        "\xf0\x9f\x98",  // a sequence cut short
    };
    const auto isOneOf = [](const std::string& p, const std::vector<std::string>& set) {
        return std::find(set.begin(), set.end(), p) != set.end();
    };
    std::mt19937 random(2024);
    for (int trial = 0; trial < 60; ++trial) {
        // From 0 to 39 pieces. With none the text is empty, which --exact reads as a 1 x 1 matrix,
        // in agreement with the starting counts below.
        std::vector<std::string> chosen(random() % 40);
        for (auto& piece : chosen)
            piece = pieces[random() % pieces.size()];
        // Trials 0, 3, 6 and so on stay valid, which makes 20 valid texts and 40 broken ones.
        const bool breakIt = trial % 3 != 0;
        const std::size_t at = random() % (chosen.size() + 1);
        std::string text;
        std::size_t broken = 0, brokenLine = 1, brokenColumn = 1;
        std::size_t lines = 1, firstLineTokens = 1, column = 1;
        // Runs one step past the last piece, so that a sequence placed at the very end, where at
        // equals the number of pieces, is still added; the break then ends the loop.
        for (std::size_t i = 0; i <= chosen.size(); ++i) {
            if (breakIt && i == at) {
                broken = text.size();
                brokenLine = lines;
                brokenColumn = column;
                text += illFormed[random() % illFormed.size()];
            }
            if (i == chosen.size()) break;
            const std::string& piece = chosen[i];
            text += piece;
            if (isOneOf(piece, lineBreaks)) {
                ++lines;
                column = 1;
            } else {
                // The first line alone sets the number of columns; later lines that differ are
                // ragged and change only the warnings.
                if (lines == 1 && isOneOf(piece, blanks)) ++firstLineTokens;
                // Characters, not bytes: count the bytes that begin one.
                for (const char ch : piece)
                    column += (static_cast<unsigned char>(ch) & 0xc0) != 0x80;
            }
        }
        const Outcome run = runTool({"--exact", "shape", "-"}, text);
        SCOPED_TRACE(testing::PrintToString(text));
        if (breakIt) {
            EXPECT_EQ(run.code, 2);
            EXPECT_EQ(run.err, "<stdin>:" + std::to_string(brokenLine) + ":" +
                                   std::to_string(brokenColumn) + ": not UTF-8 text (byte " +
                                   std::to_string(broken) + ")\n");
            EXPECT_EQ(run.out, "");
        } else {
            EXPECT_EQ(run.code, 0) << run.err;
            EXPECT_EQ(run.out,
                      std::to_string(lines) + " " + std::to_string(firstLineTokens) + "\n");
            // A valid text may still have ragged lines, so messages are allowed, but each must be
            // one about the input.
            std::istringstream warnings(run.err);
            for (std::string line; std::getline(warnings, line);)
                EXPECT_EQ(line.rfind("<stdin>:", 0), 0u) << line;
        }
    }
}

}  // namespace
