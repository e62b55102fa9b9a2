// velkar-mpi: the velkar tool's commands on matrices spread over MPI processes.
//
// Every process parses the same command line and runs the same command; each reads its own rows
// of every file, computes its own rows of the result, and writes them in parallel (-o FILE) or
// sends them to process 0 for standard output. The bytes written, the messages and the exit
// status are velkar's for the same command. Messages and warnings come from process 0 alone.
// Every failure that one process cannot share with the others in the ordinary course (a lost
// standard input, memory that runs out) ends the whole job through MPI_Abort, so no process
// waits for one that has gone.
#include <Velkar/Velkar.h>
#include <Velkar/VelkarMPI.h>
#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "diagnosis.h"
#include "input.h"
#include "output.h"

namespace {

using namespace velkar;
using namespace velkar::tool;
using velkar::mpi::DistributedMatrix;
using velkar::mpi::DistributedMatrixPtr;

constexpr const char* kProgram = "velkar-mpi";

int rank() {
    int r = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &r);
    return r;
}

// Ends every process: the message (from this process), then MPI_Abort with code.
[[noreturn]] void abortAll(int code, const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    // The launcher forwards standard error asynchronously: give it a moment before the job goes.
    ::usleep(200 * 1000);
    // Ends the other processes as well, which may be waiting in a collective call that this one
    // will never join.
    MPI_Abort(MPI_COMM_WORLD, code);
    // Keeps the promise not to return should MPI_Abort come back, without running destructors or
    // exit handlers.
    std::_Exit(code);
}

// Whether every process's flag is true.
bool everywhere(bool flag) {
    // The minimum of zeros and ones is 1 only when every process gave 1. Being collective, this
    // must be called on all processes, and it gives them all the same answer.
    int value = flag ? 1 : 0;
    MPI_Allreduce(MPI_IN_PLACE, &value, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    return value != 0;
}

// The sum over all processes, given to each of them; every process must call it, with 0 if it has
// nothing to count.
int64_t total(int64_t count) {
    MPI_Allreduce(MPI_IN_PLACE, &count, 1, MPI_INT64_T, MPI_SUM, MPI_COMM_WORLD);
    return count;
}

// The commands velkar-mpi runs, by their names in velkar's table.
constexpr std::string_view kSupported[] = {
    "multiply", "add",    "subtract", "scale", "add-scalar", "subtract-scalar", "divide",
    "square",   "transpose", "sum",   "mean",  "std",        "stats",           "show"};

// Compares with the command's main name, not its alias, so a command found by its alias passes
// too.
bool supported(const Command& command) {
    return std::find(std::begin(kSupported), std::end(kSupported), command.name) !=
           std::end(kSupported);
}

// What the command line gives beyond velkar's options: -o FILE.
struct Line {
    Options options;
    // Empty means standard output. It is the same on every process, which keeps them all on the
    // same branch in writeParts.
    std::optional<std::string> output;
};

// ------------------------------------------------------------------------------------------
// Reading and writing

struct Run {
    const Command* command;
    std::vector<std::string> operands;
    Line line;

    // Copies the operands and options into the form that the helpers shared with velkar take.
    Invocation invocation() const { return {command, operands, line.options}; }
};

// Set on every process, not just the one that reads, so a second use of standard input fails
// everywhere at the same point.
bool standardInputTaken = false;

// The matrix in name, read in parallel; "-" is standard input, read by process 0 and sent out.
DistributedMatrixPtr load(const Run& run, std::size_t input) {
    // Collective: all processes load the same inputs in the same order. The index input also picks
    // the options that differ from one input to the next.
    const std::string& name = run.operands[input];
    if (name.empty())
        fail(kBadInput, "the file name is empty (\"\"); name a file, or - for standard input");
    const Matrix::TextFormat format = formatFor(name, run.line.options.input, input);
    Matrix::TextError error;
    DistributedMatrixPtr m;
    std::string text;
    if (name == "-") {
        if (standardInputTaken) fail(kBadInput, "standard input (-) can be read only once");
        standardInputTaken = true;
        // Only process 0 touches standard input; on the others text stays empty and failure stays
        // 0 until the broadcast.
        int failure = 0;
        if (rank() == 0) {
            char chunk[1 << 16];
            for (;;) {
                const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
                // A signal that interrupts the read is no failure: errno is tested at once and the
                // read is tried again.
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) failure = errno;
                // Ends the loop both at the end of the input (0) and after an error, whose number
                // has just been kept.
                if (n <= 0) break;
                text.append(chunk, static_cast<size_t>(n));
            }
        }
        // Has to come before any process goes on: if process 0 alone failed here, the others would
        // enter the collective read below and wait for it.
        MPI_Bcast(&failure, 1, MPI_INT, 0, MPI_COMM_WORLD);
        if (failure != 0) fail(kBadInput, "cannot read <stdin>: " + systemText(failure));
        m = DistributedMatrix::readTextFromString(MPI_COMM_WORLD, text, 0, format, &error);
    } else {
        m = DistributedMatrix::readText(MPI_COMM_WORLD, name, format, &error);
    }
    // Only process 0 says why, so only it builds the message (which may read the file's start).
    if (!m)
        fail(kBadInput, rank() == 0
                            ? describeReadError(error, {name, {}, format.skipRows, format})
                            : std::string());
    return m;
}

