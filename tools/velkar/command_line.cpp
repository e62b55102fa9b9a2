// The command line shared by velkar and velkar-mpi.
#include "command_line.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "diagnosis.h"

namespace velkar::tool {

namespace {

// An argument that begins with '-' but is an operand: a negative number such as -1.5, -.5,
// -inf or -nan (a scalar, a position, or a file named like one).
bool isNegativeNumber(std::string_view arg) {
    // A lone "-" is too short to count here; parseCommandLine keeps it as an operand by its own
    // test.
    if (arg.size() < 2 || arg[0] != '-') return false;
    const char next = arg[1];
    // One character decides, so -1abc also counts as an operand, and whatever later reads that
    // operand has to judge the rest.
    if ((next >= '0' && next <= '9') || next == '.') return true;
    // At most three characters after the dash are compared, in lower case, so -INF and -infinity
    // match while -in does not.
    std::string word(arg.substr(1, 3));
    for (char& ch : word)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return word == "inf" || word == "nan";
}

// Whether text is a column list such as 2-5 or 1,3: digits, commas and dashes, digits first.
bool isColumnList(std::string_view text) {
    // This is only a test of the characters: 2- and 1,,3 pass it and are refused later by
    // Values::columns.
    return !text.empty() && text[0] >= '0' && text[0] <= '9' &&
           text.find_first_not_of("0123456789,-") == std::string_view::npos;
}

// The values of the options, each refused with a usage message that says what to give.
class Values {
public:
    explicit Values(const CommandLineRules& rules) : rules_(rules) {}

    // Being [[noreturn]], this lets the functions below end in a call to it without returning a
    // value.
    [[noreturn]] void usage(const std::string& message) const { usageError(rules_, message); }

    int32_t count(const std::string& option, const std::string& text) const {
        int64_t value = -1;
        // from_chars skips no blanks and takes no '+', and the check on end refuses trailing text
        // such as 3x. Parsing into 64 bits lets 2147483648 be read and then refused by the range
        // test.
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size() || value < 0 ||
            value > std::numeric_limits<int32_t>::max())
            usage(option + " " + displayName(text) + ": give a whole number from 0 to 2147483647");
        return static_cast<int32_t>(value);
    }

    // A count, or a list of counts separated by commas (one for each input).
    std::vector<int32_t> counts(const std::string& option, const std::string& text) const {
        std::vector<int32_t> result;
        // For "3,0" the first pass takes "3" and moves start to 2; the second finds no comma, and
        // substr cuts the oversized length to the rest, "0". An empty item, as in "1,,2" or after
        // a trailing comma, is refused by count.
        for (size_t start = 0;;) {
            const size_t end = text.find(',', start);
            result.push_back(count(option, text.substr(start, end - start)));
            if (end == std::string::npos) return result;
            start = end + 1;
        }
    }

    // --columns LIST: positions from 1 and ranges A-B (A <= B), as indices from 0 in the order
    // given.
    std::vector<int32_t> columns(const std::string& text) const {
        const auto bad = [&]() {
            usage("--columns " + displayName(text) +
                  ": give positions from 1 and ranges, such as 2-5 or 1,3");
        };
        if (!isColumnList(text)) bad();
        std::vector<int32_t> result;
        for (size_t start = 0;;) {
            const size_t end = text.find(',', start);
            const std::string item = text.substr(start, end - start);
            const size_t dash = item.find('-');
            int64_t first = 0, last = 0;
            // Refuses 0 and anything above 16777216, so the cast to int32_t below cannot overflow.
            // For 2-3-4 the second number is "3-4", where parsing stops at the dash and the item
            // is refused.
            const auto number = [&](const std::string& digits, int64_t& out) {
                const auto [p, e] =
                    std::from_chars(digits.data(), digits.data() + digits.size(), out);
                if (e != std::errc() || p != digits.data() + digits.size() || out < 1 ||
                    out > (int64_t{1} << 24))
                    bad();
            };
            // Without a dash the substr takes the whole item, and last = first makes it a range of
            // one.
            number(item.substr(0, dash), first);
            last = first;
            if (dash != std::string::npos) number(item.substr(dash + 1), last);
            if (last < first) bad();
            // 2-5 appends 1, 2, 3, 4, and 3,1 appends 2 then 0; the order is kept and repeated
            // positions stay repeated.
            for (int64_t c = first; c <= last; ++c)
                result.push_back(static_cast<int32_t>(c - 1));
            if (end == std::string::npos) return result;
            start = end + 1;
        }
    }

