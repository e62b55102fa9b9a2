// The tool's commands: one table entry and one function each.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "input.h"
#include "output.h"

namespace velkar::tool {

// --method of det and inverse: the exact cofactor expansion, elimination with partial pivoting,
// or (auto) the expansion where its result is provably exact and elimination everywhere else.
enum class Method { automatic, exact, elimination };

// The largest n for which --method auto takes the expansion, even where it is provably exact:
// its time and tables double with each row (an exact 16 x 16 inverse takes 4.5 million
// multiply-adds and four tables of 12,870 doubles), while elimination takes n^3 / 3.
constexpr int32_t kExactUpTo = 16;

// What the command line sets, besides the command and its operands.
struct Options {
    InputOptions input;
    OutputFormat format = OutputFormat::text;
    // --threads: 0 for every available CPU, 1 for serial; absent, VELKAR_NUM_THREADS if set,
    // else every available CPU.
    std::optional<int32_t> threads;
    Method method = Method::automatic;
    // --verbose: det and inverse say on standard error which method ran, and why.
    bool verbose = false;
    // --allow-nonfinite: det and inverse print an infinite or NaN result of finite input.
    bool allowNonfinite = false;
    // --by X of the scalar commands.
    std::optional<std::string> by;
    // -o / --output FILE: the result replaces FILE whole (Matrix::writeText) instead of going to
    // standard output.
    std::string output;
    // --rows / --columns of sum, mean and std (columns when neither is given).
    bool perRow = false;
    bool perColumn = false;
};

// Options that only some commands take, for the parser to refuse them elsewhere.
enum CommandOption : unsigned {
    kTakesBy = 1u << 0,
    kTakesAxis = 1u << 1,
    kTakesNonfinite = 1u << 2,
    kTakesMethod = 1u << 3,
    kPrintsTable = 1u << 4,  // prints a table, not a matrix: no -o
};

struct Command;

struct Invocation {
    const Command* command = nullptr;
    std::vector<std::string> operands;
    Options options;
};

struct Command {
    const char* name;
    const char* alias;         // another name, or nullptr
    const char* operands;      // as the usage line shows them, e.g. "A B"
    int32_t operandCount;      // how many operands the usage line names
    int32_t optionalOperands;  // how many of the last ones may be left out (given as an option)
    unsigned takes;            // CommandOption bits
    const char* summary;       // one line for the command list
    const char* prints;        // what the command prints, for its help
    const char* example;       // one shell example and its output
    int (*run)(const Invocation&);
};

// Every command, in the order the help lists them.
std::span<const Command> commands();

// The command called name (or by its alias), or nullptr.
const Command* findCommand(const std::string& name);

// The scalar X of scale, add-scalar, subtract-scalar and divide: the operand X or --by X, read
// as std::from_chars reads a double (inf and nan included, an optional leading '+'); fails with
// kBadInput when it is missing, given twice or not a number.
double scalarOperand(const Invocation& call);

// Says on standard error, when count > 0, that count elements of the result are infinities or
// NaNs although every value given was finite.
void warnNonfinite(const Invocation& call, int64_t count);

// Sets the library's thread count for the operations that follow: count when given (0: every
// available CPU; a count above the CPUs of the affinity mask runs with those CPUs, said once on
// standard error); else every available CPU unless VELKAR_NUM_THREADS sets the count.
void applyThreadCount(std::optional<int32_t> count);

}  // namespace velkar::tool