// Refuses two dashes before anything is read; otherwise the first load would take in all of
// standard input before the second one failed.
std::pair<DistributedMatrixPtr, DistributedMatrixPtr> loadPair(const Run& run) {
    if (run.operands[0] == "-" && run.operands[1] == "-")
        fail(kBadInput, "standard input (-) can be read only once");
    // Two statements fix the order, left and then right, so the collective reads pair up on every
    // process.
    DistributedMatrixPtr left = load(run, 0);
    DistributedMatrixPtr right = load(run, 1);
    return {std::move(left), std::move(right)};
}

// Only the delimiter comes from the options; the other fields keep their defaults, so the input's
// settings do not leak into the output.
Matrix::TextFormat outputFormat(const Run& run) {
    Matrix::TextFormat format;
    format.delimiter = delimiterOf(run.line.options.format);
    return format;
}

// Writes this process's part of the output, in rank order: to -o FILE in parallel, else to
// standard output through process 0.
void writeParts(const Run& run, std::string_view part) {
    // Collective on both branches, so a process with nothing to write must still come here with an
    // empty part. Both calls return the same on every process, so a failed write ends the command
    // on all of them together.
    Matrix::TextError error;
    if (run.line.output) {
        if (!mpi::writeParts(MPI_COMM_WORLD, *run.line.output, part, &error))
            fail(kCannotWrite, describeReadError(error, {*run.line.output, {}, 0, {}}));
        return;
    }
    if (!mpi::writePartsToDescriptor(MPI_COMM_WORLD, STDOUT_FILENO, 0, part, &error))
        fail(kCannotWrite, "cannot write to standard output: " + error.message);
}

// Each process formats its own rows alone. The blocks are consecutive rows in rank order, so the
// parts joined in that order are the text of the whole matrix.
void writeResult(const Run& run, const DistributedMatrix& m) {
    writeParts(run, m.local()->toText(outputFormat(run)));
}

// A matrix that every process holds whole: process 0 writes it.
void writeWhole(const Run& run, const Matrix& m) {
    // The other processes hold the same matrix but pass empty text; if they passed theirs, the
    // matrix would be written once for each process.
    writeParts(run, rank() == 0 ? m.toText(outputFormat(run)) : std::string());
}

// Rows first, then columns, as in 2×3, for the messages.
std::string shapeOf(const DistributedMatrix& m) {
    return std::to_string(m.rows()) + "×" + std::to_string(m.columns());
}

