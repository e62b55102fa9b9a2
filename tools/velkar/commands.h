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

// What the command line sets, besides the command and its operands.
struct Options {
    InputOptions input;
    OutputFormat format = OutputFormat::text;
    // --threads: 0 for every available CPU, 1 for serial.
    int32_t threads = 0;
    // --allow-nonfinite: det and inverse print an infinite or NaN result of finite input.
    bool allowNonfinite = false;
    // --by X of the scalar commands.
    std::optional<std::string> by;
    // --rows / --columns of sum, mean and std (columns when neither is given).
    bool perRow = false;
    bool perColumn = false;
};

// Options that only some commands take, for the parser to refuse them elsewhere.
enum CommandOption : unsigned {
    kTakesBy = 1u << 0,
    kTakesAxis = 1u << 1,
    kTakesNonfinite = 1u << 2,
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

// Sets the library's thread count for the operations that follow (0: every available CPU).
void applyThreadCount(int32_t count);

}  // namespace velkar::tool