    char thousands(const std::string& text) const {
        if (text == "," || text == "comma") return ',';
        if (text == "_" || text == "underscore") return '_';
        usage("--thousands " + displayName(text) + ": give , or _");
    }

    double missing(const std::string& text) const {
        // The text goes through the matrix text reader and counts as a number only when it comes
        // back as a 1 x 1 matrix.
        const std::optional<double> value = [&]() -> std::optional<double> {
            const MatrixPtr m = Matrix::readTextFromString(text);
            if (!m || m->rows() != 1 || m->columns() != 1) return std::nullopt;
            return m->getElementAtRow(0, 0);
        }();
        if (!value) usage("--missing " + displayName(text) + ": give a number, such as nan or 0");
        return *value;
    }

    char delimiter(const std::string& text) const {
        if (text == "," || text == "comma") return ',';
        if (text == ";" || text == "semicolon") return ';';
        // Accepts a real tab character, the two characters \t as a shell passes them in plain
        // quotes, or the word.
        if (text == "\t" || text == "\\t" || text == "tab") return '\t';
        // Blanks are reported as the character 0, not as ' '.
        if (text == " " || text == "blank" || text == "space" || text == "whitespace") return 0;
        usage("--delimiter " + displayName(text) + ": give , ; tab or blank");
    }

    Method method(const std::string& text) const {
        if (text == "auto") return Method::automatic;
        if (text == "exact") return Method::exact;
        if (text == "elimination") return Method::elimination;
        usage("--method " + displayName(text) + ": give exact, elimination or auto");
    }

    OutputFormat format(const std::string& text) const {
        if (text == "text") return OutputFormat::text;
        if (text == "csv") return OutputFormat::csv;
        if (text == "tsv") return OutputFormat::tsv;
        usage("--format " + displayName(text) + ": give text, csv or tsv");
    }

private:
    // Held by reference, so the rules must outlive this object.
    const CommandLineRules& rules_;
};

}  // namespace

void usageError(const CommandLineRules& rules, const std::string& message,
                const std::string& helpCommand) {
    const std::string program = rules.program;
    fail(kBadInput, program + ": " + message + " (see " + program + " " +
                        (helpCommand.empty() ? "--help" : "help " + helpCommand) + ")");
}