// A block without a grid counts as finite, so a process that holds no rows does not change the
// answer of allFinite.
bool finiteBlock(const Matrix& m) {
    const GridPtr grid = m.matrix();
    if (!grid) return true;
    for (const Row& row : *grid)
        for (const double x : row)
            if (!std::isfinite(x)) return false;
    return true;
}

// Collective, and the same answer on every process, which is what lets callers branch on it or put
// it before an && without the processes parting ways.
bool allFinite(const DistributedMatrix& m) {
    return everywhere(finiteBlock(*m.local()));
}

// Counts this process's block only; the caller decides whether the counts of the processes are to
// be added.
int64_t nonfiniteIn(const Matrix& m) {
    int64_t count = 0;
    if (const GridPtr grid = m.matrix())
        for (const Row& row : *grid)
            for (const double x : row)
                if (!std::isfinite(x)) ++count;
    return count;
}

// velkar's warning when the result holds infinities or NaNs made from finite operands.
void warnIfNonfinite(const Run& run, const DistributedMatrix& result, bool finiteOperands) {
    // finiteOperands must be the same on every process, since those that return here skip the
    // collective sum below.
    if (!finiteOperands) return;
    // The blocks do not overlap, so the sum counts each element of the result once.
    const int64_t count = total(nonfiniteIn(*result.local()));
    if (rank() == 0) warnNonfinite(run.invocation(), count);
}

// ------------------------------------------------------------------------------------------
// The commands, each as velkar runs it

int multiply(const Run& run) {
    auto [left, right] = loadPair(run);
    DistributedMatrixPtr result = left->multiplyMatrix(right);
    // The result is null on all processes or on none, so they all fail together, and the operands
    // are still there to give their shapes.
    if (!result)
        fail(kNoResult, "multiply: " + shapeOf(*left) + " times " + shapeOf(*right) +
                            ": the inner sizes differ");
    // When left is not finite, the check of right is skipped on every process alike, because
    // allFinite gives them all the same answer.
    warnIfNonfinite(run, *result, allFinite(*left) && allFinite(*right));
    writeResult(run, *result);
    return kDone;
}

// Serves add and subtract; the flag picks the operation and the word in the message, plus or
// minus.
int elementwise(const Run& run, bool add) {
    auto [left, right] = loadPair(run);
    DistributedMatrixPtr result = add ? left->addMatrix(right) : left->subtractMatrix(right);
    if (!result)
        fail(kNoResult, std::string(run.command->name) + ": " + shapeOf(*left) +
                            (add ? " plus " : " minus ") + shapeOf(*right) +
                            ": the shapes differ");
    warnIfNonfinite(run, *result, allFinite(*left) && allFinite(*right));
    writeResult(run, *result);
    return kDone;
}

int withScalar(const Run& run) {
    // Taken before the file is loaded, so a bad scalar fails without reading a matrix that may be
    // large.
    const double x = scalarOperand(run.invocation());
    const DistributedMatrixPtr m = load(run, 0);
    const std::string_view name = run.command->name;
    // The last case stands for subtract-scalar: runCommand sends only these four names here, so a
    // new scalar command needs a case of its own.
    const DistributedMatrixPtr result = name == "scale"        ? m->multiplyScalar(x)
                                        : name == "add-scalar" ? m->addScalar(x)
                                        : name == "divide"     ? m->divideScalar(x)
                                                               : m->subtractScalar(x);
    // Every process parsed the same x, so they all skip or all make the collective check. Scaling
    // 1e308 by 10 gives an infinity from finite operands and is counted; with x itself infinite
    // nothing is.
    warnIfNonfinite(run, *result, std::isfinite(x) && allFinite(*m));
    writeResult(run, *result);
    return kDone;
}

int square(const Run& run) {
    const DistributedMatrixPtr m = load(run, 0);
    const DistributedMatrixPtr result = m->squareElements();
    // Finite elements can overflow here: 1e200 squared is beyond the range of a double and becomes
    // infinity.
    warnIfNonfinite(run, *result, allFinite(*m));
    writeResult(run, *result);
    return kDone;
}

