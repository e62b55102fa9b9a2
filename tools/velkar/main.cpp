// velkar: the library's operations from a shell.
//
// main parses the command line (options anywhere before "--", then the command and its
// operands), finds the command in the table of commands.cpp and runs it. Reading is input.cpp's,
// writing output.cpp's, messages and exit codes diagnosis.cpp's.
#include <Velkar/Velkar.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "diagnosis.h"

namespace {

using namespace velkar::tool;

#ifndef VELKAR_TOOL_VERSION
#error "VELKAR_TOOL_VERSION must give the tool's version, as \"1.0.0\""
#endif

// The tool's version, the version number of the library it runs on (the one it loaded, which
// may be newer than the one it was built with) and the library's kernel set in use, which
// depends on the CPU and on VELKAR_FORCE_ISA.
std::string versionText() {
    return std::string("velkar ") + VELKAR_TOOL_VERSION + "\nVelkar library version " +
           numberText(VelkarVersionNumber) + "\nkernel set: " + velkar::Matrix::kernelSetName() +
           "\n";
}

// Printed by mainHelp exactly as it stands, line breaks included. The defaults it states are set
// elsewhere (the extensions in formatFor), so a change there needs one here.
constexpr const char* kOptions =
    R"text(Options (anywhere on the line, before --):
  --delimiter D      Values are separated by D: , ; or tab (also: comma, semicolon, blank).
                     Default: the name's extension (.csv comma, .tsv tab), else runs of blanks.
  --skip-rows N      Skip the first N lines of every input (headers); N1,N2,... one count for
                     each input, in the order the operands name them.
  --columns LIST     Read only these columns, in this order: 2-5, 1,3 (from 1). The others
                     may hold text (a pandas index, names). Without a LIST: see --rows.
  --thousands C      Values group thousands by C (, or _): 1,234.5. A comma that is also the
                     delimiter groups only inside quotes ("1,234.5").
  --missing VALUE    An empty value, NA, N/A, NaN and nan read as VALUE (say nan).
  --exact            Read with the library's loader (Matrix::initWithContentsFromFile) as it
                     is; rows of another length are warnings. No other input option.
  --format F         Write matrices as text (values separated by one space, the default),
                     csv (by commas) or tsv (by tabs).
  -o, --output FILE  Write the result to FILE, replaced whole (never half written, even on a
                     full disk or a signal), after every input is read: FILE may be one of
                     them. Not for stats, whose table is not a matrix; - is standard output.
  --threads N        Threads the library may use: 0 every available CPU (the default, unless
                     VELKAR_NUM_THREADS is set), 1 serial (no thread is started). Results
                     are the same bits at every count; more than the CPUs runs with the CPUs.
  --method M         det, inverse: exact, elimination or auto (the default; see velkar help det).
  --verbose          det, inverse: say on standard error which method ran, and why.
  --allow-nonfinite  det, inverse, solve: print an inf or NaN result of finite input anyway.
  --by X             scale, add-scalar, subtract-scalar, divide: the scalar X.
  --rows, --columns  sum, mean, std: one value per row, or per column (the default).
  -h, --help         This text; velkar help COMMAND (or COMMAND --help) for one command.
  --version          The tool's version, the library's, and the library's kernel set in use
                     (it depends on the CPU and on VELKAR_FORCE_ISA).
  --                 Ends the options: every later argument is an operand, so a file whose
                     name begins with - is read (velkar det -- -neg.txt).
)text";

// Only mainHelp appends this text; commandHelp ends by pointing to it. The exit statuses repeat
// the constants of diagnosis.h, and the two must agree.
constexpr const char* kShared =
    R"text(Input: FILE is a text file of numbers, one row per line (LF, CR LF or CR), or - for
standard input (for one operand only). Values are separated by runs of blanks, or by the
delimiter, where every delimiter separates and an empty value is an error; with a delimiter a
value may be quoted ("1.5"), and one delimiter at the end of every line ends no value. Blank
lines and lines whose first non-blank character is # are skipped. Every value must be a number as a
whole (decimal, with optional sign and exponent; inf and nan in any case; U+2212 MINUS SIGN
reads as -), and every row must have as many values as the first; otherwise the tool names
FILE:LINE:COLUMN and the value, and exits with status 2. Empty input is an error, not a
matrix. Positions (I, J, R1, ...) count from 1. With --exact, lines end at every line
break (so CR LF and a final line break add rows), a value is the number its token begins
with, and a missing value reads as 0.