// One pass from left to right, in which a repeated single-value option keeps its last value. The
// command may come after its options, so whether it takes them is left to checkInvocation.
CommandLine parseCommandLine(int argc, char** argv, const CommandLineRules& rules) {
    const Values values(rules);
    CommandLine line;
    Options& options = line.options;
    bool endOfOptions = false;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Only the first "--" is dropped; a second one is an operand.
        if (!endOfOptions && arg == "--") {
            endOfOptions = true;
            continue;
        }
        if (endOfOptions || arg.empty() || arg[0] != '-' || arg == "-" || isNegativeNumber(arg)) {
            line.operands.push_back(arg);
            continue;
        }
        // Reading goes on after this, so a malformed option later in the line still fails.
        if (arg == "-h" || arg == "--help") {
            line.help = true;
            continue;
        }
        // The value is the next argument, whatever it begins with; the joined form -oFILE does not
        // match and ends as an unknown option.
        if (arg == "-o") {
            if (i + 1 >= argc) values.usage("-o needs a value");
            options.output = argv[++i];
            if (options.output.empty()) values.usage("-o: the file name is empty");
            continue;
        }
        if (arg.rfind("--", 0) != 0)
            values.usage("unknown option " + displayName(arg) +
                         "; to name a file that begins with -, put -- before it (" + rules.program +
                         " " + rules.hintCommand + " -- " + displayName(arg) + ") or write ./" +
                         displayName(arg));
        // The split is at the first '=', so --output=a=b names the file a=b.
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        // Tells --by= (an empty value is attached) from --by (the value is the next argument).
        std::optional<std::string> attached;
        if (equals != std::string::npos) attached = arg.substr(equals + 1);
        // Call this at most once per option: without an attached value it advances the loop's i.
        // The next argument is taken even when it begins with '-', so --by -2 works.
        const auto value = [&]() -> std::string {
            if (attached) return *attached;
            if (i + 1 >= argc) values.usage(name + " needs a value");
            return argv[++i];
        };
        const auto flag = [&]() {
            if (attached) values.usage(name + " takes no value");
        };
        if (name == "--version") {
            flag();
            line.version = true;
        } else if (name == "--exact") {
            // Tested before flag(), so the tool's own reason is given even for --exact=x.
            if (rules.exactRefused) values.usage(rules.exactRefused);
            flag();
            options.input.exact = true;
        } else if (name == "--delimiter") {
            options.input.delimiter = values.delimiter(value());
        } else if (name == "--skip-rows") {
            options.input.skipRows = values.counts(name, value());
            line.inputShaped = true;
        } else if (name == "--thousands") {
            options.input.thousands = values.thousands(value());
            line.inputShaped = true;
        } else if (name == "--missing") {
            options.input.missing = values.missing(value());
            line.inputShaped = true;
        } else if (name == "--columns" &&
                   (attached || (i + 1 < argc && isColumnList(argv[i + 1])))) {
            // --columns has two meanings, and this branch must come before the one for --rows.
            // "--columns 2-5 m.txt" selects columns, while "--columns m.txt" falls through and
            // asks for results per column. An attached value is read as a list, even a malformed
            // one.
            options.input.columns = values.columns(value());
            line.inputShaped = true;
        } else if (name == "--format") {
            options.format = values.format(value());
        } else if (name == "--output") {
            options.output = value();
            if (options.output.empty()) values.usage("--output: the file name is empty");
        } else if (name == "--threads") {
            options.threads = values.count(name, value());
        } else if (name == "--method") {
            options.method = values.method(value());
            // Stored without its value, for checkInvocation to compare with what the command
            // takes.
            line.specific.emplace_back(name, kTakesMethod);
        } else if (name == "--verbose") {
            flag();
            options.verbose = true;
            line.specific.emplace_back(name, kTakesMethod);
        } else if (name == "--allow-nonfinite") {
            flag();
            options.allowNonfinite = true;
            line.specific.emplace_back(name, kTakesNonfinite);
        } else if (name == "--by") {
            // Kept as text; scalarOperand parses it, so a bad number is reported under the
            // command's name.
            options.by = value();
            line.specific.emplace_back(name, kTakesBy);
        } else if (name == "--rows" || name == "--columns") {
            // Can fail only for --rows=..., since --columns=... was taken above. Both axes may end
            // up set; perAxis and stats refuse that.
            flag();
            (name == "--rows" ? options.perRow : options.perColumn) = true;
            line.specific.emplace_back(name, kTakesAxis);
        } else {
            values.usage("unknown option " + displayName(name));
        }
    }
    return line;
}

void checkInvocation(const CommandLineRules& rules, const Command& command,
                     const std::vector<std::string>& operands, const CommandLine& line) {
    const std::string name = command.name;
    const auto given = static_cast<int32_t>(operands.size());
    // For scale, with 2 operands of which 1 is optional, FILE alone passes here, since X may come
    // from --by.
    if (given < command.operandCount - command.optionalOperands) {
        // Drops one word of the usage text for each operand given, so the first word left is the
        // missing one: solve has "A B", and after one operand "B" remains. This needs the words in
        // operand order with single blanks between them. At the last word find gives npos, npos +
        // 1 is 0, and nothing is removed.
        std::string_view wanted = command.operands;
        for (int32_t k = 0; k < given; ++k)
            wanted.remove_prefix(std::min(wanted.size(), wanted.find(' ') + 1));
        usageError(rules,
                   name + " needs " + command.operands + ": " +
                       std::string(wanted.substr(0, wanted.find(' '))) + " is missing",
                   name);
    }
    // The operand at index operandCount is the first one in excess, and the message names it.
    if (given > command.operandCount)
        usageError(rules,
                   name + " takes " + command.operands + ": " +
                       displayName(operands[static_cast<size_t>(command.operandCount)]) +
                       " is one operand too many",
                   name);
    // Stops at the first option, in the order given, whose bit the command lacks: det with --by 2
    // fails with "det does not take --by".
    for (const auto& [option, kind] : line.specific)
        if (!(command.takes & kind)) usageError(rules, name + " does not take " + option, name);
}

}  // namespace velkar::tool
