/*
 * Turns one operand of a command into a matrix, or ends the command by throwing a Failure.
 * loadMatrix settles where the text comes from, then takes one of two routes: the library's loader
 * followed by warnings about ragged rows, or Matrix::readText with the format formatFor builds
 * from the options, the name's extension and the input's position. On both routes a null matrix
 * becomes a kBadInput failure. A flag that lasts as long as the process records that standard
 * input is used up.
 */
#include "input.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string_view>

#include "diagnosis.h"

namespace velkar::tool {

namespace {

// Folds ASCII capitals in text only, so suffix must be given in lower case: "DATA.CSV" ends with
// ".csv".
bool endsWith(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    const std::string_view tail = text.substr(text.size() - suffix.size());
    for (size_t i = 0; i < suffix.size(); ++i) {
        char ch = tail[i];
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        if (ch != suffix[i]) return false;
    }
    return true;
}

// Marks standard input as read; a second read fails.
void takeStandardInput() {
    static bool taken = false;
    if (taken) fail(kBadInput, "standard input (-) can be read only once");
    taken = true;
}

// Warns, on standard error, about every row whose length differs from the first row's.
void warnRagged(const Matrix::LoadReport& report, int32_t columns, const std::string& name) {
    constexpr size_t kShown = 10;
    const auto& rows = report.raggedRows;
    for (size_t i = 0; i < rows.size() && i < kShown; ++i)
        std::fprintf(stderr, "%s:%lld: %lld value%s, the first line has %d\n", name.c_str(),
                     static_cast<long long>(rows[i].line), static_cast<long long>(rows[i].count),
                     rows[i].count == 1 ? "" : "s", columns);
    // With 13 ragged rows, ten get a line of their own and this line counts the other 3.
    if (rows.size() > kShown)
        std::fprintf(stderr, "%s: %zu more lines differ in length from the first\n", name.c_str(),
                     rows.size() - kShown);
}

}  // namespace

Matrix::TextFormat formatFor(const std::string& name, const InputOptions& options,
                             std::size_t input) {
    Matrix::TextFormat format;
    // A delimiter of 0 is still a given option, so it overrides the extension: a .csv name then
    // reads with runs of blanks, and without quotes.
    if (options.delimiter)
        format.delimiter = *options.delimiter;
    else if (endsWith(name, ".csv"))
        format.delimiter = ',';
    else if (endsWith(name, ".tsv"))
        format.delimiter = '\t';
    if (format.delimiter != 0) format.quote = '"';
    const auto& skips = options.skipRows;
    if (skips.size() == 1) {
        format.skipRows = skips[0];
    } else if (!skips.empty()) {
        // input counts from 0 and the message from 1: with two counts, input 2 fails as "input 3".
        // Spare counts go unnoticed here.
        if (input >= skips.size())
            fail(kBadInput, "--skip-rows gives " + std::to_string(skips.size()) +
                                " counts, one for each input, but input " +
                                std::to_string(input + 1) + " has none");
        format.skipRows = skips[input];
    }
    format.thousands = options.thousands;
    format.columns = options.columns;
    format.missing = options.missing;
    return format;
}

MatrixPtr loadMatrix(const std::string& name, const InputOptions& options, std::size_t input) {
    if (name.empty())
        fail(kBadInput, "the file name is empty (\"\"); name a file, or - for standard input");
    const bool standardInput = name == "-";
    const std::string shown = displayName(name);
    try {
        if (standardInput) takeStandardInput();
        const std::string path = standardInput ? "/dev/stdin" : name;
        if (options.exact) {
            Matrix::LoadReport report;
            MatrixPtr m = Matrix::initWithContentsFromFile(path, report);
            if (!m) fail(kBadInput, describeReadError(report.error, {name, {}, 0, {}}));
            warnRagged(report, m->columns(), shown);
            return m;
        }
        const Matrix::TextFormat format = formatFor(name, options, input);
        Matrix::TextError error;
        MatrixPtr m = Matrix::readText(path, format, &error);
        // Passes the format as formatFor settled it, since options alone would not show a
        // delimiter taken from the extension.
        if (!m) fail(kBadInput, describeReadError(error, {name, {}, format.skipRows, format}));
        return m;
    } catch (const std::bad_alloc&) {
        // Catches only exhausted memory; a Failure thrown inside the try is another type and
        // passes through with its own code.
        fail(kNoResult, "cannot load " + shown + ": not enough memory");
    }
}

}  // namespace velkar::tool
