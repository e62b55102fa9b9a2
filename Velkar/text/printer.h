// The row printer: the text of a number and of one standard-error entry. Not installed.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velkar::text {

// Appends the shortest text that reads back as value: "1", "0.5", "-0", "1e+20", "inf", and "nan"
// for every NaN, whatever its sign and payload.
void appendNumberText(std::string& out, double value);

// Appends the row's message: for each of the first `columns` elements (0.0 past the row's end),
// its text and one space; then a line feed.
void appendRowMessage(std::string& out, std::span<const double> row, int32_t columns);

// Appends the entry prefix "YYYY-MM-DD HH:MM:SS.mmm program[pid:tid] " for the current local time.
void appendEntryPrefix(std::string& out);

}  // namespace velkar::text