Output: matrices as one row per line, each value a short text that reads back as the
same double (-0, inf and -inf included; every NaN is nan, the same on every machine), so
a result can be piped into the next command (velkar transpose a.txt | velkar det -)
without losing a bit. Only the result goes to standard output; errors and warnings go to
standard error, one line each. A result with inf or NaN made from finite values (divide
FILE 0, an overflow) is printed with a warning, as numpy does.

Exit status: 0 done; 1 no result (shapes that do not fit, a singular matrix, a position
outside the matrix, an inf or NaN determinant, inverse or solution of finite input, not
enough memory); 2 usage error or input that cannot be read; 3 the result could not be
written (a full disk, an I/O error; a reader that closes the pipe early ends the tool by
SIGPIPE, as it does other tools).
)text";

// Builds the command list from the table, so a new entry there appears in the help without a
// change here.
std::string mainHelp() {
    std::string text =
        "velkar: the Velkar matrix library's operations on text matrix files\n\n"
        "Usage: velkar [OPTIONS] COMMAND OPERANDS...\n"
        "       velkar help COMMAND\n\nCommands:\n";
    for (const Command& command : commands()) {
        std::string left = std::string(command.name) + " " + command.operands;
        if (command.alias) left += " (" + std::string(command.alias) + ")";
        // Pads the left column to 32 characters, or to two more than its length when that is
        // greater: 12 characters become 32, and 40 become 42, so a summary never touches what
        // precedes it.
        left.resize(std::max<size_t>(left.size() + 2, 32), ' ');
        text += "  " + left + command.summary + "\n";
    }
    return text + "\n" + kOptions + "\n" + kShared;
}

std::string commandHelp(const Command& command) {
    std::string text =
        "Usage: velkar [OPTIONS] " + std::string(command.name) + " " + command.operands + "\n";
    if (command.alias) text += "       velkar [OPTIONS] " + std::string(command.alias) + " ...\n";
    text += "\n" + std::string(command.prints) + "\n\nExample:\n";
    std::string_view example = command.example;
    // Indents each line of the example by two blanks. A final line break in the example adds no
    // empty line, because nothing is left after it.
    while (!example.empty()) {
        const size_t end = example.find('\n');
        text += "  " + std::string(example.substr(0, end)) + "\n";
        // The last line has no line break after it. Without this exit, end + 1 would wrap to 0,
        // nothing would be removed and the loop would not end.
        if (end == std::string_view::npos) break;
        example.remove_prefix(end + 1);
    }
    return text + "\nOptions, input, output and exit status: velkar --help\n";
}

// Takes text with its line breaks already in it. run calls this for help and version texts only,
// before it reaches setResultFile.
void print(const std::string& text) {
    Output out;
    out.text(text);
    out.finish();
}

constexpr CommandLineRules kRules{"velkar", "det", nullptr};

// Must not return: run dereferences the result of findCommand right after the check that calls
// this for a null one.
[[noreturn]] void usage(const std::string& message, const std::string& helpCommand = "") {
    usageError(kRules, message, helpCommand);
}

// As cat does, refuses before reading when standard output is a regular file that is also an
// input (the shell has then emptied it, or an append would feed the output back in).
void refuseOutputAsInput(const Command& command, const std::vector<std::string>& operands) {
    struct stat out {};
    // Only a regular file is compared. A terminal, a pipe or a descriptor that fstat cannot
    // examine ends the check with no complaint.
    if (::fstat(STDOUT_FILENO, &out) != 0 || !S_ISREG(out.st_mode)) return;
    std::string_view names = command.operands;
    for (const std::string& operand : operands) {
        const std::string_view word = names.substr(0, names.find(' '));
        // The last word has no blank after it, so its size plus one would exceed what is left; min
        // keeps remove_prefix within bounds.
        names.remove_prefix(std::min(names.size(), word.size() + 1));
        // Only these words stand for matrix inputs. A position such as 2 is not looked up, even if
        // a file has that name. A command whose pattern names an input by another word needs that
        // word added here.
        if (word != "FILE" && word != "A" && word != "B") continue;
        struct stat in {};
        // stat follows symbolic links, so a link to the output file counts as that file.
        const int found =
            operand == "-" ? ::fstat(STDIN_FILENO, &in) : ::stat(operand.c_str(), &in);
        // Device and inode together identify a file, whatever path leads to it. An operand that
        // cannot be examined is passed over, which leaves the error to the read.
        if (found != 0 || in.st_dev != out.st_dev || in.st_ino != out.st_ino) continue;
        if (operand == "-")
            fail(kBadInput, "velkar: standard input and standard output are the same file");
        fail(kBadInput, "velkar: " + displayName(operand) +
                            " is both an input and standard output; to replace it with the "
                            "result, use -o " +
                            displayName(operand));
    }
}