// No check for infinities: a transpose only moves elements, so it cannot make one from finite
// operands.
int transpose(const Run& run) {
    writeResult(run, *load(run, 0)->transpose());
    return kDone;
}

int perAxis(const Run& run) {
    const Options& options = run.line.options;
    // Checked before the load, so contradictory options fail without reading the file.
    if (options.perRow && options.perColumn)
        fail(kBadInput, std::string(run.command->name) + ": give --rows or --columns, not both");
    const DistributedMatrixPtr m = load(run, 0);
    const std::string_view name = run.command->name;
    // Found on every process before the branches, since the check is collective while part of what
    // follows runs on process 0 alone.
    const bool finite = allFinite(*m);
    // Row results are spread over the processes like the matrix, so they are counted and written
    // by blocks. With neither option given, the columns are taken.
    if (options.perRow) {
        const DistributedMatrixPtr result = name == "sum"    ? m->sumRows()
                                            : name == "mean" ? m->meanRows()
                                                             : m->standardDevRows();
        warnIfNonfinite(run, *result, finite);
        writeResult(run, *result);
        return kDone;
    }
    const MatrixPtr result = name == "sum"    ? m->sumColumns()
                             : name == "mean" ? m->meanColumns()
                                              : m->standardDevColumns();
    // Every process holds this whole result, so process 0 counts it alone; adding the counts of 4
    // processes would report one NaN as four.
    if (finite && rank() == 0) warnNonfinite(run.invocation(), nonfiniteIn(*result));
    writeWhole(run, *result);
    return kDone;
}

