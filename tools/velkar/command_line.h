// The command line of velkar and velkar-mpi: options anywhere before "--", then the command and
// its operands. Both tools read it with the same rules and say the same things about it, each
// under its own name.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "commands.h"

namespace velkar::tool {

// What differs between the tools that read the command line.
struct CommandLineRules {
    // The tool's name, which begins every usage message: "velkar".
    const char* program = "velkar";
    // A command shown in the hint for an operand that begins with '-': "velkar det -- -x".
    const char* hintCommand = "det";
    // Why --exact is refused, or nullptr when the tool takes it.
    const char* exactRefused = nullptr;
};

struct CommandLine {
    Options options;
    // The command (first) and its operands, as given.
    std::vector<std::string> operands;
    bool help = false;
    bool version = false;
    // Whether --skip-rows, --columns LIST, --thousands or --missing was given (--exact takes none).
    bool inputShaped = false;
    // The options given that only some commands take, and the CommandOption bit of each.
    std::vector<std::pair<std::string, unsigned>> specific;
};

// Reads argv[1..argc): every option into the result, every other argument (and each after "--",
// "-" and negative numbers such as -1.5 or -inf) into operands. A malformed option or value fails
// with kBadInput and a message that names it.
CommandLine parseCommandLine(int argc, char** argv, const CommandLineRules& rules);

// Fails with kBadInput: "PROGRAM: message (see PROGRAM --help)", or "help COMMAND" when
// helpCommand is given.
[[noreturn]] void usageError(const CommandLineRules& rules, const std::string& message,
                             const std::string& helpCommand = "");

// Checks the operands of command (the command's own name left out) against its usage line, and
// that it takes every command-specific option given; fails as usageError does.
void checkInvocation(const CommandLineRules& rules, const Command& command,
                     const std::vector<std::string>& operands, const CommandLine& line);

}  // namespace velkar::tool