// Settles version and help first, then checks the command line, then sets up output and threads,
// and runs the command last. Errors leave as a Failure for main to print; the value returned is
// the exit code.
int run(int argc, char** argv) {
    CommandLine line = parseCommandLine(argc, argv, kRules);
    Options& options = line.options;
    std::vector<std::string>& operands = line.operands;
    const bool help = line.help, version = line.version;

    // Comes before everything else, so --version wins over --help and over a command on the same
    // line.
    if (version) {
        print(versionText());
        return kDone;
    }
    if (operands.empty()) {
        if (help) {
            print(mainHelp());
            return kDone;
        }
        usage("no command given");
    }
    // The word help is handled here, before the table is searched, so a command of that name could
    // not be reached.
    if (operands.front() == "help") {
        if (operands.size() == 1) {
            print(mainHelp());
            return kDone;
        }
        const Command* command = findCommand(operands[1]);
        if (!command) usage("unknown command " + displayName(operands[1]));
        print(commandHelp(*command));
        return kDone;
    }
    const Command* command = findCommand(operands.front());
    if (!command) usage("unknown command " + displayName(operands.front()));
    // Taken from the table rather than from the command line, so messages use the command's main
    // name.
    const std::string name = command->name;
    // Answered before the operands are checked, so "velkar det --help" works without a file.
    if (help) {
        print(commandHelp(*command));
        return kDone;
    }
    // Drops the command's own name, so that operand 0 lines up with the first word of
    // command.operands, as refuseOutputAsInput needs.
    operands.erase(operands.begin());
    checkInvocation(kRules, *command, operands, line);
    // takes is a set of bits, tested here for kPrintsTable. The name "-" is let through because it
    // means standard output.
    if (!options.output.empty() && options.output != "-" && (command->takes & kPrintsTable))
        usage(name + " prints a table, not a matrix: -o is for matrices (use > FILE)", name);
    // Skipped when -o names a file, since that file may itself be one of the inputs.
    if (options.output.empty() || options.output == "-") refuseOutputAsInput(*command, operands);
    setResultFile(options.output);
    if (options.input.exact && (options.input.delimiter || line.inputShaped))
        usage(
            "--exact reads with the loader's own rules: it takes no --delimiter, --skip-rows, "
            "--columns, --thousands or --missing");

    // Set before the command runs, so that its whole work uses the chosen count.
    applyThreadCount(options.threads);
    // Moves the operands out of line; from here on they are to be read through call.
    Invocation call{command, std::move(operands), options};
    try {
        return command->run(call);
    } catch (const std::bad_alloc&) {
        // Names the command that ran out of memory. The handler in main covers what is thrown
        // outside this try, where the command may not be known yet.
        fail(kNoResult, name + ": not enough memory");
    }
}

}  // namespace

// Turns whatever run throws into one message on standard error and an exit code. Failure does not
// derive from std::exception, so it needs its own handler.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const Failure& failure) {
        // Pushes out what stdio still holds, so that when both streams go to the same place the
        // message follows the output already made.
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", failure.message.c_str());
        return failure.code;
    } catch (const std::bad_alloc&) {
        // This handler must stay ahead of the one for std::exception, the base of std::bad_alloc,
        // which would otherwise catch it first. The fixed text needs no string to be built while
        // memory is short.
        std::fprintf(stderr, "velkar: not enough memory\n");
        return kNoResult;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velkar: %s\n", e.what());
        return kNoResult;
    }
}