// velkar's table: a header, then the sum, mean and standard deviation of every column, or with
// --rows of every row; padded columns for text (every process pads to the widths of the whole
// table), one record a line for csv and tsv. Each process writes its rows' lines, process 0 the
// header and the columns' lines, which every process has.
int stats(const Run& run) {
    const Options& options = run.line.options;
    if (options.perRow && options.perColumn)
        fail(kBadInput, "stats: give --rows or --columns, not both");
    const DistributedMatrixPtr m = load(run, 0);
    const bool records = options.format != OutputFormat::text;
    // Raised by the text function below as a side effect of formatting, so each value must be
    // formatted exactly once for the count to be right.
    int64_t nonfinite = 0;
    const auto text = [&nonfinite](double x) {
        if (!std::isfinite(x)) ++nonfinite;
        return numberText(x);
    };
    using Line = std::vector<std::string>;
    // The lines this process will write. Process 0 puts the header in first, and since its part
    // comes first in the output, the header heads the whole table.
    std::vector<Line> table;
    if (rank() == 0) {
        if (records)
            table.push_back({"of", "index", "sum", "mean", "standard deviation"});
        else
            table.push_back({"", "sum", "mean", "standard deviation"});
    }
    // Takes an index from 0 and prints it from 1. Records get the kind and the index as two cells,
    // five in all; text joins them into one label, such as "row 8", which makes four.
    const auto add = [&](const char* of, int64_t i, double s, double mu, double sd) {
        if (records)
            table.push_back({of, std::to_string(i + 1), text(s), text(mu), text(sd)});
        else
            table.push_back({std::string(of) + " " + std::to_string(i + 1), text(s), text(mu),
                             text(sd)});
    };
    // The other lines' widths, for padding: each process's lines, then the widest of all.
    std::vector<int64_t> width(4, 0);
    // Each process adds lines for its own rows only.
    if (options.perRow) {
        // Three collective calls, each giving a matrix of one column with this process's rows, so
        // the local index r fits all three.
        const auto sums = m->sumRows(), means = m->meanRows(), deviations = m->standardDevRows();
        const auto value = [](const DistributedMatrixPtr& d, int32_t r) {
            return d->local()->getElementAtRow(r, 0).value_or(0.0);
        };
        // The index r counts within the block and first makes it an index of the whole matrix:
        // with 10 rows on 4 processes, process 2 starts at 6, so its r = 1 is printed as row 8.
        for (int32_t r = 0; r < m->block().count; ++r)
            add("row", int64_t{m->block().first} + r, value(sums, r), value(means, r),
                value(deviations, r));
        // Each row's line exists on one process only, so the sum counts every value once.
        nonfinite = total(nonfinite);
    } else {
        // Every process must make these calls although process 0 alone uses the results, because
        // the columns' sums pass through all of them.
        const MatrixPtr sums = m->sumColumns(), means = m->meanColumns(),
                        deviations = m->standardDevColumns();
        // Only process 0 formats column values, so its own count is already the whole one and
        // needs no sum.
        if (rank() == 0)
            for (int32_t c = 0; c < m->columns(); ++c)
                add("column", c, sums->getElementAtRow(0, c).value_or(0.0),
                    means->getElementAtRow(0, c).value_or(0.0),
                    deviations->getElementAtRow(0, c).value_or(0.0));
    }
    // allFinite must stay on the left: with the rank tested first, process 0 would enter the
    // collective check alone and wait.
    if (allFinite(*m) && rank() == 0) warnNonfinite(run.invocation(), nonfinite);
    std::string part;
    if (records) {
        const char delimiter = delimiterOf(options.format);
        for (const Line& line : table) {
            for (size_t i = 0; i < line.size(); ++i) {
                if (i > 0) part += delimiter;
                part += line[i];
            }
            part += '\n';
        }
    } else {
        // Widths are needed for text only, whose lines have four cells, the size of width. Process
        // 0 has its header in the table, so the titles count as well.
        for (const Line& line : table)
            for (size_t i = 0; i < line.size(); ++i)
                width[i] = std::max<int64_t>(width[i], static_cast<int64_t>(line[i].size()));
        // Without the common maximum each process would pad to its own widest cells, and the
        // columns would shift where one process's rows end and the next one's begin. A process
        // without lines gives zeros, which change nothing.
        MPI_Allreduce(MPI_IN_PLACE, width.data(), 4, MPI_INT64_T, MPI_MAX, MPI_COMM_WORLD);
        for (const Line& line : table) {
            for (size_t i = 0; i < line.size(); ++i) {
                part += line[i];
                // The last cell gets no blanks after it. The others are filled to the width plus
                // two: "row 9" in a column 6 wide gets 6 - 5 + 2 = 3 blanks. No cell is wider than
                // its width, so the unsigned difference cannot wrap.
                if (i + 1 < line.size())
                    part.append(static_cast<size_t>(width[i]) - line[i].size() + 2, ' ');
            }
            part += '\n';
        }
    }
    writeParts(run, part);
    return kDone;
}

int show(const Run& run) {
    const DistributedMatrixPtr m = load(run, 0);
    // The shape goes to standard error, so standard output carries the matrix alone and can be
    // piped on.
    if (rank() == 0)
        std::fprintf(stderr, "%s: %s\n", displayName(run.operands[0]).c_str(),
                     shapeOf(*m).c_str());
    writeResult(run, *m);
    return kDone;
}

// Relies on run having let through supported commands only: any name not matched here runs show. A
// name added to kSupported needs a line here too.
int runCommand(const Run& run) {
    const std::string_view name = run.command->name;
    if (name == "multiply") return multiply(run);
    if (name == "add" || name == "subtract") return elementwise(run, name == "add");
    if (name == "scale" || name == "add-scalar" || name == "subtract-scalar" || name == "divide")
        return withScalar(run);
    if (name == "square") return square(run);
    if (name == "transpose") return transpose(run);
    if (name == "sum" || name == "mean" || name == "std") return perAxis(run);
    if (name == "stats") return stats(run);
    return show(run);
}

// ------------------------------------------------------------------------------------------
// The command line: velkar's options, and -o FILE

std::string versionText() {
    std::string text = "Velkar version " + numberText(VelkarVersionNumber) + "\n" +
                       reinterpret_cast<const char*>(VelkarVersionString);
    // Ends the text with exactly one more line break only where the version data does not bring
    // its own.
    if (text.empty() || text.back() != '\n') text += '\n';
    return text;
}

// A raw literal, printed as it stands: the blanks and line breaks here are the layout of the help.
constexpr const char* kOptions =
    R"text(Options (anywhere on the line, before --), as velkar's:
  -o FILE, --output FILE
                     Write the result to FILE in parallel: every process writes its rows
                     into a new file beside FILE, which then replaces FILE whole; - is
                     standard output.
  --delimiter D      Values are separated by D: , ; or tab (also: comma, semicolon, blank).
                     Default: the name's extension (.csv comma, .tsv tab), else runs of blanks.
  --skip-rows N      Skip the first N lines of every input (headers); N1,N2 for each input.
  --thousands S      , or _ separates thousands in values (1,234.5), inside quotes with ,.
  --columns LIST     Read only these columns, from 1 (2-5 or 1,3), so text columns may stay.
  --missing VALUE    An empty field, NA, N/A, NaN and nan read as VALUE (e.g. nan).
  --format F         Write matrices as text (the default), csv or tsv.
  --threads N        Threads each process may use: 0 every CPU the process may run on (the
                     default, unless VELKAR_NUM_THREADS is set), 1 serial.
  --by X             scale, add-scalar, subtract-scalar, divide: the scalar X.
  --rows, --columns  sum, mean, std: one value per row, or per column (the default).
  -h, --help         This text; velkar-mpi help COMMAND for one command.
  --version          The library's version data.
  --                 Ends the options: every later argument is an operand.

Run it under the MPI launcher: mpirun -np 4 velkar-mpi multiply A.txt B.txt -o C.txt. Every
process reads its own rows of each file, so on several machines the files lie on a file
system they share. The output, messages and exit status are velkar's for the same command
(pass -q to mpirun to keep its own notes about a failed job off standard error); the results
are the same bits at every process count and thread count.
)text";

std::string mainHelp() {
    std::string text = std::string(kProgram) +
                       ": the Velkar matrix library's operations on text matrix files, spread "
                       "over MPI processes\n\nUsage: mpirun [-np N] velkar-mpi [OPTIONS] "
                       "COMMAND OPERANDS... [-o FILE]\n       velkar-mpi help COMMAND\n\n"
                       "Commands:\n";
    for (const Command& command : commands()) {
        // The list follows velkar's own table, so the order and the summaries come from there and
        // only the unsupported commands drop out.
        if (!supported(command)) continue;
        std::string left = std::string(command.name) + " " + command.operands;
        if (command.alias) left += " (" + std::string(command.alias) + ")";
        // Pads to 32 characters, or by two blanks when the text is longer: 20 characters become
        // 32, while 35 become 37, so the summary never touches the operands.
        left.resize(std::max<size_t>(left.size() + 2, 32), ' ');
        text += "  " + left + command.summary + "\n";
    }
    return text + "\n" + kOptions;
}

std::string commandHelp(const Command& command) {
    std::string text = "Usage: velkar-mpi [OPTIONS] " + std::string(command.name) + " " +
                       command.operands + " [-o FILE]\n";
    // Not every command has an alias; the pointer is null then and the line is left out.
    if (command.alias)
        text += "       velkar-mpi [OPTIONS] " + std::string(command.alias) + " ...\n";
    return text + "\n" + command.prints + "\n\nOptions and how to run it: velkar-mpi --help\n";
}

// The other processes return at once. Nothing here communicates, so they need not wait for process
// 0 to print.
void printOnce(const std::string& text) {
    if (rank() != 0) return;
    Output out;
    out.text(text);
    out.finish();
}

// Shared by the parser, the usage errors and checkInvocation, so all three speak under the same
// program name.
constexpr CommandLineRules kRules{
    kProgram, "show",
    "--exact reads with the loader's rules, whose rows may differ in length; velkar-mpi reads "
    "rectangular matrices only"};

[[noreturn]] void usage(const std::string& message) {
    usageError(kRules, message);
}

// Every process takes the same path through here, because each decision rests on the command line
// they share; that keeps the collective calls further down in step.
int run(int argc, char** argv) {
    CommandLine parsed = parseCommandLine(argc, argv, kRules);
    Line line{parsed.options, std::nullopt};
    // As velkar's, -o - is standard output.
    if (!parsed.options.output.empty() && parsed.options.output != "-")
        line.output = parsed.options.output;
    // A reference, not a copy: removing the command's name below changes parsed.operands as well,
    // which checkInvocation is given.
    std::vector<std::string>& operands = parsed.operands;
    const bool help = parsed.help, version = parsed.version;

    // The version comes before everything else, so it is printed even when help or a command is
    // given too.
    if (version) {
        printOnce(versionText());
        return kDone;
    }
    if (operands.empty()) {
        if (help) {
            printOnce(mainHelp());
            return kDone;
        }
        usage("no command given");
    }
    // The pointer it returns is never null, as both failures end in usage, which does not return.
    // Null is tested before supported, which needs a command to look at.
    const auto findSupported = [](const std::string& name) -> const Command* {
        const Command* command = findCommand(name);
        if (command && !supported(*command))
            usage(std::string(command->name) +
                  " is velkar's alone: velkar-mpi runs multiply, add, subtract, scale, "
                  "add-scalar, subtract-scalar, divide, square, transpose, sum, mean, std, "
                  "stats and show");
        if (!command) usage("unknown command " + displayName(name));
        return command;
    };
    // Here help is a word in the command's place; only the first name after it is used.
    if (operands.front() == "help") {
        if (operands.size() == 1) {
            printOnce(mainHelp());
            return kDone;
        }
        printOnce(commandHelp(*findSupported(operands[1])));
        return kDone;
    }
    const Command* command = findSupported(operands.front());
    // Looked at after the command is found, so help on an unknown or unsupported name is an error,
    // and before the operands are checked, so none are needed.
    if (help) {
        printOnce(commandHelp(*command));
        return kDone;
    }
    // Takes the command's name off, so that operand 0 is the first input, as load and the commands
    // count them.
    operands.erase(operands.begin());
    checkInvocation(kRules, *command, operands, parsed);

    // Must precede the command, since reading the files already uses the thread count.
    applyThreadCount(line.options.threads);
    return runCommand({command, std::move(operands), std::move(line)});
}

}  // namespace

int main(int argc, char** argv) {
    // The product's broadcasts overlap its work where the main thread alone calls MPI.
    int provided = 0;
    // The level granted is not examined: where MPI allows less, the product receives each panel
    // before multiplying by it, with the same result.
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    int code = kDone;
    try {
        code = run(argc, argv);
    } catch (const Failure& failure) {
        // Every process fails at the same point with the same code; process 0 says why.
        if (rank() == 0) {
            // Flushes what was already printed first, so the message does not overtake it.
            std::fflush(stdout);
            std::fprintf(stderr, "%s\n", failure.message.c_str());
        }
        code = failure.code;
    } catch (const std::bad_alloc&) {
        // Memory may run out on one process alone, so the job is ended from here instead of going
        // on to MPI_Finalize. This handler must stand before the next one, which would catch
        // std::bad_alloc as well.
        abortAll(kNoResult, std::string(kProgram) + ": not enough memory on process " +
                                std::to_string(rank()));
    } catch (const std::exception& e) {
        abortAll(kNoResult, std::string(kProgram) + ": " + e.what());
    }
    // Reached after success and after a shared Failure alike; every process gets here, which
    // MPI_Finalize needs because it is collective.
    MPI_Finalize();
    return code;
}
